#include <variant>

#include "krelo-service/control/state_commands.h"

namespace krelo::service {

CommandResult repair_command(const CommandContext& context) {
    const auto* repair = std::get_if<protocol::command::Repair>(&context.request.command);
    if (repair == nullptr) return std::unexpected(LocalApiError::invalid_request("not a repair request"));
    std::expected<protocol::RepairPlan, LocalApiError> plan;
    switch (context.auth.kind) {
    case LocalClientAuth::Kind::Token:
        plan = context.daemon.propose_repair(context.auth.token, repair->source, repair->dry_run);
        break;
    case LocalClientAuth::Kind::TrustedCompanion:
        plan = context.daemon.propose_repair_authorized(repair->source, repair->dry_run);
        break;
    case LocalClientAuth::Kind::Untrusted:
        return std::unexpected(LocalApiError(LocalApiErrorKind::LocalClientNotTrusted));
    }
    // The proposal comes first, so a held repair lock is what the caller learns.
    if (!plan) return std::unexpected(std::move(plan).error());
    if (repair->dry_run) return protocol::to_value(*plan);
    // Carrying the plan out belongs to source installation, which this build
    // does not have; never pretend it ran.
    return std::unexpected(
        LocalApiError::local_operation_failed("repair without --dry-run is not available in this build"));
}

}  // namespace krelo::service
