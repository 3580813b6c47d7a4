/*
 * Reads one request from a stream socket, writes its answer, and runs the accept loop that hands
 * each connection to a thread. Each chunk read passes the size cap, then the optional memory
 * budget, then the JSON framer, and the outcome comes back as a RequestEnd value. Time bounds are
 * reckoned from the accept time the loop passes to its callback, so receive_request and
 * send_answer need that same time point. The budget and the slot count each sit behind a mutex,
 * with a condition variable to announce changes.
 */
#include "krelo-service/server/connection.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "krelo-core/clock.h"
#include "krelo-core/platform/allocator.h"

namespace krelo::service {
namespace {

using Clock = ConnectionClock;

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Milliseconds to wait: at most `step`, and no further than `deadline`.
int wait_ms(Clock::time_point deadline, std::chrono::milliseconds step) {
    // Rounding up turns a remaining 0.4 ms into a 1 ms wait, so with a positive step, 0 means the
    // deadline has been reached; both callers treat it so.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, std::min(left, step).count()));
}

// Connection threads in flight, shared with the threads themselves.
struct Slots {
    std::mutex mutex;
    std::condition_variable changed;
    // Rises on the accepting thread before the connection's thread starts and falls after its
    // socket is closed, so zero means no connection is being served.
    std::size_t active = 0;
};

bool stopping(const AcceptOptions& options) { return options.stop != nullptr && options.stop->load(); }

}  // namespace

// The state lives in members, so a value may be split anywhere, even inside a string or after a
// backslash. Both bracket kinds share one depth count, so `[}` also closes: this finds an end and
// does not test validity. In `{"a":"}"}` the brace at index 6 is inside a string and skipped, and
// the one at index 8 gives end offset 9.
bool JsonValueEnd::feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size() && !complete_ && !scalar_; ++i) {
        char c = bytes[i];
        if (!started_) {
            if (json_space(c)) continue;
            started_ = true;
            // A bare value such as 42 has no closing byte, so scanning stops for good and the
            // value is never reported complete.
            if (c == '{' || c == '[') depth_ = 1;
            else scalar_ = true;
            continue;
        }
        if (in_string_) {
            // Whatever follows a backslash is skipped, so an escaped quote does not end the
            // string, while a quote after an escaped backslash does.
            if (escaped_) escaped_ = false;
            else if (c == '\\') escaped_ = true;
            else if (c == '"') in_string_ = false;
            continue;
        }
        if (c == '"') in_string_ = true;
        else if (c == '{' || c == '[') ++depth_;
        else if ((c == '}' || c == ']') && --depth_ == 0) {
            complete_ = true;
            // `i` counts within this chunk and `fed_` covers the earlier ones: with 4096 bytes fed
            // before and the bracket at index 9, the end is 4106.
            end_ = fed_ + i + 1;
        }
    }
    fed_ += bytes.size();
    return complete_;
}

// The share keeps a plain pointer, so the budget must outlive it.
RequestBudget::Share::~Share() {
    if (charge_ > 0) budget_->give_back(charge_);
}

bool RequestBudget::Share::reserve(std::size_t request_bytes, Clock::time_point deadline) {
    RequestBudget& b = *budget_;
    // With 3 copies, a request of 1 MiB is charged 3 MiB; only the part beyond what this share
    // already holds is waited for.
    const std::size_t charge = request_bytes * b.size_.copies;
    if (charge <= charge_) return true;
    if (charge > b.size_.total_bytes) return false;  // can never fit
    const std::size_t more = charge - charge_;
    std::unique_lock lock(b.mutex_);
    b.queue_.push_back(this);
    const bool room = b.changed_.wait_until(lock, deadline, [&] {
        // Being first is required as well as fitting, so small requests cannot keep overtaking a
        // large one and starve it.
        return b.queue_.front() == this && b.in_use_ + more <= b.size_.total_bytes;
    });
    if (room) {
        b.queue_.pop_front();
        b.in_use_ += more;
        b.peak_ = std::max(b.peak_, b.in_use_);
        charge_ = charge;
    } else {
        // A waiter that gives up must leave the queue, or it would block those behind it and leave
        // a pointer to a share that may be gone.
        b.queue_.erase(std::find(b.queue_.begin(), b.queue_.end(), this));
    }
    // The next in line may fit now, or be first now.
    b.changed_.notify_all();
    return room;
}

// Only ever lowers the charge: with 3 copies and 3 MiB held, a request of 100 KiB leaves 300 KiB.
// Zero bytes gives everything back, and held() turns false.
void RequestBudget::Share::shrink(std::size_t request_bytes) {
    const std::size_t charge = request_bytes * budget_->size_.copies;
    if (charge >= charge_) return;
    budget_->give_back(charge_ - charge);
    charge_ = charge;
}

void RequestBudget::give_back(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        in_use_ -= bytes;
    }
    // All waiters are woken because only the first in line may proceed; waking a single one could
    // pick another, which would just sleep again.
    changed_.notify_all();
}

std::size_t RequestBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

std::size_t RequestBudget::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

std::size_t RequestBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

Clock::time_point answer_deadline(const ConnectionLimits& limits, Clock::time_point started) {
    // With the default limits, an answer ready 2 s after the accept has until 11 s, and one ready
    // at 10.5 s has until 11.5 s.
    return std::max(started + limits.connection_deadline, Clock::now() + limits.answer_floor);
}

void return_large_blocks_when_freed() { platform::configure_allocator_for_long_run(); }

// The temporary takes over the old buffer and frees it at the end of the statement.
void release_text(std::string& text) { std::string().swap(text); }

void release_request_memory(std::size_t request_bytes) {
    // Freed blocks of this size stay with glibc's arenas otherwise, so a
    // burst of large requests would keep the daemon large for good.
    constexpr std::size_t kLarge = 1024 * 1024;
    if (request_bytes >= kLarge) platform::release_free_memory();
}

std::string connection_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Bytes already read stay in the result after a time-out or a read error, so callers must look at
// `end` before treating them as a request.
ReceivedRequest receive_request(int fd, const ConnectionLimits& limits, Clock::time_point started,
                                RequestBudget::Share* share) {
    const Clock::time_point deadline = started + std::min(limits.request_deadline, limits.connection_deadline);
    ReceivedRequest got;
    JsonValueEnd framer;
    bool trailing = false;  // bytes after the value: only the end of the stream settles it
    char chunk[kReadChunkBytes];
    for (;;) {
        const int wait = wait_ms(deadline, limits.read_timeout);
        if (wait == 0) {
            got.end = RequestEnd::DeadlinePassed;
            return got;
        }
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, wait);
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) {
            got.end = RequestEnd::ReadFailed;
            got.error = errno;
            return got;
        }
        if (polled == 0) {
            // The wait was the shorter of the two bounds, so the clock tells which one ran out.
            got.end = Clock::now() >= deadline ? RequestEnd::DeadlinePassed : RequestEnd::Idle;
            return got;
        }
        // Should poll report data that is then not there, a blocking read could outlast the
        // deadline; this one fails with EAGAIN and the loop polls again.
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) {
            got.end = RequestEnd::ReadFailed;
            got.error = errno;
            return got;
        }
        if (n == 0) {
            got.end = RequestEnd::EndOfStream;
            return got;
        }
        const std::string_view bytes(chunk, static_cast<std::size_t>(n));
        // Tested before appending, so the buffer never exceeds the cap; a request of exactly the
        // cap passes.
        if (got.bytes.size() + bytes.size() > limits.max_request_bytes) {
            release_text(got.bytes);
            got.end = RequestEnd::TooLarge;
            return got;
        }
        if (share != nullptr && !share->held() && got.bytes.size() + bytes.size() > share->own_bytes()) {
            // Reading stops until there is room; the room covers the cap, so
            // the buffer is made that size once instead of growing by copies.
            if (!share->reserve(limits.max_request_bytes, deadline)) {
                release_text(got.bytes);
                got.end = RequestEnd::NoRoom;
                return got;
            }
            got.bytes.reserve(limits.max_request_bytes);
        }
        got.bytes.append(bytes);
        if (limits.framing != Framing::JsonValue || trailing || !framer.feed(bytes)) continue;
        // `{}` with a newline after it is complete at once, while `{}{` sets `trailing` and is
        // read on until the stream ends or a limit stops it.
        const std::string_view rest = std::string_view(got.bytes).substr(framer.end_offset());
        if (std::all_of(rest.begin(), rest.end(), json_space)) {
            got.end = RequestEnd::Complete;
            return got;
        }
        trailing = true;
    }
}

int send_answer(int fd, std::string_view answer, const ConnectionLimits& limits, Clock::time_point started) {
    const Clock::time_point deadline = answer_deadline(limits, started);
    while (!answer.empty()) {
        // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE that could end
        // the process.
        const ssize_t n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            answer.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n == 0 ? EPIPE : errno;
        // The peer's buffer is full: wait for room, but not for ever.
        const int wait = wait_ms(deadline, limits.send_timeout);
        if (wait == 0) return ETIMEDOUT;
        pollfd ready{fd, POLLOUT, 0};
        // `revents` is not examined: after a hang-up or socket error poll returns, and the next
        // send reports the errno.
        const int polled = ::poll(&ready, 1, wait);
        if (polled < 0 && errno != EINTR) return errno;
        if (polled == 0) return ETIMEDOUT;
    }
    return 0;
}

void serve_connections(int listener, const AcceptOptions& options,
                       std::function<void(int fd, Clock::time_point accepted)> serve) {
    return_large_blocks_when_freed();
    // Shared with the detached threads, since the last one may still be unlocking the mutex when
    // this function returns.
    auto slots = std::make_shared<Slots>();
    // One function object serves all the threads, so it must bear concurrent calls.
    auto shared_serve = std::make_shared<const std::function<void(int, Clock::time_point)>>(std::move(serve));
    // With a stop flag, waits are cut into steps short enough to notice it.
    constexpr auto kStopCheck = std::chrono::milliseconds(200);
    std::size_t served = 0;
    while ((!options.limit || served < *options.limit) && !stopping(options)) {
        {
            // Only this loop raises `active`, so a slot seen free here is still free when it is
            // taken below, although the lock is released in between.
            std::unique_lock lock(slots->mutex);
            auto free = [&] { return slots->active < options.slots; };
            if (options.stop == nullptr) slots->changed.wait(lock, free);
            else if (!slots->changed.wait_for(lock, kStopCheck, free)) continue;
        }
        if (options.stop != nullptr) {
            pollfd ready{listener, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(kStopCheck.count())) <= 0) continue;
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const Clock::time_point accepted = Clock::now();
        if (fd < 0) {
            const int error = errno;
            // These concern a single attempt, such as a client that left before its accept, so
            // they are neither reported nor followed by a pause.
            if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED) continue;
            if (options.accept_failed) options.accept_failed(error);
            // Out of descriptors and the like: do not spin while it lasts.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (options.admit && !options.admit(fd)) {
            ::close(fd);
            continue;
        }
        ++served;
        {
            std::lock_guard lock(slots->mutex);
            // Counted before the thread starts, or the final wait could see zero while a
            // connection is about to begin.
            ++slots->active;
        }
        auto run = [fd, accepted, slots, shared_serve] {
            (*shared_serve)(fd, accepted);
            ::close(fd);
            // The thread's OpenSSL state goes before its slot: whoever waits
            // for the slots to empty and then exits (a one-connection serve)
            // must not find it half freed by the thread's own exit.
            OPENSSL_thread_stop();
            std::lock_guard lock(slots->mutex);
            --slots->active;
            slots->changed.notify_all();
        };
        try {
            std::thread(run).detach();
        } catch (const std::system_error&) {
            // The thread was given a copy, so `run` is still usable; it also releases the slot
            // counted above. Accepting pauses meanwhile.
            run();  // no thread to be had: serve it here rather than drop it
        }
    }
    std::unique_lock lock(slots->mutex);
    slots->changed.wait(lock, [&] { return slots->active == 0; });
}

}  // namespace krelo::service
