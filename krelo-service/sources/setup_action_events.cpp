#include "krelo-service/sources/setup_action_events.h"

#include <algorithm>

#include "krelo-core/http_client.h"
#include "krelo-service/backend/backend_http.h"

namespace krelo::service {

std::optional<protocol::SourceKind> setup_action_source_kind(std::string_view text) {
    if (text == "codex") return protocol::SourceKind::Codex;
    if (text == "claude_code" || text == "claude-code") return protocol::SourceKind::ClaudeCode;
    if (text == "pi") return protocol::SourceKind::Pi;
    return std::nullopt;
}

protocol::json::Value sorted_object(protocol::json::Object members) {
    std::stable_sort(members.begin(), members.end(),
                     [](const protocol::json::Member& a, const protocol::json::Member& b) { return a.first < b.first; });
    return protocol::json::Value(std::move(members));
}

std::expected<void, LocalApiError> record_setup_action_event(std::string_view base_url,
                                                             SetupRunCredentials& credentials,
                                                             const protocol::SetupRunActionApiResponse& action,
                                                             const SetupActionEvent& event) {
    protocol::json::Value body = protocol::json::Value::object();  // keys pushed in sorted order
    body.push("event_type", event.event_type);
    body.push("message", event.message);
    body.push("metadata", event.metadata.value_or(protocol::json::Value()));
    body.push("source", action.source ? protocol::json::Value(*action.source) : protocol::json::Value());
    body.push("status", event.status);
    const std::string text = protocol::json::to_compact(body);
    auto posted = call_setup_run_with_refresh(
        std::string(base_url), credentials,
        [&](const SetupRunCredentials& c) -> std::expected<void, LocalApiError> {
            const std::string url = setup_run_url(base_url, c.connection.setup_run_id,
                                                  "/local-client/actions/" + core::encode_path_segment(action.id) +
                                                      "/events");
            auto answer = backend_exchange(core::HttpMethod::Post, url, text, {{kSetupRunTokenHeader, c.token}},
                                           kBackendRequestTimeout);
            if (!answer) return std::unexpected(std::move(answer).error());
            auto value = decode_backend_answer<protocol::json::Value>(url, *answer);
            if (!value) return std::unexpected(std::move(value).error());
            return {};
        });
    return posted;
}

}  // namespace krelo::service
