// The setup conversation and the agent read queries: the caller check of
// the table, the status where a command needs the machine identity, then the
// setup client.
#include <variant>

#include "krelo-service/control/setup_commands.h"
#include "krelo-service/setup/agent_read_queries.h"
#include "krelo-service/setup/setup_answers.h"

namespace krelo::service {

// Checks the command's type before taking the status, so a mismatched request ends without a
// status read. The status is needed here only for the machine identity.
CommandResult setup_command(const CommandContext& context) {
    const auto* command = std::get_if<protocol::command::Setup>(&context.request.command);
    if (command == nullptr) return std::unexpected(command_not_available("setup"));
    auto status = status_for(context.daemon, context.auth);
    if (!status) return std::unexpected(std::move(status).error());
    return setup_run(context.daemon, status->machine, *command, setup_services());
}

// Needs no machine identity, so it takes no status and goes straight from the type check to the
// setup client.
CommandResult setup_answer_command(const CommandContext& context) {
    const auto* command = std::get_if<protocol::command::SetupAnswer>(&context.request.command);
    if (command == nullptr) return std::unexpected(command_not_available("setup_answer"));
    return run_setup_answer(context.daemon, *command);
}

// Follows the same order as setup_command, but hands on only the source actions of the setup
// services; the local scan probes aren't passed.
CommandResult setup_action_command(const CommandContext& context) {
    const auto* command = std::get_if<protocol::command::SetupAction>(&context.request.command);
    if (command == nullptr) return std::unexpected(command_not_available("setup_action"));
    auto status = status_for(context.daemon, context.auth);
    if (!status) return std::unexpected(std::move(status).error());
    return run_setup_action(context.daemon, status->machine, *command, setup_services().actions);
}

// Passes the command on without picking an alternative, so telling the read queries apart is left
// to agent_read_query.
CommandResult agent_read_command(const CommandContext& context) {
    return agent_read_query(context.daemon, context.request.command);
}

}  // namespace krelo::service
