/*
 * Answers a detect request by running the detection for its source and returning the result as
 * JSON.
 */
#include <variant>

#include "krelo-service/control/source_commands.h"
#include "krelo-service/sources/detection.h"

namespace krelo::service {

CommandResult detect_command(const CommandContext& context) {
    const auto* detect = std::get_if<protocol::command::Detect>(&context.request.command);
    if (detect == nullptr) return std::unexpected(LocalApiError::invalid_request("not a detect request"));
    auto detection = detect_agent_installation(detect->source);
    // A detection without a result is reported as the service ending, not as an agent that wasn't
    // found.
    if (!detection) return std::unexpected(LocalApiError::service_ending());
    return protocol::to_value(*detection);
}

}  // namespace krelo::service
