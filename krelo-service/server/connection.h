// The one connection routine of the daemon's stream sockets (the control
// socket and the XPC stand-in): a request is read under a per-read time-out,
// a request deadline and a size cap, framed as its socket needs; the answer
// is written under a send time-out; and the request, its handling and the
// answer share one deadline from the connection's accept. So no client holds
// a connection slot past a bound, however slowly it sends or reads. The
// accept loop serves each connection on its own thread, at most a fixed
// number at once; further clients wait in the listen queue. A listener may
// share a budget among its connections for the bytes of large requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "krelo-core/throttled_failure_line.h"

namespace krelo::service {

inline constexpr std::size_t kReadChunkBytes = 4096;

using ConnectionClock = std::chrono::steady_clock;

// When a request is complete.
enum class Framing {
    // One top-level JSON value has arrived with nothing but white space after
    // it, or the stream ended: a client need not half-close.
    JsonValue,
    // The peer half-closed its side.
    EndOfStream,
};

// Times count from the connection's start (its accept).
struct ConnectionLimits {
    // No byte for this long ends the request.
    std::chrono::milliseconds read_timeout{5'000};
    // The whole request within this, however it trickles in.
    std::chrono::milliseconds request_deadline{10'000};
    // The request, its handling and the whole answer within this, however
    // slowly the peer sends and reads...
    std::chrono::milliseconds connection_deadline{11'000};
    // ...except that an answer always has this long from when it is ready,
    // so a prompt client gets it even after a request that came late or a
    // command that ran long.
    std::chrono::milliseconds answer_floor{1'000};
    // No byte of the answer taken for this long ends the write.
    std::chrono::milliseconds send_timeout{5'000};
    std::size_t max_request_bytes = 1024 * 1024;
    Framing framing = Framing::JsonValue;
};

// When the whole answer must be written by, for an answer ready now.
ConnectionClock::time_point answer_deadline(const ConnectionLimits& limits, ConnectionClock::time_point started);

// Room for the bytes of large requests, shared by the connections of one
// listener. A connection holds the first `own_bytes` of a request without
// asking; past them it takes room for the largest request it may receive,
// times the copies serving a request keeps, and waits for that room (no
// longer than its request deadline) without reading, so the rest of the
// peer's bytes stay in the kernel's socket buffers. Room once held is never
// waited for again, so its holders finish and give it back: the waits cannot
// deadlock. Waiters are served first come, first served.
class RequestBudget {
public:
    struct Size {
        // Room shared by the large requests in flight.
        std::size_t total_bytes = 0;
        // What a connection holds of a request before it asks for room.
        std::size_t own_bytes = 0;
        // Bytes kept while serving a request, per byte of the request.
        std::size_t copies = 1;
    };
    explicit RequestBudget(Size size) : size_(size) {}
    RequestBudget(const RequestBudget&) = delete;
    RequestBudget& operator=(const RequestBudget&) = delete;

    // One connection's room; gives it back when it goes.
    class Share {
    public:
        explicit Share(RequestBudget& budget) : budget_(&budget) {}
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        // Room for a request of up to `request_bytes`; waits for it until
        // `deadline`. False when it did not come (or can never fit).
        bool reserve(std::size_t request_bytes, ConnectionClock::time_point deadline);
        // Keeps room for `request_bytes` only, once the request's size is known.
        void shrink(std::size_t request_bytes);
        bool held() const { return charge_ > 0; }
        std::size_t own_bytes() const { return budget_->size_.own_bytes; }

    private:
        RequestBudget* budget_;
        std::size_t charge_ = 0;
    };

    // Bytes of room held now, the most held at once, connections waiting.
    std::size_t in_use() const;
    std::size_t peak() const;
    std::size_t waiting() const;
    const Size& size() const { return size_; }

private:
    void give_back(std::size_t bytes);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    const Size size_;
    std::size_t in_use_ = 0;
    std::size_t peak_ = 0;
    std::deque<const Share*> queue_;  // the waiters, in the order they came
};

enum class RequestEnd {
    Complete,        // framed as complete (JsonValue framing only)
    EndOfStream,     // the peer half-closed or closed
    Idle,            // no byte within the read time-out
    DeadlinePassed,  // the request deadline passed first
    TooLarge,        // more than max_request_bytes arrived; nothing is kept
    NoRoom,          // the budget had no room for it by the request deadline; nothing is kept
    ReadFailed,      // a read error; `error` holds its errno
};

struct ReceivedRequest {
    std::string bytes;
    RequestEnd end = RequestEnd::EndOfStream;
    int error = 0;
};

// Reads one request from a connected stream socket that was accepted at
// `started`. With a budget share, a request larger than its own bytes first
// takes room there (and the share holds it afterwards).
ReceivedRequest receive_request(int fd, const ConnectionLimits& limits, ConnectionClock::time_point started,
                                RequestBudget::Share* share = nullptr);

// Writes all of `answer` by answer_deadline(); 0 when done, else the errno
// that stopped it (ETIMEDOUT when the peer stopped taking bytes, or took them
// too slowly).
int send_answer(int fd, std::string_view answer, const ConnectionLimits& limits, ConnectionClock::time_point started);

// Empties `text` and gives its room back to the allocator. (Assigning an
// empty string keeps the room: it is only freed with the string.)
void release_text(std::string& text);

// After a connection that carried `request_bytes`: a large request's memory
// goes back to the system rather than staying with the allocator.
void release_request_memory(std::size_t request_bytes);

// The allocator's settings for a long run (krelo-core/platform/allocator.h):
// each block of 4 MiB or more mapped apart and unmapped when freed, at most
// 32 MiB kept free at the top of an arena between releases, and few arenas.
// Otherwise, once
// large blocks have been freed, glibc serves later ones from its per-thread
// arenas and keeps what they took after they are freed, so a burst of large
// requests on many connection threads would keep the daemon large. The
// daemon sets them first thing in main; serve_connections makes sure of them.
void return_large_blocks_when_freed();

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
// connection on a thread of its own (with the time of its accept), then
// closes it. Returns when the limit is reached or `stop` is set, after every
// connection thread has finished; the listening socket stays open.
void serve_connections(int listener, const AcceptOptions& options,
                       std::function<void(int fd, ConnectionClock::time_point accepted)> serve);

// The socket's failure lines go through the daemon's one throttle.
using core::ThrottledFailureLine;

}  // namespace krelo::service
