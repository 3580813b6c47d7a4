/*
 * Maps a request's wire name to a handler and runs it once the caller check named in its table row
 * has passed. handle_command drives this: find_command looks up the row, check_caller or
 * require_authorized_local_client judges the caller, and the handler gets the same context. The
 * table is constant, so the pointers and the span given out stay valid for the whole run of the
 * program. Handlers can call status_for when they need the daemon status under the caller's own
 * authorisation.
 */
#include "krelo-service/control/command_table.h"

#include <array>

#include "krelo-service/control/agent_status_command.h"
#include "krelo-service/control/lifecycle_commands.h"
#include "krelo-service/control/source_commands.h"
#include "krelo-service/control/setup_commands.h"
#include "krelo-service/control/state_commands.h"
#include "krelo-service/control/status_command.h"
#include "krelo-service/sources/local_caller.h"

namespace krelo::service {
namespace {

using Auth = CommandAuthorisation;

// The size is part of the type: a 29th row won't compile until the number is raised, and a removed
// row would leave an empty descriptor at the end. Some rows share a handler: the five agent reads
// have one, and "uninstall" runs the same one as "uninstall_plan".
constexpr std::array<CommandDescriptor, 28> kCommands{{
    {"status", Auth::ByAuthorisation, answer_status},
    {"auth_status", Auth::ByAuthorisation, answer_auth_status},
    {"agent_status_refresh", Auth::Inside, agent_status_refresh_command},
    {"personal_meter_local_snapshot", Auth::ByAuthorisation, personal_meter_command},
    {"agent_context", Auth::Inside, agent_read_command},
    {"agent_costs", Auth::Inside, agent_read_command},
    {"agent_sessions", Auth::Inside, agent_read_command},
    {"agent_recommendations", Auth::Inside, agent_read_command},
    {"agent_provider_impact", Auth::Inside, agent_read_command},
    {"auth_start", Auth::ByAuthorisation, auth_start_command},
    {"auth_complete", Auth::ByAuthorisation, auth_complete_command},
    {"auth_complete_pending", Auth::ByAuthorisation, auth_complete_pending_command},
    {"auth_reset", Auth::Guard, auth_reset_command},
    {"account", Auth::ByAuthorisation, account_command},
    {"detect", Auth::Guard, detect_command},
    {"setup", Auth::Inside, setup_command},
    {"setup_answer", Auth::Guard, setup_answer_command},
    {"setup_action", Auth::Guard, setup_action_command},
    {"telemetry_control", Auth::None, telemetry_control_command},
    {"repair", Auth::ByAuthorisation, repair_command},
    {"verify", Auth::Guard, verify_command},
    {"relay_start", Auth::ByAuthorisation, relay_start_command},
    {"relay_stop", Auth::ByAuthorisation, relay_stop_command},
    {"diagnostics_collect", Auth::ByAuthorisation, diagnostics_collect_command},
    {"update_check", Auth::None, update_check_command},
    {"uninstall_plan", Auth::Guard, uninstall_plan_command},
    {"uninstall_execute", Auth::Guard, uninstall_execute_command},
    {"uninstall", Auth::Guard, uninstall_plan_command},
}};

std::expected<void, LocalApiError> state_usable(const LocalDaemon& daemon) {
    // The result of lock() is dropped with the condition, so this tells the state at that moment
    // and promises nothing for the handler's later use.
    if (!daemon.state().lock()) return std::unexpected(LocalApiError::state_poisoned());
    return {};
}

}  // namespace

std::span<const CommandDescriptor> command_table() { return kCommands; }

LocalApiError command_not_available(std::string_view wire_name) {
    return LocalApiError::local_operation_failed("command `" + std::string(wire_name) +
                                                 "` is not available in this build");
}

const CommandDescriptor* find_command(std::string_view wire_name) {
    // The comparison is exact, case included, and the first match wins, so a repeated name would
    // hide the later row.
    for (const auto& c : kCommands)
        if (c.wire_name == wire_name) return &c;
    return nullptr;
}

std::string command_wire_list() {
    std::string out;
    for (const auto& c : kCommands) {
        if (!out.empty()) out += ", ";
        out += "`" + std::string(c.wire_name) + "`";
    }
    return out;
}

std::expected<void, LocalApiError> check_caller(const LocalDaemon& daemon, const LocalClientAuth& auth) {
    return authorize_local_caller(daemon, auth);
}

std::expected<void, LocalApiError> require_authorized_local_client(const LocalDaemon& daemon,
                                                                   const LocalClientAuth& auth) {
    // The caller is judged before the state, so a refused caller gets the refusal and not the news
    // that the state is poisoned.
    auto checked = check_caller(daemon, auth);
    if (!checked) return checked;
    return state_usable(daemon);
}

std::expected<protocol::DaemonStatus, LocalApiError> status_for(const LocalDaemon& daemon,
                                                                const LocalClientAuth& auth) {
    switch (auth.kind) {
    // The presented token goes to the daemon with the call; the form for a trusted companion takes
    // none, so it must not be reached by any other kind.
    case LocalClientAuth::Kind::Token: return daemon.status(auth.token);
    case LocalClientAuth::Kind::TrustedCompanion: return daemon.status_for_authorized_client();
    case LocalClientAuth::Kind::Untrusted: break;
    }
    return std::unexpected(LocalApiError(LocalApiErrorKind::LocalClientNotTrusted));
}

CommandResult handle_command(const CommandContext& context) {
    std::string_view name = protocol::command_name(context.request.command);
    const CommandDescriptor* command = find_command(name);
    // An unknown name is answered before any caller check, since the check to apply is read from
    // the row.
    if (command == nullptr)
        return std::unexpected(LocalApiError::invalid_request("unknown command " + std::string(name)));
    switch (command->authorisation) {
    case Auth::Guard:
        if (auto ok = require_authorized_local_client(context.daemon, context.auth); !ok)
            return std::unexpected(std::move(ok).error());
        break;
    case Auth::ByAuthorisation:
    // Both kinds get the same check here; the difference lies in what the handler does next.
    // agent_status_refresh, for one, checks again inside refresh_agent_status_for, which can also
    // be called without this dispatch.
    case Auth::Inside:
        if (auto ok = check_caller(context.daemon, context.auth); !ok) return std::unexpected(std::move(ok).error());
        break;
    case Auth::None: break;
    }
    // Tested after the authorisation, so a refused caller sees the refusal even for a command
    // without a handler.
    if (command->handler == nullptr) return std::unexpected(command_not_available(command->wire_name));
    return command->handler(context);
}

}  // namespace krelo::service
