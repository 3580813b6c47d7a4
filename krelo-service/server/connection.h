// The one connection routine of the daemon's stream sockets (the control
// socket and the XPC stand-in): a request is read under a per-read time-out,
// a whole-request deadline and a size cap, framed as its socket needs; the
// answer is written under a send time-out and a deadline of its own. So no
// client holds a connection slot past a bound, however slowly it sends or
// reads. The accept loop serves each connection on its own thread, at most
// a fixed number at once; further clients wait in the listen queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace krelo::service {

inline constexpr std::size_t kReadChunkBytes = 4096;

// When a request is complete.
enum class Framing {
    // One top-level JSON value has arrived with nothing but white space after
    // it, or the stream ended: a client need not half-close.
    JsonValue,
    // The peer half-closed its side.
    EndOfStream,
};

struct ConnectionLimits {
    // No byte for this long ends the request.
    std::chrono::milliseconds read_timeout{5'000};
    // The whole request within this, however it trickles in.
    std::chrono::milliseconds request_deadline{10'000};
    // No byte of the answer taken for this long ends the write.
    std::chrono::milliseconds send_timeout{5'000};
    // The whole answer within this, however slowly the peer reads.
    std::chrono::milliseconds answer_deadline{10'000};
    std::size_t max_request_bytes = 1024 * 1024;
    Framing framing = Framing::JsonValue;
};

enum class RequestEnd {
    Complete,        // framed as complete (JsonValue framing only)
    EndOfStream,     // the peer half-closed or closed
    Idle,            // no byte within the read time-out
    DeadlinePassed,  // the request deadline passed first
    TooLarge,        // more than max_request_bytes arrived; nothing is kept
    ReadFailed,      // a read error; `error` holds its errno
};

struct ReceivedRequest {
    std::string bytes;
    RequestEnd end = RequestEnd::EndOfStream;
    int error = 0;
};

// Reads one request from a connected stream socket.
ReceivedRequest receive_request(int fd, const ConnectionLimits& limits);

// Writes all of `answer`; 0 when done, else the errno that stopped it
// (ETIMEDOUT when the peer stopped taking bytes).
int send_answer(int fd, std::string_view answer, const ConnectionLimits& limits);

// After a connection that carried `request_bytes`: a large request's memory
// goes back to the system rather than staying with the allocator.
void release_request_memory(std::size_t request_bytes);

// The message of a send_answer or read error ("Broken pipe", ...).
std::string connection_error_text(int error);

// Finds where one top-level JSON object or array ends while bytes arrive, so a
// request is parsed once when complete rather than after every chunk.
class JsonValueEnd {
public:
    // Feeds more bytes; true once the top-level value has closed.
    bool feed(std::string_view bytes);
    bool complete() const { return complete_; }
    // Offset just past the closing bracket, within everything fed so far.
    std::size_t end_offset() const { return end_; }

private:
    std::size_t fed_ = 0;
    std::size_t end_ = 0;
    std::size_t depth_ = 0;
    bool started_ = false;
    bool in_string_ = false;
    bool escaped_ = false;
    bool complete_ = false;
    bool scalar_ = false;  // a top-level scalar only ends with the stream
};

struct AcceptOptions {
    // Connections served at once; accepting waits while all are taken.
    std::size_t slots = 16;
    // Return after this many admitted connections (never without one).
    std::optional<std::size_t> limit;
    // Set from elsewhere to make the loop return (checked a few times a second).
    const std::atomic<bool>* stop = nullptr;
    // A failed accept (not counted); the loop goes on after a short pause.
    std::function<void(int error)> accept_failed;
    // Whether to serve a connection; one refused is closed and not counted.
    std::function<bool(int fd)> admit;
};

// Accepts on a listening socket and runs `serve` for each admitted
// connection on a thread of its own, then closes it. Returns when the limit
// is reached or `stop` is set, after every connection thread has finished;
// the listening socket stays open.
void serve_connections(int listener, const AcceptOptions& options, std::function<void(int fd)> serve);

// One kind of failure line on standard error at most once per interval: the
// first is written at once, later ones within the interval are only counted,
// and the next line written says how many were held back. Time comes from
// the clock seam.
class ThrottledFailureLine {
public:
    explicit ThrottledFailureLine(std::string prefix, std::chrono::milliseconds interval = std::chrono::minutes(1))
        : prefix_(std::move(prefix)), interval_(interval) {}
    // Writes "{prefix}{detail}", with " ({n} more since the last report)"
    // when some were held back, and a newline; or only counts it.
    void report(std::string_view detail);
    // What report() would write for this failure (without the newline), or
    // none when it is held back; counts it the same way.
    std::optional<std::string> next_line(std::string_view detail);

private:
    std::mutex mutex_;
    std::string prefix_;
    std::chrono::milliseconds interval_;
    std::optional<std::int64_t> last_ms_;
    std::uint64_t held_ = 0;
};

}  // namespace krelo::service
