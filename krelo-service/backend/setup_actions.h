// What a setup action is made of, as the setup action loop and the source
// installation and verification actions share it: the outcome an action
// reports, the events it records on the backend while it runs, and the one
// extra sync pass it asks for after registering this machine's relay device.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "krelo-service/backend/setup_run_api_records.h"
#include "krelo-service/backend/setup_run_credentials.h"
#include "krelo-service/state/daemon_state.h"
#include "krelo-service/state/local_api_error.h"
#include "protocol/json/value.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

// How one action ended: "succeeded" for a done install, anything else the
// action reports, or "failed"; `result` is a JSON object with sorted keys.
struct SetupActionOutcome {
    std::string status;
    std::string message;
    protocol::json::Value result = protocol::json::Value::object();
};

struct SetupActionEvent {
    std::string event_type;  // "action.started", ...
    std::string status;      // "running", ...
    std::string message;
    std::optional<protocol::json::Value> metadata;  // sent as null when absent
};

// The source an action's text names, compared byte for byte: "codex",
// "claude_code" or "claude-code", "pi"; none for any other text or none.
std::optional<protocol::SourceKind> setup_action_source_kind(std::string_view text);
inline std::optional<protocol::SourceKind> setup_action_source_kind(const std::optional<std::string>& text) {
    return text ? setup_action_source_kind(std::string_view(*text)) : std::nullopt;
}

// base (trailing "/" removed) + "/api/v1/setup-runs/{run}/local-client/actions/{action}" + `tail`,
// both ids as one path segment each.
std::string setup_action_url(std::string_view base_url, std::string_view setup_run_id, std::string_view action_id,
                             std::string_view tail);

// POSTs the event to the action's events endpoint (answer ignored), with one
// token refresh and retry; refreshed credentials replace the caller's.
std::expected<void, LocalApiError> record_setup_action_event(std::string_view base_url,
                                                             SetupRunCredentials& credentials,
                                                             const SetupRunActionApiResponse& action,
                                                             const SetupActionEvent& event);

// Starts the uplink's one-shot sync with a second handle of the daemon; a
// start that fails is one line on standard error and goes no further.
void request_snapshot_sync_after_device_registration(const LocalDaemon& daemon);

}  // namespace krelo::service
