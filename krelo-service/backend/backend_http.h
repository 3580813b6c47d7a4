// The backend calls of the control paths (sign-in, setup runs and their
// actions, the agent read queries, the diagnostics upload, source
// installation and verification): the base URL and its trust test, one JSON
// request with a fixed header set and a whole-exchange bound on a fresh
// client, and the mapping of every failure to one LocalApiError whose details
// are safe to show and to log (redacted, white space collapsed, cut to 280
// characters, the endpoint without its query).
//
// Building a URL: base (from validated_api_base_url or api_url) + "/api/v1/"
// + the path, with every value in it through core::encode_path_segment.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krelo-core/account_store.h"
#include "krelo-core/http_client.h"
#include "krelo-service/state/local_api_error.h"
#include "protocol/codec.h"
#include "protocol/json/value.h"

namespace krelo::service {

// The built-in production base URL of the control paths and the uplink (an
// HTTPS origin with the path "/backend"). The trust test also accepts the
// API host base URL of connection bindings (core::builtin_api_host_base_url).
std::string builtin_backend_base_url();

// Every control-path call: the whole exchange, connecting included.
inline constexpr std::chrono::milliseconds kBackendRequestTimeout = std::chrono::seconds(15);

// KRELO_API_BASE_URL as given (when set and valid UTF-8), else the built-in
// base URL; every trailing "/" removed; then the path. No trust test: the
// browser sign-in claim only.
std::string api_url(std::string_view path);
// base_url without its trailing "/" characters, then path.
std::string backend_url(std::string_view base_url, std::string_view path);

// The base URL of a control command: the override trimmed when it is not
// blank, else KRELO_API_BASE_URL untrimmed, else the built-in base URL; every
// trailing "/" removed; NetworkUnavailable unless trusted.
std::expected<std::string, LocalApiError> validated_api_base_url(const std::optional<std::string>& override_base);

// The base URL of a command that may name one ("setup", "setup_answer",
// "setup_action", "diagnostics_collect"): validated_api_base_url of the
// command's own whenever the command gives one (so a blank one means the
// environment's or the built-in one), else of the stored connection's when
// there is one, else of none.
std::expected<std::string, LocalApiError> command_api_base_url(
    const std::optional<std::string>& command_base, const std::optional<core::LocalConnectionBinding>& connection);

// KRELO_API_BASE_URL when it is set and validated_api_base_url(none) refuses
// it: every control-path backend call then answers NetworkUnavailable.
std::optional<std::string> refused_api_base_url_setting();

// Exactly one of the two built-in base URLs, or "http://localhost" or
// "http://127.0.0.1" followed by the end, ":" or "/"; never with "@", "?" or "#".
bool is_trusted_api_base_url(std::string_view url);

// The URL up to its first "?".
std::string safe_backend_endpoint(std::string_view url);
// White space collapsed, redacted, truncated; none when nothing is left.
std::optional<std::string> safe_backend_body_excerpt(std::string_view text);
// At most 280 characters (Unicode scalar values), else the first 280 and "...".
std::string truncate_diagnostic(std::string_view text);

// An error status (the answer) or a failure before any answer (the error).
LocalApiError backend_error_from_http(std::string_view url, const core::HttpResponse& answer);
LocalApiError backend_error_from_http(std::string_view url, const protocol::Error& failure);
// An answer that cannot be read or decoded: ResponseUnexpected.
LocalApiError backend_response_unexpected(std::string_view url, std::string_view message);

// One request of the control paths on a fresh client: "Accept:
// application/json", then `headers` in order, then (with a body)
// "Content-Type: application/json"; the whole exchange within `timeout`; no
// redirect followed (a 3xx is an unexpected answer). The body of a 2xx
// answer, or the mapped failure.
std::expected<std::string, LocalApiError> backend_exchange(core::HttpMethod method, std::string_view url,
                                                           std::optional<std::string> body,
                                                           const std::vector<core::HttpHeader>& headers,
                                                           std::chrono::milliseconds timeout);

// The same for a request the caller built whole (its own headers, body and
// bounds; a multipart upload): the body of a 2xx answer, or the mapped failure.
std::expected<std::string, LocalApiError> backend_send(const core::HttpRequest& request);

// A 2xx body decoded into a record, or "Failed to read JSON: {reader's fault}".
template <class Answer>
std::expected<Answer, LocalApiError> decode_backend_answer(std::string_view url, std::string_view body) {
    auto answer = protocol::from_json<Answer>(body);
    if (!answer) return std::unexpected(backend_response_unexpected(url, "Failed to read JSON: " + answer.error().message()));
    return std::move(*answer);
}

// One request of the control paths (a POST with `body`, a GET without),
// its 2xx answer decoded into the record.
template <class Answer>
std::expected<Answer, LocalApiError> backend_request_for(std::string_view url, std::optional<std::string> body,
                                                         const std::vector<core::HttpHeader>& headers,
                                                         std::chrono::milliseconds timeout = kBackendRequestTimeout) {
    auto method = body ? core::HttpMethod::Post : core::HttpMethod::Get;
    auto text = backend_exchange(method, url, std::move(body), headers, timeout);
    if (!text) return std::unexpected(std::move(text).error());
    return decode_backend_answer<Answer>(url, *text);
}

// POST of a record (compact JSON) with one credential header, 15 s in all.
template <class Answer, class Body>
std::expected<Answer, LocalApiError> backend_post_json(std::string_view url, const Body& body, core::HttpHeader header) {
    return backend_request_for<Answer>(url, protocol::to_compact_json(body), {std::move(header)});
}

// POST with one or two headers, the answer as a JSON value unchanged.
template <class Body>
std::expected<protocol::json::Value, LocalApiError> backend_post_json_with_timeout(
    std::string_view url, const Body& body, const std::vector<core::HttpHeader>& headers,
    std::chrono::milliseconds timeout) {
    return backend_request_for<protocol::json::Value>(url, protocol::to_compact_json(body), headers, timeout);
}

// GET with one header, the answer as a JSON value unchanged.
std::expected<protocol::json::Value, LocalApiError> backend_get_json_with_timeout(std::string_view url,
                                                                                  core::HttpHeader header,
                                                                                  std::chrono::milliseconds timeout);

// The base URL of the uplink and the relay: connection.json's api_base_url
// when the file can be read (even when that value is empty), else
// KRELO_API_BASE_URL, else the built-in base URL; trimmed of white space and
// of every final "/"; empty gives the built-in one. No trust test.
std::string snapshot_api_base_url();

}  // namespace krelo::service
