// The local control socket: one JSON request per connection, one compact JSON
// answer, then the connection is closed. Each connection is served on its own
// thread (at most kMaxConcurrentConnections at once) so that a slow command
// never holds up a quick "status".
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "krelo-service/state/peer_credentials.h"
#include "protocol/result.h"

namespace krelo::service {

inline constexpr std::size_t kReadChunkBytes = 4096;
inline constexpr int kReadTimeoutSeconds = 5;
// The whole request must arrive within this, however it trickles in, so that
// no client holds a connection slot longer. The answer's write is not counted.
inline constexpr int kRequestDeadlineSeconds = 10;
// A request larger than this is answered as invalid instead of being buffered.
inline constexpr std::size_t kMaxRequestBytes = 1024 * 1024;
inline constexpr std::size_t kMaxConcurrentConnections = 16;

// What the server does with the bytes of one connection. Both are called on
// connection threads, possibly several at once.
struct SocketRequestHandler {
    // A request whose text looks complete (or the whole stream once it ended):
    // parse it and answer. Unparsable text is answered by the handler itself.
    std::function<std::string(std::string_view text, const std::optional<PeerCredentials>& peer)> answer;
    // The stream could not be read (read error, time-out unset, size cap).
    std::function<std::string(std::string_view reason)> unreadable;
};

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

// Prepares the socket file at `path` and returns the descriptor, already listening.
// A stale socket or symbolic link at the path is removed; anything else there
// is refused. The socket is bound where no other user can reach it and made
// 0600 before it appears at `path`; the process umask is never touched.
protocol::Result<int> bind_control_socket(const std::filesystem::path& path);

// Serves connections until `limit` of them were accepted (forever without a
// limit), waits for their threads, closes the listener and returns. Only a
// set-up error returns early.
protocol::Status serve_unix_socket_with_limit(const std::filesystem::path& path, SocketRequestHandler handler,
                                              std::optional<std::size_t> limit);

inline protocol::Status serve_unix_socket(const std::filesystem::path& path, SocketRequestHandler handler) {
    return serve_unix_socket_with_limit(path, std::move(handler), std::nullopt);
}
inline protocol::Status serve_unix_socket_once(const std::filesystem::path& path, SocketRequestHandler handler) {
    return serve_unix_socket_with_limit(path, std::move(handler), std::size_t{1});
}

struct ConnectionLimits {
    std::chrono::milliseconds read_timeout{kReadTimeoutSeconds * 1000};
    std::chrono::milliseconds request_deadline{kRequestDeadlineSeconds * 1000};
};

// Reads one request from a connected descriptor (read time-out, whole-request
// deadline, linear framing, size cap) and writes the answer. When either
// limit passes, what arrived is answered as it stands. Exposed for the
// serving threads.
void serve_connection(int fd, const std::filesystem::path& socket_path, const SocketRequestHandler& handler,
                      const ConnectionLimits& limits = {});

}  // namespace krelo::service
