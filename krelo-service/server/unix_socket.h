// The local control socket: one JSON request per connection, one compact JSON
// answer, then the connection is closed. Each connection is served on its own
// thread (at most kMaxConcurrentConnections at once) so that a slow command
// never holds up a quick "status"; the connection routine's limits bound how
// long any client holds a slot.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "krelo-service/server/connection.h"
#include "krelo-service/state/peer_credentials.h"
#include "protocol/result.h"

namespace krelo::service {

inline constexpr int kReadTimeoutSeconds = 5;
// The whole request must arrive within this, however it trickles in.
inline constexpr int kRequestDeadlineSeconds = 10;
// The answer must be taken by then: the request deadline and one answer
// floor, so an answer to a request that came just in time still has the
// floor, and no client holds a connection slot longer.
inline constexpr int kConnectionDeadlineSeconds = 11;
// What any answer has at least, from when it is ready. A prompt client takes
// the largest answer (about the 1 MiB cap, or the XPC stand-in's 16 MiB)
// in tens of milliseconds here; a second leaves many times that for a
// loaded machine while keeping a slot's longest hold near the request
// deadline.
inline constexpr int kAnswerFloorSeconds = 1;
// A request larger than this is answered as invalid instead of being buffered.
inline constexpr std::size_t kMaxRequestBytes = 1024 * 1024;
inline constexpr std::size_t kMaxConcurrentConnections = 16;

// What the server does with the bytes of one connection. Both are called on
// connection threads, possibly several at once.
struct SocketRequestHandler {
    // A request whose text looks complete (or the whole stream once it ended):
    // parse it and answer. Unparsable text is answered by the handler itself.
    std::function<std::string(std::string_view text, const std::optional<PeerCredentials>& peer)> answer;
    // The stream could not be read (read error, size cap).
    std::function<std::string(std::string_view reason)> unreadable;
};

// The control socket's rules: 5 seconds a read, 10 for the whole request, 11
// for the connection but never less than 1 for the answer, 1 MiB, framed by
// the JSON value itself.
ConnectionLimits control_socket_limits();

// Prepares the socket file at `path` and returns the descriptor, already listening.
// A stale socket or symbolic link at the path is removed; anything else there
// is refused. The socket is bound where no other user can reach it and made
// 0600 before it appears at `path`; the process umask is never touched.
protocol::Result<int> bind_control_socket(const std::filesystem::path& path);

// Serves connections until `limit` of them were accepted (forever without a
// limit), waits for their threads, closes the listener and returns. Only a
// set-up error returns early. `listening`, when given, is called once the
// socket is bound and listening, before the first connection is accepted.
protocol::Status serve_unix_socket_with_limit(const std::filesystem::path& path, SocketRequestHandler handler,
                                              std::optional<std::size_t> limit,
                                              const std::function<void()>& listening = {});

inline protocol::Status serve_unix_socket(const std::filesystem::path& path, SocketRequestHandler handler,
                                          const std::function<void()>& listening = {}) {
    return serve_unix_socket_with_limit(path, std::move(handler), std::nullopt, listening);
}
inline protocol::Status serve_unix_socket_once(const std::filesystem::path& path, SocketRequestHandler handler) {
    return serve_unix_socket_with_limit(path, std::move(handler), std::size_t{1});
}

// Serves one connection accepted at `started`: reads the request under
// `limits` and writes the answer. When a time limit passes, what arrived is
// answered as it stands; a failed write is reported through `write_failures`.
void serve_connection(int fd, const SocketRequestHandler& handler, const ConnectionLimits& limits,
                      ConnectionClock::time_point started, ThrottledFailureLine& write_failures);

}  // namespace krelo::service
