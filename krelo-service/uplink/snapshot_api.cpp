/*
 * Carries out the uplink's HTTP calls, with one private function, exchange, doing the shared work.
 * A public method picks a constant Operation, an agent with its bounds, a credential and a body;
 * exchange sends the request and sorts the outcome by status, and the body text that comes through
 * goes to parse_answer. The Operation supplies the two error phrases and the function that may
 * turn a status into a rejection kind. The client does not store the relay token, so the caller
 * passes the one from issue_relay_token to the later calls.
 */
#include "krelo-service/uplink/snapshot_api.h"

#include <chrono>
#include <utility>

#include "krelo-service/backend/backend_http.h"
#include "krelo-service/health/relay_device_credentials.h"
#include "protocol/json/writer.h"

namespace krelo::service {

namespace {

using protocol::Error;
using protocol::Result;

using Rejection = std::optional<Error> (*)(std::uint16_t status);

// The status is spelled in decimal between the two texts, so 401 with no tail ends the message in
// "HTTP 401".
std::string with_status(std::string_view text, std::uint16_t status, std::string_view tail = "") {
    return std::string(text) + std::to_string(status) + std::string(tail);
}

// The default for operations without rejection kinds: exchange can call op.rejection without
// testing for null, and the nullopt leads on to the generic error.
std::optional<Error> no_rejection(std::uint16_t) { return std::nullopt; }

// An empty result means no special kind, and exchange falls back to the generic phrase. So 422
// becomes BatchRejected, 403 becomes BatchAuthorizationRejected, and 500 stays an "upload snapshot
// batch failed" error. SourceTurn::batch_failed chooses its message and status report by these
// kinds, so moving a status between the groups changes what the user and the backend are told.
std::optional<Error> batch_rejection(std::uint16_t status) {
    if (status == 400 || status == 422)
        return Error(BatchRejected{status}, with_status("backend rejected snapshot batch: HTTP ", status,
                                                        " (likely daemon/backend schema mismatch)"));
    if (status == 401 || status == 403)
        return Error(BatchAuthorizationRejected{status},
                     with_status("backend rejected snapshot batch authorization: HTTP ", status));
    return std::nullopt;
}

// Shared by the heartbeat and the projection, so a heartbeat answered with 400 carries the
// projection wording too; the kind does not tell the two calls apart.
std::optional<Error> local_health_rejection(std::uint16_t status) {
    if (status == 400 || status == 422)
        return Error(LocalHealthProjectionRejected{status},
                     with_status("backend rejected local health projection: HTTP ", status));
    if (status == 401 || status == 403)
        return Error(LocalHealthAuthorizationRejected{status},
                     with_status("backend rejected local health authorization: HTTP ", status));
    return std::nullopt;
}

// Unlike the batch and health functions, this one leaves 400 and 422 to the generic phrase, so a
// refused payload is an ordinary failure here.
std::optional<Error> relay_token_rejection(std::uint16_t status) {
    if (status == 401 || status == 403)
        return Error(RelayTokenAuthorizationRejected{status},
                     with_status("backend rejected relay token authorization: HTTP ", status));
    return std::nullopt;
}

core::HttpHeader bearer(std::string_view token) { return {"Authorization", "Bearer " + std::string(token)}; }

// A reader's error gets the operation's parse phrase as context, which keeps a malformed answer
// distinct from a failed transfer. The body is a view, so callers hold the text in a local string
// during the call.
template <class Answer>
Result<Answer> parse_answer(std::string_view body, std::string_view parse_phrase) {
    auto answer = protocol::from_json<Answer>(body);
    if (!answer) return std::unexpected(std::move(answer.error()).context(std::string(parse_phrase)));
    return answer;
}

}  // namespace

// Defined outside the unnamed namespace because it completes a member type of the class, and ahead
// of the constants below, which need it complete. Its texts are views; the constants give them
// string literals, which last as long as the program.
struct SnapshotApiClient::Operation {
    std::string_view path;
    std::string_view generic;  // "{generic}: {HTTP client's words}"
    std::string_view parse;    // "{parse}: {reader's words}"
    Rejection rejection = no_rejection;
};

namespace {

// The path member is not read for this operation: the device id sits in the middle of the path, so
// issue_relay_token builds it per call.
constexpr SnapshotApiClient::Operation kRelayToken{"", "issue relay token failed", "parse relay token response failed",
                                                   relay_token_rejection};
constexpr SnapshotApiClient::Operation kBatch{"/api/v1/agent-session-snapshots/batches", "upload snapshot batch failed",
                                              "parse snapshot batch response failed", batch_rejection};
// No rejection function is named, so the default applies and a 401 comes back as "report snapshot
// status failed" without a kind. The hint and agent status operations do the same.
constexpr SnapshotApiClient::Operation kStatus{"/api/v1/agent-session-snapshots/status",
                                               "report snapshot status failed",
                                               "parse snapshot status response failed"};
constexpr SnapshotApiClient::Operation kHint{"/api/v1/agent-session-snapshots/activity-hints",
                                             "get activity hint failed", "parse activity hint failed"};
constexpr SnapshotApiClient::Operation kAgentStatus{"/api/v1/agent-status/snapshots", "upload agent status failed",
                                                    "parse agent status response failed"};
constexpr SnapshotApiClient::Operation kHeartbeat{"/api/v1/apps/health/heartbeat",
                                                  "upload local health heartbeat failed",
                                                  "parse local health heartbeat response failed",
                                                  local_health_rejection};
constexpr SnapshotApiClient::Operation kProjection{"/api/v1/apps/health/projection",
                                                   "upload local health projection failed",
                                                   "parse local health projection response failed",
                                                   local_health_rejection};

}  // namespace

core::HttpTimeouts snapshot_api_timeouts() {
    using std::chrono::minutes;
    using std::chrono::seconds;
    return core::HttpTimeouts{seconds(5), seconds(15), seconds(10), minutes(2)};
}

core::HttpTimeouts snapshot_upload_timeouts() {
    using std::chrono::minutes;
    using std::chrono::seconds;
    return core::HttpTimeouts{seconds(5), seconds(120), seconds(10), minutes(10)};
}

// Batches get an agent of their own, so a long upload and the short calls do not share kept
// connections.
SnapshotApiClient::SnapshotApiClient(std::string base_url, SnapshotApiTimeouts timeouts)
    : base_url_(std::move(base_url)),
      timeouts_(std::move(timeouts)),
      agent_(std::make_unique<core::HttpAgent>(2)),
      upload_agent_(std::make_unique<core::HttpAgent>(2)) {}

SnapshotApiClient::~SnapshotApiClient() = default;

std::string SnapshotApiClient::url(std::string_view path) const {
    return backend_url(base_url_, path);
}

// The status decides first: 400 and above gives a rejection kind or the generic error, 300 to 399
// a parse error, and the body counts only below 300. The order matters, since a 401 whose body
// broke off must still yield its authorization kind; that is why body_error is tested last.
Result<std::string> SnapshotApiClient::exchange(const Operation& op, core::HttpAgent& agent,
                                                const core::HttpTimeouts& timeouts, std::string url,
                                                core::HttpHeader credential, std::optional<std::string> body) {
    core::HttpRequest request;
    // A body, even an empty one, makes this a POST, and nullopt makes it a GET. This test and the
    // Content-Type one must run before the body is moved into the request.
    request.method = body ? core::HttpMethod::Post : core::HttpMethod::Get;
    request.url = std::move(url);
    request.headers.push_back({"Accept", "application/json"});
    request.headers.push_back(std::move(credential));
    if (body) request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
    request.timeouts = timeouts;

    // The request stays in a local because its URL is needed again for the status errors below.
    auto answer = agent.send(request);
    if (!answer) return std::unexpected(std::move(answer.error()).context(std::string(op.generic)));
    if (answer->status >= 400) {
        if (auto rejected = op.rejection(answer->status)) return std::unexpected(std::move(*rejected));
        return std::unexpected(core::http_status_error(request.url, answer->status).context(std::string(op.generic)));
    }
    // A redirect is never followed (the request carries a credential), and
    // its body is not the operation's answer.
    if (answer->status >= 300)
        return std::unexpected(core::http_status_error(request.url, answer->status).context(std::string(op.parse)));
    if (answer->body_error) return std::unexpected(std::move(*answer->body_error).context(std::string(op.generic)));
    // The explicit move matters: returning a member of answer would otherwise copy the whole text.
    return std::move(answer->body);
}

// This call identifies itself with the device secret, since the bearer token the other methods
// need is what it fetches. The binding serves twice, for the device id in the path and for the
// payload.
Result<RelayTokenResponse> SnapshotApiClient::issue_relay_token(const core::LocalDeviceBinding& binding,
                                                                std::string_view device_secret,
                                                                protocol::SourceKind source) {
    std::string target =
        url("/api/v1/telemetry/devices/" + core::encode_path_segment(binding.device_id) + "/relay-token");
    std::string body = protocol::json::to_compact(relay_token_request_payload(binding, protocol::wire_name(source)));
    KRELO_TRY(std::string text, exchange(kRelayToken, *agent_, timeouts_.standard, std::move(target),
                                         {"X-Krelo-Device-Secret", std::string(device_secret)}, std::move(body)));
    return parse_answer<RelayTokenResponse>(text, kRelayToken.parse);
}

// The one method that uses upload_agent_ and the upload bounds. The batch is written to JSON
// before sending and stays unchanged for the caller.
Result<SnapshotBatchResponse> SnapshotApiClient::upload_batch(std::string_view token,
                                                              const SnapshotBatchRequest& batch) {
    KRELO_TRY(std::string text, exchange(kBatch, *upload_agent_, timeouts_.upload, url(kBatch.path),
                                         bearer(token), to_wire_json(batch)));
    return parse_answer<SnapshotBatchResponse>(text, kBatch.parse);
}

Result<SnapshotStatusResponse> SnapshotApiClient::report_status(std::string_view token,
                                                                const SnapshotStatusRequest& request) {
    KRELO_TRY(std::string text, exchange(kStatus, *agent_, timeouts_.standard, url(kStatus.path), bearer(token),
                                         protocol::to_compact_json(request)));
    return parse_answer<SnapshotStatusResponse>(text, kStatus.parse);
}

Result<ActivityHintResponse> SnapshotApiClient::get_activity_hint(std::string_view token) {
    KRELO_TRY(std::string text,
              exchange(kHint, *agent_, timeouts_.standard, url(kHint.path), bearer(token), std::nullopt));
    return parse_answer<ActivityHintResponse>(text, kHint.parse);
}

Result<AgentStatusSnapshotUploadResponse> SnapshotApiClient::upload_agent_status(
    std::string_view token, const AgentStatusSnapshotUploadRequest& request) {
    KRELO_TRY(std::string text, exchange(kAgentStatus, *agent_, timeouts_.standard, url(kAgentStatus.path),
                                         bearer(token), protocol::to_compact_json(request)));
    return parse_answer<AgentStatusSnapshotUploadResponse>(text, kAgentStatus.parse);
}

// Reading into a plain JSON value leaves the answer's shape unchecked, but text that is not JSON
// still fails with the parse phrase.
Result<protocol::json::Value> SnapshotApiClient::upload_local_health_heartbeat(
    std::string_view token, const protocol::MachineRuntimeHeartbeatV1& heartbeat) {
    KRELO_TRY(std::string text, exchange(kHeartbeat, *agent_, timeouts_.standard, url(kHeartbeat.path),
                                         bearer(token), protocol::to_compact_json(heartbeat)));
    return parse_answer<protocol::json::Value>(text, kHeartbeat.parse);
}

Result<protocol::json::Value> SnapshotApiClient::upload_local_health_projection(
    std::string_view token, const protocol::LocalMachineHealthV1& projection) {
    KRELO_TRY(std::string text, exchange(kProjection, *agent_, timeouts_.standard, url(kProjection.path),
                                         bearer(token), protocol::to_compact_json(projection)));
    return parse_answer<protocol::json::Value>(text, kProjection.parse);
}

}  // namespace krelo::service
