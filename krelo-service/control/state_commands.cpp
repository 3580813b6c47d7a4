/*
 * Answers the account binding and records a requested relay state, choosing the daemon call by
 * whether the caller came with a token. Relay commands write first and then read the status back,
 * so their answer is the relay record the daemon reports after the write.
 */
#include "krelo-service/control/state_commands.h"

namespace krelo::service {
namespace {

// "relay_start" and "relay_stop" only record what the caller asked for; the
// relay itself reports its real state later.
CommandResult set_relay_and_answer(const CommandContext& context, protocol::RelayRuntimeState state) {
    // Only the state is filled in; the other fields go to the daemon with their defaults.
    protocol::RelayState relay;
    relay.state = state;
    const bool token = context.auth.kind == LocalClientAuth::Kind::Token;
    auto set = token ? context.daemon.set_relay_state(context.auth.token, std::move(relay))
                     : context.daemon.set_relay_state_authorized(std::move(relay));
    if (!set) return std::unexpected(std::move(set).error());
    // An error from here on doesn't undo the state set above.
    auto status = status_for(context.daemon, context.auth);
    if (!status) return std::unexpected(std::move(status).error());
    return protocol::to_value(status->relay);
}

}  // namespace

// A token caller's account is taken out of the full status, while other callers go through the
// account call for trusted clients; both paths answer with the account alone.
CommandResult account_command(const CommandContext& context) {
    if (context.auth.kind == LocalClientAuth::Kind::Token) {
        auto status = context.daemon.status(context.auth.token);
        if (!status) return std::unexpected(std::move(status).error());
        return protocol::to_value(status->account);
    }
    auto account = context.daemon.account_for_trusted_client();
    if (!account) return std::unexpected(std::move(account).error());
    return protocol::to_value(*account);
}

CommandResult relay_start_command(const CommandContext& context) {
    return set_relay_and_answer(context, protocol::RelayRuntimeState::Starting);
}

CommandResult relay_stop_command(const CommandContext& context) {
    return set_relay_and_answer(context, protocol::RelayRuntimeState::Stopping);
}

}  // namespace krelo::service
