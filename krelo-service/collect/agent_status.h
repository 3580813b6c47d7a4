// The entry of agent status collection: one snapshot of one agent, probed
// afresh through its own tools and files. Whatever goes wrong with the agent
// becomes the snapshot's status and diagnostics. It may take seconds (each
// tool run is bounded), so callers hold no lock while it runs.
#pragma once

#include <optional>
#include <string>

#include "protocol/agent_status_snapshot.h"

namespace krelo::service {

// The two times are copied into the snapshot unchanged, never parsed. None
// when the daemon's termination began before the collection ended: its tools
// were refused or may have been killed by it, so the snapshot would describe
// the ending, not the agent, and nothing is to be recorded or sent.
std::optional<protocol::AgentStatusSnapshot> collect_agent_status(protocol::SourceKind source, std::string captured_at,
                                                   std::string expires_at);

}  // namespace krelo::service
