#include <variant>

#include "krelo-service/control/source_commands.h"
#include "krelo-service/sources/telemetry_control.h"

namespace krelo::service {

// No caller check here, whatever the transport: the command's own control
// token, validated by the backend, is its authorisation.
CommandResult telemetry_control_command(const CommandContext& context) {
    const auto* command = std::get_if<protocol::command::TelemetryControl>(&context.request.command);
    if (command == nullptr) return std::unexpected(LocalApiError::invalid_request("not a telemetry_control request"));
    auto result = run_telemetry_control(context.daemon, *command);
    if (!result) return std::unexpected(std::move(result).error());
    return protocol::to_value(*result);
}

}  // namespace krelo::service
