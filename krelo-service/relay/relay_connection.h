// One accepted relay connection: the socket, the buffered reader the request
// is read through, and the writes of the reply. Nothing here knows HTTP
// beyond lines; the request reader and the reply writers build on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "krelo-service/relay/relay_linger.h"
#include "protocol/result.h"

namespace krelo::service {

// How long one transfer (reading a request, writing an answer) may take from
// its start: a fixed allowance, plus a share for its bytes at the slowest
// rate still served. However the peer trickles, the transfer ends there.
struct RelayTransferBound {
    std::chrono::milliseconds base{0};
    std::uint64_t min_bytes_per_second = 0;  // 0: the bytes get no share

    // The share of `bytes`, rounded up to a millisecond.
    std::chrono::milliseconds share(std::uint64_t bytes) const;
};

// The errno of a failed socket call, carried as the error's kind so that it
// survives added context (see client_disconnect_during_write).
enum class SocketErrno : int {};

// An error of kind SocketErrno(err): `what` with the system's text below it.
protocol::Error socket_error(int err, std::string what);

class RelayConnection {
public:
    static constexpr std::size_t kBufferBytes = 8192;
    // A reply's last bytes, written after its connection slot is given back
    // (see hold_slot).
    static constexpr std::size_t kFinalWriteBytes = 65536;

    // `linger`, when given, takes the connection over after its reply (see
    // finish) and writes the last bytes that a slow reader leaves unwritten.
    explicit RelayConnection(int fd, RelayLinger* linger = nullptr) : fd_(fd), linger_(linger) {}
    ~RelayConnection();
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;

    int fd() const { return fd_; }

    // Applies the read and write time-outs to every later call; a failure to
    // set one is ignored (the connection is then served without it). The
    // relay's accepted sockets need not call this: they inherit the
    // listening socket's time-outs.
    void set_timeouts(std::chrono::milliseconds timeout);

    // The request, head and body together, must be read within `bound` of
    // now: its base, plus the share of all the body bytes announced later
    // with allow_body_bytes. Reads past it fail as if they had timed out,
    // however steadily the peer trickles; each read still has its own
    // time-out `per_read`.
    void start_request_deadline(RelayTransferBound bound, std::chrono::milliseconds per_read);
    // Counts `bytes` (a Content-Length, a chunk's size) into the body
    // announced so far. The deadline is worked out again from that total,
    // never by adding each piece's rounded share, so a body cut into many
    // small chunks gets no more time than one chunk of the same bytes.
    void allow_body_bytes(std::uint64_t bytes);

    // Each reply (write_all) must be written within `bound` of its first
    // write, the linger's part included; each wait for the peer to take more
    // lasts `per_write` at most. Until this is called a write never waits: a
    // reply the socket does not take at once fails (the busy refusal relies
    // on it).
    void set_answer_bound(RelayTransferBound bound, std::chrono::milliseconds per_write);

    // The connection holds one unit of `counter` until the reply's final
    // write starts (its last kFinalWriteBytes at most, usually the whole
    // reply): by the time the peer has the last byte of the answer, the slot
    // is free for its next connection. What the final write cannot put into
    // the socket at once goes to the linger, on a place taken before the slot
    // is given back, so no thread waits on the reader without a slot; with no
    // place free the slot is kept until the reply is written.
    void hold_slot(std::atomic<std::size_t>& counter) { slot_ = &counter; }
    void release_slot();

    // After the reply: gives the slot back, then closes the connection, or
    // leaves it with the linger when its peer may still read (relay_linger.h).
    void finish();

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

    // Writes all of `head` and then all of `body` within the answer's bound,
    // resuming after partial writes; success also when the linger has taken
    // over the last bytes. The error is of kind SocketErrno (ETIMEDOUT when
    // the bound ran out, EAGAIN when one wait did).
    protocol::Status write_all(std::string_view head, std::string_view body);

    // Writes an interim response (the "100 Continue" that a client sending
    // "Expect: 100-continue" waits for) as part of reading the request: within
    // the request's deadline, each wait for the peer to take more lasting the
    // per-read time-out at most. The slot is kept and the answer's bound is
    // not started: no phase gets time of its own. The error is of kind
    // SocketErrno (ETIMEDOUT when the deadline ran out, EAGAIN when one wait
    // did).
    protocol::Status write_interim(std::string_view bytes);

    // True once a read has met the end of the peer's stream: nothing unread
    // can be left behind in the socket.
    bool peer_closed() const { return peer_closed_; }
    // True once a write has failed: the peer is gone or stuck.
    bool write_failed() const { return write_failed_; }

    // Gives up the descriptor (the connection no longer closes it).
    int release_fd();

private:
    // Hands the unwritten rest of the reply to the linger on its reserved place.
    void hand_over(std::string pending, std::chrono::steady_clock::time_point deadline);

    // Refills the buffer once; false when nothing more can be read.
    bool fill(LineEnd& failure);
    // recv(2) within the read deadline, when one is set.
    long receive(char* into, std::size_t size);

    int fd_;
    RelayLinger* linger_;
    bool linger_place_ = false;  // reserved for the final write
    std::atomic<std::size_t>* slot_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::chrono::steady_clock::time_point request_started_;
    std::uint64_t body_announced_ = 0;
    std::chrono::milliseconds per_read_{0};
    RelayTransferBound request_bound_;
    RelayTransferBound answer_bound_;
    std::chrono::milliseconds per_write_{0};
    bool peer_closed_ = false;
    bool write_failed_ = false;
    bool write_timed_out_ = false;  // the peer stopped reading: reset, not closed
    char buffer_[kBufferBytes];
    std::size_t begin_ = 0, end_ = 0;
};

}  // namespace krelo::service
