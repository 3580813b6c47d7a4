// The "status" and "auth_status" answers: the daemon status as a value tree
// with the owner facts of this request and a fresh projection.
#pragma once

#include "krelo-service/control/command_table.h"
#include "krelo-service/lifecycle/service_owner.h"

namespace krelo::service {

// "status" adjusts the state's status for this daemon and its client;
// "auth_status" answers it as the state built it.
CommandResult answer_status(const CommandContext& context);
CommandResult answer_auth_status(const CommandContext& context);

// The owner facts of this daemon and its client, then a fresh projection:
// what "status" and "verify" add to the state's status.
void complete_status(protocol::DaemonStatus& status, std::string_view client_install_owner);

// Sets "icon_url" in the answer's "machine" object from machine_icon.json
// when that file names the same machine; anything else leaves it unchanged.
void inject_machine_icon(protocol::json::Value& answer, const std::filesystem::path& support_dir);

}  // namespace krelo::service
