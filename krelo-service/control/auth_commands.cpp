#include "krelo-service/control/state_commands.h"

namespace krelo::service {

CommandResult auth_reset_command(const CommandContext& context) {
    return std::unexpected(command_not_available(protocol::command_name(context.request.command)));
}

}  // namespace krelo::service
