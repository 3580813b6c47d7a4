// Commands answered from the daemon state: the account binding, the relay
// state a caller reports, the personal-meter snapshot, the local sign-out,
// the repair proposal and the local diagnostics bundle.
#pragma once

#include "krelo-service/control/command_table.h"

namespace krelo::service {

CommandResult account_command(const CommandContext& context);
CommandResult relay_start_command(const CommandContext& context);
CommandResult relay_stop_command(const CommandContext& context);

// personal_meter_command.cpp
CommandResult personal_meter_command(const CommandContext& context);
// auth_commands.cpp
CommandResult auth_reset_command(const CommandContext& context);
// repair_command.cpp
CommandResult repair_command(const CommandContext& context);
// diagnostics_command.cpp
CommandResult diagnostics_collect_command(const CommandContext& context);

}  // namespace krelo::service
