// What a setup action hands back to the setup-action loop, and the event an
// action reports on itself while it runs.
//
// The loop (setup/) posts an outcome as the action's completion and turns a
// returned LocalApiError into a failed completion of its own. Setup posts
// events as well ("action.started"), so record_setup_action_event is the one
// copy both folders need; it belongs below them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krelo-service/backend/setup_run_credentials.h"
#include "krelo-service/state/local_api_error.h"
#include "protocol/json/value.h"
#include "protocol/setup_run_action_api_response.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

struct SetupActionOutcome {
    std::string status;   // "succeeded" or "failed"
    std::string message;  // one line
    protocol::json::Value result = protocol::json::Value::object();  // written with its keys sorted
};

struct SetupActionEvent {
    std::string event_type;  // e.g. "smoke.completed"
    std::string status;
    std::string message;
    std::optional<protocol::json::Value> metadata;  // sent as null when absent
};

// The source of a setup action's text, compared byte for byte: "codex",
// "claude_code" or "claude-code", "pi"; none for any other text.
std::optional<protocol::SourceKind> setup_action_source_kind(std::string_view text);

// An object with its members in byte order of their keys (the order every
// body, metadata object and result of the actions is written in).
protocol::json::Value sorted_object(protocol::json::Object members);

// POST /api/v1/setup-runs/{run}/local-client/actions/{action}/events with the
// setup-run token; the body holds the event, `metadata` and the action's
// `source` text (each null when absent). The answer may be any JSON and is
// dropped. On a token error the token is refreshed once and the post made
// again; the refreshed credentials replace the caller's.
std::expected<void, LocalApiError> record_setup_action_event(std::string_view base_url,
                                                             SetupRunCredentials& credentials,
                                                             const protocol::SetupRunActionApiResponse& action,
                                                             const SetupActionEvent& event);

}  // namespace krelo::service
