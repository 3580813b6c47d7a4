// The commands that go through the backend for a setup run: the browser
// sign-in, the setup conversation, the agent read queries; and the binding
// of setup to the subsystems that sit beside it.
#pragma once

#include "krelo-service/control/command_table.h"
#include "krelo-service/setup/setup_run.h"

namespace krelo::service {

// sign_in_commands.cpp
CommandResult auth_start_command(const CommandContext& context);
CommandResult auth_complete_command(const CommandContext& context);
CommandResult auth_complete_pending_command(const CommandContext& context);

// setup_commands.cpp
CommandResult setup_command(const CommandContext& context);
CommandResult setup_answer_command(const CommandContext& context);
CommandResult setup_action_command(const CommandContext& context);
CommandResult agent_read_command(const CommandContext& context);

// setup_services.cpp: what setup runs of source installation, the agents'
// configuration readers and status collection in this build.
const SetupServices& setup_services();

}  // namespace krelo::service
