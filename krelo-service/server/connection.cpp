#include "krelo-service/server/connection.h"

#include <malloc.h>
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

namespace krelo::service {
namespace {

using Clock = std::chrono::steady_clock;

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Milliseconds to wait: at most `step`, and no further than `deadline`.
int wait_ms(Clock::time_point deadline, std::chrono::milliseconds step) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, std::min(left, step).count()));
}

// Connection threads in flight, shared with the threads themselves.
struct Slots {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t active = 0;
};

bool stopping(const AcceptOptions& options) { return options.stop != nullptr && options.stop->load(); }

}  // namespace

bool JsonValueEnd::feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size() && !complete_ && !scalar_; ++i) {
        char c = bytes[i];
        if (!started_) {
            if (json_space(c)) continue;
            started_ = true;
            if (c == '{' || c == '[') depth_ = 1;
            else scalar_ = true;
            continue;
        }
        if (in_string_) {
            if (escaped_) escaped_ = false;
            else if (c == '\\') escaped_ = true;
            else if (c == '"') in_string_ = false;
            continue;
        }
        if (c == '"') in_string_ = true;
        else if (c == '{' || c == '[') ++depth_;
        else if ((c == '}' || c == ']') && --depth_ == 0) {
            complete_ = true;
            end_ = fed_ + i + 1;
        }
    }
    fed_ += bytes.size();
    return complete_;
}

void release_request_memory(std::size_t request_bytes) {
    // Freed blocks of this size stay with glibc's arenas otherwise, so a
    // burst of large requests would keep the daemon large for good.
    constexpr std::size_t kLarge = 1024 * 1024;
    if (request_bytes >= kLarge) ::malloc_trim(0);
}

std::string connection_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

ReceivedRequest receive_request(int fd, const ConnectionLimits& limits) {
    const Clock::time_point deadline = Clock::now() + limits.request_deadline;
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
            got.end = Clock::now() >= deadline ? RequestEnd::DeadlinePassed : RequestEnd::Idle;
            return got;
        }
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
        if (got.bytes.size() + bytes.size() > limits.max_request_bytes) {
            got.bytes = std::string();
            got.end = RequestEnd::TooLarge;
            return got;
        }
        got.bytes.append(bytes);
        if (limits.framing != Framing::JsonValue || trailing || !framer.feed(bytes)) continue;
        const std::string_view rest = std::string_view(got.bytes).substr(framer.end_offset());
        if (std::all_of(rest.begin(), rest.end(), json_space)) {
            got.end = RequestEnd::Complete;
            return got;
        }
        trailing = true;
    }
}

int send_answer(int fd, std::string_view answer, const ConnectionLimits& limits) {
    const Clock::time_point deadline = Clock::now() + limits.answer_deadline;
    while (!answer.empty()) {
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
        const int polled = ::poll(&ready, 1, wait);
        if (polled < 0 && errno != EINTR) return errno;
        if (polled == 0) return ETIMEDOUT;
    }
    return 0;
}

void serve_connections(int listener, const AcceptOptions& options, std::function<void(int fd)> serve) {
    auto slots = std::make_shared<Slots>();
    auto shared_serve = std::make_shared<const std::function<void(int)>>(std::move(serve));
    // With a stop flag, waits are cut into steps short enough to notice it.
    constexpr auto kStopCheck = std::chrono::milliseconds(200);
    std::size_t served = 0;
    while ((!options.limit || served < *options.limit) && !stopping(options)) {
        {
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
        if (fd < 0) {
            const int error = errno;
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
            ++slots->active;
        }
        auto run = [fd, slots, shared_serve] {
            (*shared_serve)(fd);
            ::close(fd);
            std::lock_guard lock(slots->mutex);
            --slots->active;
            slots->changed.notify_all();
        };
        try {
            std::thread(run).detach();
        } catch (const std::system_error&) {
            run();  // no thread to be had: serve it here rather than drop it
        }
    }
    std::unique_lock lock(slots->mutex);
    slots->changed.wait(lock, [&] { return slots->active == 0; });
}

std::optional<std::string> ThrottledFailureLine::next_line(std::string_view detail) {
    const std::int64_t now = core::now_epoch_ms();
    std::lock_guard lock(mutex_);
    // A clock set back counts as the interval having passed.
    if (last_ms_ && now >= *last_ms_ && now - *last_ms_ < interval_.count()) {
        ++held_;
        return std::nullopt;
    }
    std::string line = prefix_ + std::string(detail);
    if (held_ > 0) line += " (" + std::to_string(held_) + " more since the last report)";
    last_ms_ = now;
    held_ = 0;
    return line;
}

void ThrottledFailureLine::report(std::string_view detail) {
    if (auto line = next_line(detail)) std::fprintf(stderr, "%s\n", line->c_str());
}

}  // namespace krelo::service
