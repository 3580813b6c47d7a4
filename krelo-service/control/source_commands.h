// The commands that act on one observed source's installation: "detect",
// "telemetry_control" and "verify". Their bodies live in sources/; these
// handlers bind them to the command table and, for "verify", decorate the
// answer with the refreshed local health projection.
#pragma once

#include "krelo-service/control/command_table.h"

namespace krelo::service {

// detect_command.cpp
CommandResult detect_command(const CommandContext& context);
// telemetry_control_command.cpp
CommandResult telemetry_control_command(const CommandContext& context);
// verify_command.cpp
CommandResult verify_command(const CommandContext& context);

}  // namespace krelo::service
