// The daemon's one HTTP client, on libcurl. Every request:
//   - verifies TLS (1.2 or later) against the system's root certificates;
//   - asks for gzip and hands back the decoded body;
//   - follows no redirect: requests carry bearer tokens, device secrets and
//     setup-run tokens, and a redirect must never take them elsewhere. A 3xx
//     comes back as an ordinary status for the caller to refuse;
//   - is bounded per phase (connecting, waiting for data to arrive, getting
//     the request body accepted) and, when asked, as a whole exchange;
//   - caps the body it keeps (the caller's cap; 10 MiB for an error answer);
//   - uses no signals (CURLOPT_NOSIGNAL) and never goes through a proxy for a
//     loopback host.
// A failure is a protocol::Error whose kind (HttpErrorKind) survives added
// context. No error text and no log line carries a header or a body: the
// texts name the endpoint (the URL without its query) and what went wrong.
//
// Two ways to send:
//   http_send(request)   a fresh handle per call; nothing survives the call.
//   HttpAgent::send()    reuses connections; safe from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"

namespace krelo::core {

enum class HttpErrorKind : std::uint8_t {
    InvalidRequest,  // malformed URL, unsupported scheme, a header with CR/LF/NUL
    Resolve,         // the host name did not resolve
    Refused,         // nothing listens at the address
    Connect,         // the connection could not be made for another reason
    TimedOut,        // a phase or the whole exchange ran out of time
    Reset,           // the peer reset the connection
    Closed,          // the peer closed the connection before the answer was whole
    Tls,             // handshake or certificate failure
    TooLarge,        // the answer's body is longer than the cap
    Protocol,        // not a usable HTTP answer (bad head, bad encoding)
    Other,
};

// The caller's cap unless it gives one; an error answer (400 or more) is
// always capped at this size, so that an error excerpt stays bounded.
inline constexpr std::size_t kHttpErrorBodyCap = 10 * 1024 * 1024;

struct HttpTimeouts {
    // TCP connect and TLS handshake.
    std::optional<std::chrono::milliseconds> connect = std::chrono::seconds(10);
    // Waiting for the answer, or for more of its body, without any data.
    std::optional<std::chrono::milliseconds> read = std::chrono::seconds(30);
    // Sending the request body without the peer taking any of it.
    std::optional<std::chrono::milliseconds> write = std::chrono::seconds(30);
    // The whole exchange; none by default.
    std::optional<std::chrono::milliseconds> total;
};

enum class HttpMethod : std::uint8_t { Get, Post, Put, Delete };

struct HttpHeader {
    std::string name;
    std::string value;
    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    std::vector<HttpHeader> headers;  // sent in this order
    std::optional<std::string> body;  // sent whole, with its length
    HttpTimeouts timeouts;
    std::size_t max_body_bytes = kHttpErrorBodyCap;
};

struct HttpResponse {
    std::uint16_t status = 0;
    std::vector<HttpHeader> headers;  // of the final answer, names in lower case, in arrival order
    std::string body;                 // decoded; empty when body_error is set
    // The head arrived but the body could not be read whole (too large, timed
    // out, connection lost). The status stays usable; the body does not.
    std::optional<protocol::Error> body_error;

    // The first header of that name (ASCII case-insensitive), or null.
    const std::string* header(std::string_view name) const;
};

// The URL up to, not including, its first "?": what error texts may name.
std::string_view url_endpoint(std::string_view url);

// One value as one URL path segment: ASCII letters, digits and "-._~" stay,
// every other byte becomes "%" and two upper-case hex digits; "." and ".."
// are encoded too, so no value can climb out of its place in the path.
std::string encode_path_segment(std::string_view value);

// The failure of an answer the caller refuses for its status, in the
// client's words: "{endpoint}: HTTP status {status}", of kind Other.
protocol::Error http_status_error(std::string_view url, std::uint16_t status);

// One exchange on a fresh handle. The error is a failure before the final
// answer's head arrived; after it, a failure is the response's body_error.
protocol::Result<HttpResponse> http_send(const HttpRequest& request);

// Connection reuse for callers that send often (the uplink, the relay).
// Handles are taken from a small pool, one thread each at a time, and keep
// their connections between requests; DNS answers and TLS sessions are shared
// between the handles. send() may be called from any number of threads.
class HttpAgent {
public:
    // At most `max_idle_handles` idle handles (and their connections) are kept.
    explicit HttpAgent(std::size_t max_idle_handles = 16);
    ~HttpAgent();
    HttpAgent(const HttpAgent&) = delete;
    HttpAgent& operator=(const HttpAgent&) = delete;

    protocol::Result<HttpResponse> send(const HttpRequest& request);

private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

}  // namespace krelo::core
