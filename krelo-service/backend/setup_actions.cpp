/*
 * Shared plumbing for setup actions: a source name becomes an enum value, an event is posted under
 * its action's URL, and an extra sync pass is requested. The post runs inside the token refresh
 * wrapper, so the caller's credentials may change during the call. A failed post is returned to
 * the caller, while a failed sync start is only logged.
 */
#include "krelo-service/backend/setup_actions.h"

#include <cstdio>

#include "krelo-core/http_client.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/backend/one_shot_sync.h"
#include "krelo-service/backend/safe_error.h"

namespace krelo::service {

using protocol::json::Value;

std::optional<protocol::SourceKind> setup_action_source_kind(std::string_view text) {
    if (text == "codex") return protocol::SourceKind::Codex;
    if (text == "claude_code" || text == "claude-code") return protocol::SourceKind::ClaudeCode;
    if (text == "pi") return protocol::SourceKind::Pi;
    return std::nullopt;
}

// Run "r1", action "a/b" and tail "/events" end in
// "/setup-runs/r1/local-client/actions/a%2Fb/events". The tail is appended unencoded, so it must
// already be valid URL text.
std::string setup_action_url(std::string_view base_url, std::string_view setup_run_id, std::string_view action_id,
                             std::string_view tail) {
    return setup_run_url(base_url, setup_run_id,
                         "/local-client/actions/" + core::encode_path_segment(action_id) + std::string(tail));
}

std::expected<void, LocalApiError> record_setup_action_event(std::string_view base_url,
                                                             SetupRunCredentials& credentials,
                                                             const SetupRunActionApiResponse& action,
                                                             const SetupActionEvent& event) {
    Value body = Value::object();  // keys in sorted order
    body.push("event_type", Value(event.event_type));
    body.push("message", Value(event.message));
    body.push("metadata", event.metadata.value_or(Value()));
    body.push("source", action.source ? Value(*action.source) : Value());
    body.push("status", Value(event.status));
    // The URL and header are built from the lambda's argument because a refresh can change the run
    // id as well as the token; the body depends on neither and is reused for the retry.
    auto sent = call_setup_run_with_refresh(std::string(base_url), credentials, [&](const SetupRunCredentials& c) {
        return backend_post_json_with_timeout(setup_action_url(base_url, c.connection.setup_run_id, action.id, "/events"),
                                              body, {{kSetupRunTokenHeader, c.token}}, kBackendRequestTimeout);
    });
    if (!sent) return std::unexpected(std::move(sent).error());
    return {};
}

void request_snapshot_sync_after_device_registration(const LocalDaemon& daemon) {
    // The phrase is a string_view, and the copy into a std::string gives "%s" its terminating
    // null.
    if (auto started = spawn_one_shot_sync(daemon); !started)
        std::fprintf(stderr, "local snapshot sync after setup unavailable: %s\n",
                     std::string(safe_error(started.error())).c_str());
}

}  // namespace krelo::service
