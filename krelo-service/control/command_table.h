// Every control command as one descriptor: its wire name, the caller check it
// demands, and its handler. The dispatch reads the table; adding a command
// touches one entry.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "krelo-service/state/caller_auth.h"
#include "krelo-service/state/local_api_error.h"
#include "krelo-service/state/daemon_state.h"
#include "protocol/control_request.h"
#include "protocol/json/value.h"

namespace krelo::service {

enum class CommandAuthorisation {
    Guard,            // require_authorized_local_client first
    ByAuthorisation,  // token-checked or already-authorised form by the caller's kind
    Inside,           // the operation applies the three-way rule itself
    None,             // the caller is not checked
};

using CommandResult = std::expected<protocol::json::Value, LocalApiError>;

struct CommandContext {
    const LocalDaemon& daemon;
    const LocalClientAuth& auth;
    const protocol::LocalControlRequest& request;
    std::string_view client_install_owner;  // "unknown" when the request gave none
};

struct CommandDescriptor {
    std::string_view wire_name;
    CommandAuthorisation authorisation;
    // Empty while the command's subsystem is not part of this build.
    CommandResult (*handler)(const CommandContext&) = nullptr;
};

// The 28 commands, in their wire order.
std::span<const CommandDescriptor> command_table();
const CommandDescriptor* find_command(std::string_view wire_name);
// The answer of a command (or a form of one) whose subsystem is not part of
// this build: an error, never a pretended success.
LocalApiError command_not_available(std::string_view wire_name);
// "`status`, `auth_status`, …" for the unknown-variant message.
std::string command_wire_list();

// The caller check of the by-authorisation and inside forms: a token must
// match the daemon's, a trusted companion passes, anyone else is refused.
std::expected<void, LocalApiError> check_caller(const LocalDaemon& daemon, const LocalClientAuth& auth);
// The guard of commands that need an authorised caller; a poisoned state
// fails it even for a matching token.
std::expected<void, LocalApiError> require_authorized_local_client(const LocalDaemon& daemon,
                                                                   const LocalClientAuth& auth);

// The daemon status by the caller's authorisation: a presented token must
// match, a trusted companion passes, anyone else is refused.
std::expected<protocol::DaemonStatus, LocalApiError> status_for(const LocalDaemon& daemon,
                                                                const LocalClientAuth& auth);

// Runs one command: the caller check of its descriptor, then its handler.
CommandResult handle_command(const CommandContext& context);

}  // namespace krelo::service
