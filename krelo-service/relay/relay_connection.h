// One accepted relay connection: the socket, the buffered reader the request
// is read through, and the writes of the reply. Nothing here knows HTTP
// beyond lines; the request reader and the reply writers build on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace krelo::service {

// The errno of a failed socket call, carried as the error's kind so that it
// survives added context (see client_disconnect_during_write).
enum class SocketErrno : int {};

// An error of kind SocketErrno(err): `what` with the system's text below it.
protocol::Error socket_error(int err, std::string what);

class RelayConnection {
public:
    static constexpr std::size_t kBufferBytes = 8192;
    // A reply's last bytes that are written after its connection slot is
    // given back (see hold_slot).
    static constexpr std::size_t kFinalWriteBytes = 65536;

    explicit RelayConnection(int fd) : fd_(fd) {}
    ~RelayConnection();
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;

    int fd() const { return fd_; }

    // Applies the read and write time-outs to every later call; a failure to
    // set one is ignored (the connection is then served without it). The
    // relay's accepted sockets need not call this: they inherit the
    // listening socket's time-outs.
    void set_timeouts(std::chrono::milliseconds timeout);

    // Reads end at `deadline` as if they had timed out, however steadily the
    // peer trickles; each read still has its own time-out `per_read`. Cleared
    // with end_read_deadline.
    void set_read_deadline(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds per_read);
    void end_read_deadline() { deadline_.reset(); }

    // The connection holds one unit of `counter` until the reply's final
    // write starts (its last kFinalWriteBytes at most, usually the whole
    // reply), or until release_slot: by the time the peer has the last byte
    // of the answer, the slot is free for its next connection.
    void hold_slot(std::atomic<std::size_t>& counter) { slot_ = &counter; }
    void release_slot();

    enum class LineEnd {
        Complete,  // `line` ends with "\n"
        Cut,       // the limit ran out, or the peer closed inside the line
        Closed,    // the peer closed before a single byte of the line
        Failed,    // a read error or a time-out
    };
    // Reads up to and including the next "\n", at most `limit` bytes, into
    // `line` (replaced). Bytes past the line stay buffered for the next call.
    LineEnd read_line(std::string& line, std::size_t limit);

    // Appends exactly `count` bytes to `out`, from the buffer first and then
    // straight from the socket into `out` (no staging copy). False on a short
    // read, a read error or a time-out.
    bool read_exact_into(std::string& out, std::size_t count);

    // Writes all of `head` and then all of `body`, resuming after partial
    // writes. The error is of kind SocketErrno.
    protocol::Status write_all(std::string_view head, std::string_view body);

    // True once a read has met the end of the peer's stream: nothing unread
    // can be left behind in the socket.
    bool peer_closed() const { return peer_closed_; }
    // True once a write has failed: the peer is gone or stuck.
    bool write_failed() const { return write_failed_; }

    // Gives up the descriptor (the connection no longer closes it).
    int release_fd();

private:
    // Refills the buffer once; false when nothing more can be read.
    bool fill(LineEnd& failure);
    // recv(2) within the read deadline, when one is set.
    long receive(char* into, std::size_t size);

    int fd_;
    std::atomic<std::size_t>* slot_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::chrono::milliseconds per_read_{0};
    bool peer_closed_ = false;
    bool write_failed_ = false;
    char buffer_[kBufferBytes];
    std::size_t begin_ = 0, end_ = 0;
};

}  // namespace krelo::service
