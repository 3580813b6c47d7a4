// The control commands that check for updates and take the local platform
// away again: "update_check", "uninstall_plan"/"uninstall" and
// "uninstall_execute". The dispatch table has already checked the caller.
#pragma once

#include <filesystem>

#include "krelo-service/control/command_table.h"
#include "protocol/diagnostics.h"

namespace krelo::service {

CommandResult update_check_command(const CommandContext& context);
CommandResult uninstall_plan_command(const CommandContext& context);
CommandResult uninstall_execute_command(const CommandContext& context);

// The prefix of the absolute application paths the uninstall removes:
// empty in the programs, a temporary directory in tests.
void set_uninstall_root(std::filesystem::path root);

// Removes every telemetry key of the production store and records the
// outcome in `result`; a failed sweep marks the uninstall incomplete.
void sweep_telemetry_keys_for_uninstall(protocol::UninstallExecutionResult& result);

}  // namespace krelo::service
