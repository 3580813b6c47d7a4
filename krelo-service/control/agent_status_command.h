// The agent status refresh as the control commands run it: the caller
// checked, the snapshots stamped with the current time and a 15-minute
// lifetime, folded into the source health and answered.
#pragma once

#include <optional>
#include <vector>

#include "krelo-service/control/command_table.h"
#include "protocol/agent_status_snapshot.h"

namespace krelo::service {

std::expected<std::vector<protocol::AgentStatusSnapshot>, LocalApiError> refresh_agent_status_for(
    const LocalDaemon& daemon, const LocalClientAuth& auth, std::optional<protocol::SourceKind> source);

// "agent_status_refresh": the snapshots of the named source, else of all three.
CommandResult agent_status_refresh_command(const CommandContext& context);

}  // namespace krelo::service
