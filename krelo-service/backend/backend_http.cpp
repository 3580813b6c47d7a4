/*
 * Chooses the backend's base URL, sends requests to it and turns each failure into a
 * LocalApiError. backend_exchange builds a request and hands it to backend_send, which sorts the
 * answer into a body or one of the error builders; the templates of the header decode that body.
 * Text from the backend or the HTTP client passes through safe_backend_body_excerpt before it
 * enters an error. The environment and the stored connection are consulted on each call, as
 * nothing is cached here.
 */
#include "krelo-service/backend/backend_http.h"

#include "krelo-core/account_store.h"
#include "krelo-core/redaction.h"
#include "krelo-core/support_paths.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

namespace text = protocol::text;
using core::HttpErrorKind;

constexpr std::size_t kDiagnosticChars = 280;

bool loopback_origin(std::string_view url, std::string_view origin) {
    if (!url.starts_with(origin)) return false;
    std::string_view rest = url.substr(origin.size());
    return rest.empty() || rest.front() == ':' || rest.front() == '/';
}

// Failures that are not of the network itself: their description decides.
bool non_io(HttpErrorKind kind) {
    return kind == HttpErrorKind::InvalidRequest || kind == HttpErrorKind::TooLarge ||
           kind == HttpErrorKind::Protocol || kind == HttpErrorKind::Other;
}

}  // namespace

std::string builtin_backend_base_url() { return "https://app.krelo.dev/backend"; }

// No "/" is added between the two, so the path must bring its own.
std::string backend_url(std::string_view base_url, std::string_view path) {
    return std::string(text::trim_trailing_slashes(base_url)) + std::string(path);
}

std::string api_url(std::string_view path) {
    std::string base = core::utf8_env("KRELO_API_BASE_URL").value_or(builtin_backend_base_url());
    return backend_url(base, path);
}

std::expected<std::string, LocalApiError> validated_api_base_url(const std::optional<std::string>& override_base) {
    std::string chosen;
    if (override_base && !text::is_blank(*override_base)) chosen = std::string(text::trim(*override_base));
    else chosen = core::utf8_env("KRELO_API_BASE_URL").value_or(builtin_backend_base_url());
    // The slashes go before the trust test, which compares the built-in URLs exactly: the built-in
    // one with a final "/" would otherwise be refused.
    chosen = std::string(text::trim_trailing_slashes(chosen));
    if (!is_trusted_api_base_url(chosen)) return std::unexpected(LocalApiError(LocalApiErrorKind::NetworkUnavailable));
    return chosen;
}

std::expected<std::string, LocalApiError> command_api_base_url(
    const std::optional<std::string>& command_base, const std::optional<core::LocalConnectionBinding>& connection) {
    if (command_base) return validated_api_base_url(command_base);
    return validated_api_base_url(connection ? std::optional(connection->api_base_url) : std::nullopt);
}

std::optional<std::string> refused_api_base_url_setting() {
    auto value = core::utf8_env("KRELO_API_BASE_URL");
    // Validating without an override makes the check read the same variable. The value is returned
    // as it was set, not in its trimmed form.
    if (!value || validated_api_base_url(std::nullopt)) return std::nullopt;
    return value;
}

bool is_trusted_api_base_url(std::string_view url) {
    if (url.empty()) return false;
    if (url.find_first_of("@?#") != std::string_view::npos) return false;
    if (url == builtin_backend_base_url() || url == core::builtin_api_host_base_url()) return true;
    return loopback_origin(url, "http://localhost") || loopback_origin(url, "http://127.0.0.1");
}

std::string safe_backend_endpoint(std::string_view url) { return std::string(core::url_endpoint(url)); }

std::optional<std::string> safe_backend_body_excerpt(std::string_view body) {
    const std::string collapsed = text::collapse_white_space(body);
    if (collapsed.empty()) return std::nullopt;
    // Redaction comes before the cut: a secret split at the limit might no longer be recognised,
    // and its first part would show.
    return truncate_diagnostic(core::redact_inline(collapsed));
}

std::string truncate_diagnostic(std::string_view s) {
    // Counts characters, not bytes, so none is split. 280 characters stay as they are; 281 become
    // 280 and the dots, 283 in all.
    if (text::scalar_count(s) <= kDiagnosticChars) return std::string(s);
    return std::string(text::take_scalars(s, kDiagnosticChars)) + "...";
}

LocalApiError backend_error_from_http(std::string_view url, const core::HttpResponse& answer) {
    BackendErrorDetails d;
    // 503 gives Unavailable and 404 gives Rejected. backend_send passes only statuses from 400 up.
    d.kind = answer.status >= 500 ? BackendErrorKind::Unavailable : BackendErrorKind::Rejected;
    d.status = answer.status;
    // A body that was too long or could not be read whole shows nothing.
    if (!answer.body_error) d.body_excerpt = safe_backend_body_excerpt(text::lossy_utf8(answer.body));
    d.endpoint = safe_backend_endpoint(url);
    return LocalApiError::backend(std::move(d));
}

LocalApiError backend_error_from_http(std::string_view url, const protocol::Error& failure) {
    std::string description = failure.message();
    auto kind = failure.kind<HttpErrorKind>();
    // A network failure is judged by its kind alone. Without a kind, or with one from non_io, the
    // words "timed out" in the description decide instead. A timeout carries only the endpoint;
    // anything else becomes Unreachable with the description as excerpt.
    bool timed_out = kind == HttpErrorKind::TimedOut;
    if (!kind || non_io(*kind)) timed_out = text::ascii_lower(description).find("timed out") != std::string::npos;
    if (timed_out) return LocalApiError::timed_out("backend request timed out for " + safe_backend_endpoint(url));
    BackendErrorDetails d;
    d.kind = BackendErrorKind::Unreachable;
    d.body_excerpt = safe_backend_body_excerpt(description);
    d.endpoint = safe_backend_endpoint(url);
    return LocalApiError::backend(std::move(d));
}

// The message is redacted and cut like a body, because callers put a reader's own error text into
// it.
LocalApiError backend_response_unexpected(std::string_view url, std::string_view message) {
    BackendErrorDetails d;
    d.kind = BackendErrorKind::ResponseUnexpected;
    d.body_excerpt = safe_backend_body_excerpt(message);
    d.endpoint = safe_backend_endpoint(url);
    return LocalApiError::backend(std::move(d));
}

std::expected<std::string, LocalApiError> backend_exchange(core::HttpMethod method, std::string_view url,
                                                           std::optional<std::string> body,
                                                           const std::vector<core::HttpHeader>& headers,
                                                           std::chrono::milliseconds timeout) {
    core::HttpRequest request;
    request.method = method;
    request.url = std::string(url);
    request.headers.push_back({"Accept", "application/json"});
    request.headers.insert(request.headers.end(), headers.begin(), headers.end());
    if (body) request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
    request.timeouts = {timeout, timeout, timeout, timeout};
    // The cap bounds the body of a 2xx answer too, not only that of an error.
    request.max_body_bytes = core::kHttpErrorBodyCap;
    return backend_send(request);
}

std::expected<std::string, LocalApiError> backend_send(const core::HttpRequest& request) {
    const std::string& url = request.url;
    auto answer = core::http_send(request);
    if (!answer) return std::unexpected(backend_error_from_http(url, answer.error()));
    // The status is tested before body_error, so an error answer whose body could not be read
    // still reports its status.
    if (answer->status >= 400) return std::unexpected(backend_error_from_http(url, *answer));
    // Redirects are never followed: the credential header must not travel on.
    if (answer->status >= 300)
        return std::unexpected(backend_response_unexpected(
            url, "unexpected HTTP status " + std::to_string(answer->status) + " (redirects are not followed)"));
    if (answer->body_error)
        return std::unexpected(backend_response_unexpected(url, "Failed to read JSON: " + answer->body_error->message()));
    return std::move(answer->body);
}

std::expected<protocol::json::Value, LocalApiError> backend_get_json_with_timeout(std::string_view url,
                                                                                  core::HttpHeader header,
                                                                                  std::chrono::milliseconds timeout) {
    // Having no body is what makes backend_request_for send a GET.
    return backend_request_for<protocol::json::Value>(url, std::nullopt, {std::move(header)}, timeout);
}

std::string snapshot_api_base_url() {
    std::optional<std::string> chosen;
    // A load that fails and a store without a connection both fall back to the environment.
    if (auto connection = core::FileConnectionStore().load(); connection && *connection)
        chosen = std::move((*connection)->api_base_url);
    else
        chosen = core::utf8_env("KRELO_API_BASE_URL");
    if (chosen) {
        // White space goes first, since a "/" followed by a space would not count as final. A
        // stored value of only spaces or slashes ends at the built-in URL, without a look at the
        // environment.
        std::string_view base = text::trim_trailing_slashes(text::trim(*chosen));
        if (!base.empty()) return std::string(base);
    }
    return builtin_backend_base_url();
}

}  // namespace krelo::service
