// Making an agent status snapshot safe to send to the backend. Free texts are
// tested and dropped when they look like paths, credentials or our own
// secrets; identifiers and labels are removed. Pure functions: no state, no
// failure, no log line; safe to call from many threads at once. The snapshot
// operation itself is AgentStatusSnapshot::redacted_for_backend.
#pragma once

#include <string_view>

#include "protocol/agent_context.h"
#include "protocol/agent_plan_observation.h"

namespace krelo::protocol {

// True when the text may be sent: not blank, holding none of the needles
// (home and agent directories, auth headers, our token prefixes, API key
// prefixes; ASCII case ignored), and not starting with a path or web URL once
// quotes and brackets are trimmed.
bool is_safe_backend_text(std::string_view text);

// code -> "redacted" and message -> "diagnostic redacted" when unsafe;
// account_label and scope always removed.
AgentStatusDiagnostic redact_diagnostic_for_backend(AgentStatusDiagnostic diagnostic);

// Labels and identifiers removed, every other text tested; never dropped.
AgentStatusPlanObservation redact_plan_observation_for_backend(AgentStatusPlanObservation observation);

}  // namespace krelo::protocol
