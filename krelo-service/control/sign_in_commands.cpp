// The browser sign-in commands: each takes the daemon status by the caller's
// authorisation (for the machine identity), then starts, completes or resumes
// the claim.
#include <variant>

#include "krelo-service/control/setup_commands.h"
#include "krelo-service/setup/sign_in_claim.h"

namespace krelo::service {
namespace {

// The pointer refers into the request of the context and must not outlive it; it is null when the
// request holds another command.
template <class Command>
const Command* command_of(const CommandContext& context) {
    return std::get_if<Command>(&context.request.command);
}

// Passes an error through unchanged and converts a success to its wire value, so the three
// handlers can end with the typed result of their claim call.
template <class Answer>
CommandResult answered(std::expected<Answer, LocalApiError> answer) {
    if (!answer) return std::unexpected(std::move(answer).error());
    return protocol::to_value(*answer);
}

}  // namespace

// Reads nothing from the command itself, so it has no type check; only the status can fail before
// the claim starts.
CommandResult auth_start_command(const CommandContext& context) {
    auto status = status_for(context.daemon, context.auth);
    if (!status) return std::unexpected(std::move(status).error());
    return answered(start_sign_in_claim(context.daemon, status->machine));
}

CommandResult auth_complete_command(const CommandContext& context) {
    const auto* command = command_of<protocol::command::AuthComplete>(context);
    if (command == nullptr) return std::unexpected(command_not_available("auth_complete"));
    auto status = status_for(context.daemon, context.auth);
    if (!status) return std::unexpected(std::move(status).error());
    // Looked up only after the status call has accepted the caller. Both the claim code and the
    // nonce go into the lookup, and its error ends the command before any completion is tried.
    auto claim = context.daemon.pending_auth_claim(command->claim_code, command->nonce);
    if (!claim) return std::unexpected(std::move(claim).error());
    return answered(complete_pending_auth_claim(context.daemon, status->machine, *claim));
}

// Unlike auth_complete it has no nonce to pass and looks up no pending claim itself;
// resume_auth_claim gets the claim code alone.
CommandResult auth_complete_pending_command(const CommandContext& context) {
    const auto* command = command_of<protocol::command::AuthCompletePending>(context);
    if (command == nullptr) return std::unexpected(command_not_available("auth_complete_pending"));
    auto status = status_for(context.daemon, context.auth);
    if (!status) return std::unexpected(std::move(status).error());
    return answered(resume_auth_claim(context.daemon, status->machine, command->claim_code));
}

}  // namespace krelo::service
