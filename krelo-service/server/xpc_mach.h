// The control API as a Mach service for the companion app. On this machine
// the Mach service is a Unix socket named after the service in a 0700
// directory; a peer sends one JSON object {"request": text} and receives one
// object {"response": text} or {"error": text}. Only peers running under the
// daemon's own effective user id are answered.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "krelo-service/server/connection.h"
#include "protocol/control_response.h"
#include "protocol/result.h"

namespace krelo::service {

// Answered when the bridge has no request or no handler, or a response
// holds a NUL byte.
inline constexpr std::string_view kXpcFallbackResponse =
    R"({"request_id":"req_xpc_invalid","ok":false,"payload":null,"error":{"code":"internal","message":"XPC request failed","retryable":false,"details":{}}})";

// One message each way per connection, read to the end of the stream; a
// message over the cap, or not complete within the connection routine's time
// limits, is dropped unanswered.
inline constexpr std::size_t kMaxXpcMessageBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxConcurrentXpcPeers = 64;
ConnectionLimits xpc_message_limits();

// The bytes of messages held at once across all peers. Each peer holds its
// first 256 KiB (every ordinary request) without asking; a larger message
// waits for room for a message at the cap, twice over: serving a message
// keeps at most two texts of about its size at once (the message and the
// request decoded from it, then the request and the C string of its answer,
// then that and the framed reply). 128 MiB of room is four messages at the
// cap at once; once a message is complete its room shrinks to twice its
// size. A message that finds no room by its request deadline is answered
// "request handler failed", as when there is no memory for it.
inline constexpr std::size_t kXpcOwnMessageBytes = 256 * 1024;
inline constexpr std::size_t kXpcMessageBudgetBytes = 128 * 1024 * 1024;
inline constexpr std::size_t kXpcCopiesKept = 2;
RequestBudget::Size xpc_message_budget();

struct XpcPeer {
    std::optional<std::int32_t> pid;  // present when greater than 0
    std::uint32_t uid = 0;
};

// The request handler's JSON entry: request bytes in, compact response out,
// laid out so that the listener's C string is its only copy (it may refer
// to `request`).
using XpcRequestHandler = std::function<protocol::ResponseText(std::string_view request, const XpcPeer& peer)>;

// The listener's callback: a malloc'd NUL-terminated response, or null.
using XpcRequestCallback = char* (*)(const char* request, std::int32_t pid, std::uint32_t euid, void* context);

// The directory holding the Mach service sockets, for the listener and for
// whoever connects to it: KRELO_XPC_SERVICE_DIR (a relative one is refused:
// core::named_directory_or_refused), else an absolute
// $XDG_RUNTIME_DIR/krelo-xpc, else "xpc" in the support directory, never a
// name in a folder every user can write to.
std::filesystem::path xpc_service_dir();
std::filesystem::path xpc_service_socket(const std::filesystem::path& dir, std::string_view service);

// A malloc'd copy of the text; the fallback response when it holds a NUL byte.
char* c_string_or_null(std::string_view text);
char* c_string_or_null(const protocol::ResponseText& text);
// The "request" string of a message, read member by member so that nothing
// of the message is kept but that string; the last "request" member decides,
// as in a dictionary. None when the message is no JSON object, or its
// "request" is no string or holds a NUL byte.
std::optional<std::string> xpc_message_request(std::string_view message);
// `context` is an XpcRequestHandler*.
char* handle_xpc_request(const char* request, std::int32_t pid, std::uint32_t euid, void* context);

// A running listener; stop() ends it (the daemon never stops it).
class XpcListener {
public:
    ~XpcListener();
    // 2 when the name or callback is missing, 1 when the socket cannot be set
    // up. Tests shorten the limits and the budget.
    static int start(const std::filesystem::path& dir, const char* service, XpcRequestCallback callback,
                     void* context, std::unique_ptr<XpcListener>& out,
                     const ConnectionLimits& limits = xpc_message_limits(),
                     RequestBudget::Size budget = xpc_message_budget());
    // Accepts until stopped, at most kMaxConcurrentXpcPeers connections at
    // once, each on its own thread; returns after they have finished.
    void run();
    // Makes run() return (within a fraction of a second).
    void stop();
    const std::filesystem::path& socket_path() const { return path_; }
    const RequestBudget& budget() const { return budget_; }

private:
    explicit XpcListener(RequestBudget::Size budget) : budget_(budget) {}
    void serve_connection(int fd, ConnectionClock::time_point started);
    void answer_message(int fd, std::string message, const ucred& cred, ConnectionClock::time_point started);

    int listen_fd_ = -1;
    std::filesystem::path path_;
    XpcRequestCallback callback_ = nullptr;
    void* context_ = nullptr;
    ConnectionLimits limits_;
    RequestBudget budget_;
    std::atomic<bool> stopping_{false};
    std::mutex running_;  // held by run()
};

// Listens in the calling thread; never returns once listening.
int krelo_xpc_serve(const char* service, XpcRequestCallback callback, void* context);

// Serves `service` with `handler`; answers only when the listener cannot start.
protocol::Status serve_xpc_mach_service(std::string_view service, XpcRequestHandler handler);

// Client side (the companion's role; used by tests and tools): one request,
// its reply object's text.
protocol::Result<std::string> xpc_send_message(const std::filesystem::path& socket, std::string_view message);

}  // namespace krelo::service
