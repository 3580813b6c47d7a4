// Reading the one HTTP/1.1 request of a relay connection, with its limits.
// Every failure is one fixed message that the relay answers with 400; no
// system error text is ever added to it.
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

struct RelayHttpRequest {
    std::string method;  // ASCII letters upper-cased
    std::string path;    // as sent, query text included; begins with "/"
    // Names trimmed and lower-cased, values trimmed; a repeated name keeps
    // its last value.
    std::map<std::string, std::string> headers;
    std::string body;  // Content-Length bytes, or the decoded chunks

    const std::string* header(std::string_view lower_name) const;
};

struct RequestReadFailure {
    std::string_view message;  // "read request line", "request body too large", ...
};

// Reads the request line, the headers and the body, all within the
// connection's request deadline, which grows by the share of the body bytes
// announced (the Content-Length, or the sum of the chunk sizes so far). A
// body comes from Content-Length, or from "Transfer-Encoding: chunked"
// (decoded, within the same cap); any other transfer coding is refused.
// Bytes after the body are never read.
std::expected<RelayHttpRequest, RequestReadFailure> read_relay_request(RelayConnection& connection);

// "+" once at most, then decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

}  // namespace krelo::service
