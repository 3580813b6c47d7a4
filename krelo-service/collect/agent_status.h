// The entry of agent status collection: one snapshot of one agent, probed
// afresh through its own tools and files. It never fails: whatever goes
// wrong becomes the snapshot's status and diagnostics. It may take seconds
// (each tool run is bounded), so callers hold no lock while it runs.
#pragma once

#include <string>

#include "protocol/agent_status_snapshot.h"

namespace krelo::service {

// The two times are copied into the snapshot unchanged, never parsed.
protocol::AgentStatusSnapshot collect_agent_status(protocol::SourceKind source, std::string captured_at,
                                                   std::string expires_at);

}  // namespace krelo::service
