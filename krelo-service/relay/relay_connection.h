// One accepted relay connection: the socket, the buffered reader the request
// is read through, and the writes of the reply. Nothing here knows HTTP
// beyond lines; the request reader and the reply writers build on it.
#pragma once

#include <chrono>
#include <cstddef>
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

    explicit RelayConnection(int fd) : fd_(fd) {}
    ~RelayConnection();
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;

    int fd() const { return fd_; }

    // Applies the read and write time-outs to every later call; a failure to
    // set one is ignored (the connection is then served without it).
    void set_timeouts(std::chrono::milliseconds timeout);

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

    // After an error reply while the peer may still be sending: the write side
    // is shut down (the reply ends with a FIN) and what arrives is discarded
    // until the peer closes or `budget` has passed, so that closing does not
    // answer unread input with a reset that destroys the reply.
    void finish_with_unread_input(std::chrono::milliseconds budget);

private:
    // Refills the buffer once; false when nothing more can be read.
    bool fill(LineEnd& failure);

    int fd_;
    char buffer_[kBufferBytes];
    std::size_t begin_ = 0, end_ = 0;
};

}  // namespace krelo::service
