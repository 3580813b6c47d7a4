/*
 * Carries one accepted connection's bytes, from the buffered read of the request to the vectored
 * write of the reply, and then passes the descriptor on or closes it. Reads go through receive,
 * which honours the request deadline; read_line fills a small buffer and read_exact_into drains it
 * before it reads the body directly. write_all may give up the slot and the descriptor midway, so
 * finish and the destructor act on what is still held: slot, linger place, descriptor. The bounds
 * must be set before the reads and writes that use them.
 */
#include "krelo-service/relay/relay_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace krelo::service {

protocol::Error socket_error(int err, std::string what) {
    return protocol::Error(static_cast<SocketErrno>(err), std::error_code(err, std::generic_category()).message())
        .context(std::move(what));
}

// Rounds up to whole milliseconds. Dividing before multiplying keeps large counts from
// overflowing: at 1048576 bytes per second, 25 MiB gives 25000 ms and a single byte gives 1 ms. A
// rate of zero adds no time.
std::chrono::milliseconds RelayTransferBound::share(std::uint64_t bytes) const {
    if (min_bytes_per_second == 0) return std::chrono::milliseconds(0);
    const std::uint64_t rate = min_bytes_per_second;
    const std::uint64_t ms = bytes / rate * 1000 + ((bytes % rate) * 1000 + rate - 1) / rate;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

// Gives back whatever is still held, so an early return in a caller leaks neither a place nor a
// slot. After a hand-over the descriptor is -1 and nothing is closed here.
RelayConnection::~RelayConnection() {
    if (linger_place_) linger_->cancel_reservation();
    release_slot();
    if (fd_ < 0) return;
    if (write_timed_out_) reset_on_close(fd_);  // the peer stopped reading
    ::close(fd_);
}

void RelayConnection::set_timeouts(std::chrono::milliseconds timeout) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us; the microsecond field must stay below one million.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// per_read should equal the time-out given to set_timeouts: receive leaves the wait to the
// socket's own time-out whenever the deadline is no nearer than that.
void RelayConnection::start_request_deadline(RelayTransferBound bound, std::chrono::milliseconds per_read) {
    request_bound_ = bound;
    request_started_ = std::chrono::steady_clock::now();
    body_announced_ = 0;
    deadline_ = request_started_ + bound.base;
    per_read_ = per_read;
}

// Can be called once per piece of a body. The deadline is recomputed from the start and the
// running total, so rounding does not add up: a thousand one-byte pieces extend it by 1 ms, not by
// 1000.
void RelayConnection::allow_body_bytes(std::uint64_t bytes) {
    if (!deadline_) return;
    body_announced_ += bytes;  // within the body cap: the reader checks it first
    deadline_ = request_started_ + request_bound_.base + request_bound_.share(body_announced_);
}

void RelayConnection::set_answer_bound(RelayTransferBound bound, std::chrono::milliseconds per_write) {
    answer_bound_ = bound;
    per_write_ = per_write;
}

// The pointer is cleared as the count drops, so write_all, finish and the destructor can all call
// this and the slot is counted back once.
void RelayConnection::release_slot() {
    if (slot_ != nullptr) std::exchange(slot_, nullptr)->fetch_sub(1);
}

// Ownership passes to the caller; the destructor then no longer closes the descriptor.
int RelayConnection::release_fd() { return std::exchange(fd_, -1); }

void RelayConnection::finish() {
    release_slot();
    if (fd_ < 0) return;  // the linger has it already
    // Cleared here because the place is either cancelled or used below; the destructor must not
    // cancel it a second time.
    const bool place = std::exchange(linger_place_, false);
    if (linger_ == nullptr || write_failed_ || peer_closed_) {
        // Nothing can be read back or left behind: closed at once.
        if (place) linger_->cancel_reservation();
        // The descriptor stays with this object, and its destructor does the closing.
        return;
    }
    if (place) linger_->adopt_reserved(release_fd(), {}, std::chrono::steady_clock::now(), false);
    else linger_->adopt(release_fd());
}

// The reservation travels with the descriptor, so the flag is dropped first. A later finish finds
// no descriptor and leaves the linger's work alone.
void RelayConnection::hand_over(std::string pending, std::chrono::steady_clock::time_point deadline) {
    linger_place_ = false;
    linger_->adopt_reserved(release_fd(), std::move(pending), deadline, peer_closed_);
}

// Returns the byte count, 0 when the peer has closed, or -1 with errno set; a spent deadline reads
// as ETIMEDOUT.
long RelayConnection::receive(char* into, std::size_t size) {
    for (;;) {
        if (deadline_) {
            // Only a deadline nearer than the socket's own time-out needs a
            // wait of its own; otherwise recv times out first.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            // With 12 s left and a 20 s read time-out, poll waits the 12 s; with 25 s left, recv
            // alone is enough.
            if (left < per_read_) {
                pollfd p{fd_, POLLIN, 0};
                int ready = ::poll(&p, 1, static_cast<int>(left.count()));
                // Starting over recomputes the time left, so repeated signals cannot stretch the
                // deadline.
                if (ready < 0 && errno == EINTR) continue;
                if (ready == 0) {
                    errno = ETIMEDOUT;
                    return -1;
                }
            }
        }
        ssize_t n = ::recv(fd_, into, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) peer_closed_ = true;
        return n;
    }
}

// Overwrites the buffer, so it may be called only once every buffered byte is consumed. On failure
// the indexes stay equal and the buffer still counts as empty.
bool RelayConnection::fill(LineEnd& failure) {
    long n = receive(buffer_, sizeof(buffer_));
    if (n > 0) {
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        return true;
    }
    failure = n == 0 ? LineEnd::Closed : LineEnd::Failed;
    return false;
}

// The line keeps its newline, which counts towards the limit. Cut means the limit was reached or
// the peer closed midway; Closed means it closed before the first byte. With a limit of 5, "GET /"
// followed by a line end is Cut, and the rest stays buffered.
RelayConnection::LineEnd RelayConnection::read_line(std::string& line, std::size_t limit) {
    line.clear();
    while (line.size() < limit) {
        if (begin_ == end_) {
            LineEnd failure = LineEnd::Failed;
            if (!fill(failure)) {
                if (failure == LineEnd::Closed) return line.empty() ? LineEnd::Closed : LineEnd::Cut;
                return failure;
            }
        }
        std::size_t available = std::min(end_ - begin_, limit - line.size());
        const char* start = buffer_ + begin_;
        const void* newline = std::memchr(start, '\n', available);
        std::size_t take = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1 : available;
        line.append(start, take);
        begin_ += take;
        if (newline) return LineEnd::Complete;
    }
    return LineEnd::Cut;
}

bool RelayConnection::read_exact_into(std::string& out, std::size_t count) {
    // read_line may have read past the head into the body; those bytes come first. For a count of
    // 10000 with 3000 buffered, 7000 are received directly.
    std::size_t from_buffer = std::min(count, end_ - begin_);
    out.append(buffer_ + begin_, from_buffer);
    begin_ += from_buffer;
    std::size_t missing = count - from_buffer;
    if (missing == 0) return true;
    std::size_t start = out.size();
    std::size_t got = 0;
    bool ok = true;
    // Received straight into the body's own storage.
    out.resize_and_overwrite(start + missing, [&](char* data, std::size_t) {
        while (got < missing) {
            long n = receive(data + start + got, missing - got);
            if (n <= 0) {
                ok = false;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        // Trims the string to what arrived, so after a failure it holds no unwritten bytes.
        return start + got;
    });
    return ok;
}

protocol::Status RelayConnection::write_interim(std::string_view bytes) {
    auto fail = [&](int err) -> protocol::Status {
        write_failed_ = true;
        write_timed_out_ = err == ETIMEDOUT || err == EAGAIN;
        return std::unexpected(socket_error(err, "write local relay interim response"));
    };
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a broken pipe into an error instead of a process signal; MSG_DONTWAIT
        // leaves the waiting to the poll below, where the deadline applies.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            std::chrono::milliseconds wait = per_read_;
            bool deadline_first = false;
            if (deadline_) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
                if (left.count() <= 0) return fail(ETIMEDOUT);
                deadline_first = left <= per_read_;
                wait = std::min(left, per_read_);
            }
            pollfd p{fd_, POLLOUT, 0};
            int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
            if (ready < 0 && errno != EINTR) return fail(errno);
            if (ready == 0) return fail(deadline_first ? ETIMEDOUT : EAGAIN);
            continue;
        }
        if (n < 0) return fail(errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

protocol::Status RelayConnection::write_all(std::string_view head, std::string_view body) {
    using Clock = std::chrono::steady_clock;
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    std::size_t left = head.size() + body.size();
    // Fixed once from the full size, so partial writes do not renew it.
    const Clock::time_point deadline = Clock::now() + answer_bound_.base + answer_bound_.share(left);
    auto fail = [&](int err) -> protocol::Status {
        write_failed_ = true;
        write_timed_out_ = err == ETIMEDOUT || err == EAGAIN;
        return std::unexpected(socket_error(err, "write local relay response"));
    };
    std::size_t first = 0;
    while (first < 2) {
        // An empty part is stepped over; without this, an empty body would lead to a pointless
        // send.
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        // The place is reserved before the slot is released. If none is free, the slot is kept and
        // the next pass tries again; once released, the null slot prevents a second reservation.
        if (slot_ != nullptr && left <= kFinalWriteBytes && linger_ != nullptr && linger_->reserve()) {
            linger_place_ = true;
            release_slot();
        }
        msghdr message{};
        message.msg_iov = parts + first;
        message.msg_iovlen = 2 - first;
        ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (linger_place_) {
                // The slot is given back already: the linger writes the rest.
                std::string pending;
                // Copied because head and body are only views, which the linger thread may
                // outlast.
                pending.reserve(left);
                for (std::size_t i = first; i < 2; ++i)
                    pending.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
                hand_over(std::move(pending), deadline);
                // Success here means the rest was handed over, not that the peer has received it.
                return {};
            }
            auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (remaining.count() <= 0) return fail(ETIMEDOUT);
            const bool bound_first = remaining <= per_write_;
            pollfd p{fd_, POLLOUT, 0};
            int ready = ::poll(&p, 1, static_cast<int>(std::min(remaining, per_write_).count()));
            if (ready < 0 && errno != EINTR) return fail(errno);
            if (ready == 0) return fail(bound_first ? ETIMEDOUT : EAGAIN);
            continue;
        }
        if (n < 0) return fail(errno);
        auto sent = static_cast<std::size_t>(n);
        left -= sent;
        // With a head of 100 bytes, a body of 50 and 120 sent, the head is passed and the body
        // resumes at byte 20 with 30 left.
        for (; first < 2 && sent >= parts[first].iov_len; ++first) sent -= parts[first].iov_len;
        if (first < 2) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + sent;
            parts[first].iov_len -= sent;
        }
    }
    return {};
}

}  // namespace krelo::service
