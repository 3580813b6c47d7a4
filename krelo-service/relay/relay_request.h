// Reading the one HTTP/1.1 request of a relay connection, with its limits.
// Every failure is one fixed message that the relay answers with 400; no
// system error text is ever added to it.
//
// The head (request line and headers) and the body are read in two steps, so
// that a client that sends "Expect: 100-continue" and waits is told "100
// Continue" only once its route has accepted the head, and is refused without
// its body being read otherwise (relay_routes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "krelo-service/relay/relay_connection.h"

namespace krelo::service {

inline constexpr std::size_t kMaxRequestLineBytes = 16384;  // line end included
inline constexpr std::size_t kMaxHeaderLineBytes = 16384;   // line end included
inline constexpr std::size_t kMaxHeaderLines = 100;         // non-empty lines
inline constexpr std::size_t kMaxHeaderBytes = 65536;       // lines as read, the closing empty line not counted
inline constexpr std::uint64_t kMaxRequestBodyBytes = 26214400;  // 25 MiB, also for a chunked body once decoded
// The body, alone (the head keeps the limits above), of a request to
// /control, whatever its method: one "telemetry_control" request from a
// browser page, a few hundred bytes. Its answer echoes the request id, so a
// body of the OTLP cap would give the answer as many bytes again; a client
// that sends the largest body slowly and reads the answer as slowly held a
// slot for the request's whole bound and then the answer's (55 s + 45 s),
// and 16 such clients held every slot and 16 bodies and answers in memory.
// 64 KiB is far above any real request.
inline constexpr std::uint64_t kMaxControlBodyBytes = 65536;

// The body cap of a request to `path`: kMaxControlBodyBytes for "/control",
// kMaxRequestBodyBytes for every other path (the OTLP routes included).
std::uint64_t relay_body_cap(std::string_view path);

struct RelayHttpRequest {
    std::string method;  // ASCII letters upper-cased
    std::string path;    // as sent, query text included; begins with "/"
    // Names trimmed and lower-cased, values trimmed; a repeated name keeps
    // its last value.
    std::map<std::string, std::string> headers;
    std::string body;  // Content-Length bytes, or the decoded chunks

    // How the body comes, as the head says; read_relay_request_body reads it.
    enum class Framing { None, Length, Chunked };
    Framing framing = Framing::None;
    std::uint64_t content_length = 0;               // with Framing::Length
    std::uint64_t body_cap = kMaxRequestBodyBytes;  // relay_body_cap(path)
    bool body_read = false;                         // read_relay_request_body has run
    // An HTTP/1.1 request whose Expect holds "100-continue" (RFC 9110,
    // section 10.1.1): the client may wait for "100 Continue" before it sends
    // the body. Other expectations are ignored, as is this one in a request
    // that does not say HTTP/1.1 (an HTTP/1.0 client never waits for it).
    bool expects_continue = false;

    const std::string* header(std::string_view lower_name) const;
    // True while body bytes are still to be read: a Content-Length above 0,
    // or chunks (at least their last, empty one), not read yet.
    bool body_pending() const;
};

struct RequestReadFailure {
    std::string_view message;  // "read request line", "request body too large", ...
};

// Reads the request line and the headers, within the connection's request
// deadline, and settles how the body comes: from Content-Length, or from
// "Transfer-Encoding: chunked" (which wins over Content-Length); any other
// transfer coding is refused. A Content-Length above the path's cap is
// refused here, before a byte of the body is read; otherwise the deadline
// grows at once by that body's share.
std::expected<RelayHttpRequest, RequestReadFailure> read_relay_request_head(RelayConnection& connection);

// Reads the body the head announced, within the same deadline, which grows
// by each chunk's share as its size is read (worked out from the sum of the
// sizes). A chunked body is decoded within the path's cap, checked on the
// running sum of the chunk sizes before each chunk is read. Bytes after the
// body are never read. Does nothing once the body is read.
std::expected<void, RequestReadFailure> read_relay_request_body(RelayConnection& connection,
                                                                RelayHttpRequest& request);

// The head and then the body.
std::expected<RelayHttpRequest, RequestReadFailure> read_relay_request(RelayConnection& connection);

// "+" once at most, then decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

}  // namespace krelo::service
