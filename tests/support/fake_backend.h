// A scriptable stand-in for the Krelo backend (and any other HTTP peer) on
// 127.0.0.1 with an ephemeral port, for tests and end-to-end scripts.
//
//   FakeBackend backend;                                  // serving at once
//   backend.route("POST", "/api/v1/x", FakeReply::json(R"({"ok":true})"));
//   backend.route("GET", "/slow", {FakeReply::stalled(5s), FakeReply::json("{}")});
//   ... point the code under test at backend.base_url() ...
//   auto seen = backend.requests("POST", "/api/v1/x");  // method, path, query,
//                                                       // headers in order, body
//
// Routes match the method and the path exactly as sent (percent-encoding
// kept, never the query). A route
// holds a list of replies: each request takes the next, the last repeats.
// A request without a route gets 404 {"error":"not_found",...}. Bodies go out
// exactly as scripted (never compressed unless the reply says gzip).
// Every request is logged in memory and, when a log path is given, appended
// to it as one JSON line:
//   {"method":"POST","path":"/p","query":"a=b","headers":[["Accept","application/json"]],
//    "body":"...","connection":1}
// `connection` counts the TCP connections from 1, so tests can see reuse.
// The program tests/tools/fake_backend_main.cpp (target fake_backend) serves
// the same from a JSON script, for end-to-end scripts.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/json/value.h"
#include "protocol/result.h"

namespace krelo::testing {

struct FakeReply {
    enum class Drop { None, BeforeHeaders, MidBody };

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type and Content-Length
    std::string body;
    std::string content_type = "application/json";
    bool gzip = false;  // the body goes out gzip-encoded, with "Content-Encoding: gzip"

    // Misbehaviour, in the order it happens. Waits end early when the backend stops.
    std::chrono::milliseconds stall_before_headers{0};
    // Reset the connection (RST): before any byte of the answer, or after
    // half of the body (or after `stall_after_bytes` when that is set).
    Drop drop = Drop::None;
    // Send this many bytes of the (encoded) body, then wait `stall`, then the rest.
    std::optional<std::size_t> stall_after_bytes;
    std::chrono::milliseconds stall{0};
    // Send the body one byte per interval.
    std::chrono::milliseconds trickle{0};

    static FakeReply json(std::string body, int status = 200);
    static FakeReply text(std::string body, int status);
    // A 3xx with a Location header and no body.
    static FakeReply redirect(std::string location, int status = 302);
    // `bytes` bytes of `fill`: oversized bodies.
    static FakeReply sized(std::size_t bytes, int status, char fill = 'x');
    static FakeReply stalled(std::chrono::milliseconds before_headers, FakeReply then = json("{}"));
    static FakeReply dropped(Drop where = Drop::BeforeHeaders);
};

struct LoggedRequest {
    std::string method;
    std::string path;
    std::string query;  // without the "?"
    std::vector<std::pair<std::string, std::string>> headers;  // as sent: names as spelled, in order
    std::string body;  // as sent (a multipart body too), decoded when gzip-encoded
    std::size_t connection = 0;

    // The first header of that name (ASCII case-insensitive), or null.
    const std::string* header(std::string_view name) const;
    // Header names in sending order, lower-cased.
    std::vector<std::string> header_names() const;
    protocol::json::Value to_value() const;  // the log line's object
};

// The gzip encoding (RFC 1952) of `data`, as a reply with `gzip` sends it.
std::string gzip_bytes(const std::string& data);

// A port on 127.0.0.1 where nothing listens: "connection refused".
int closed_loopback_port();

class FakeBackend {
public:
    explicit FakeBackend(std::optional<std::filesystem::path> log_path = std::nullopt);
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    int port() const;
    std::string base_url() const;                         // "http://127.0.0.1:PORT"
    std::string url(std::string_view path_and_query) const;  // base_url() + path

    // Replaces the script of one route.
    void route(std::string method, std::string path, FakeReply reply);
    void route(std::string method, std::string path, std::vector<FakeReply> replies);
    // Routes from a JSON script (see fake_backend.cpp for the keys):
    // {"routes":[{"method":"POST","path":"/p","replies":[{"status":503,"body":"..."}]}]}
    protocol::Status load_script(std::string_view json_text);

    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedRequest> requests(std::string_view method, std::string_view path) const;
    // True once at least `count` requests have arrived.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    void clear_requests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace krelo::testing
