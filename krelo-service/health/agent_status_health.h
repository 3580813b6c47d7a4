// A source's health as a fresh agent status snapshot shows it, and the rule
// that keeps a blocking verification outcome alive across such a refresh.
#pragma once

#include "krelo-service/health/source_health.h"
#include "protocol/agent_status_snapshot.h"
#include "protocol/source_health.h"

namespace krelo::service {

// State, grade and problem from the snapshot's status alone; the account
// binding, first-seen time and flags from the context; the cached detected
// uses (read_detected_uses_for_health, before the state lock) annotated with
// the snapshot's quota. Never fails.
protocol::SourceHealth source_health_from_agent_status(const SourceHealthContext& context,
                                                       protocol::AgentStatusSnapshot snapshot,
                                                       std::vector<protocol::DetectedUse> cached_uses);

// Carries the previous drift list when the fresh record has none, and the
// previous verification verdict (state, grade, problems, actions, last
// verified time) when it still blocks.
void preserve_blocking_verification_state(protocol::SourceHealth& fresh, const protocol::SourceHealth& previous);

}  // namespace krelo::service
