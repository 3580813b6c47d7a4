// Who owns the running daemon and its LaunchAgent, as the status reports it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/daemon_status.h"

namespace krelo::service {

std::string_view install_owner_label(protocol::InstallOwner owner);
std::optional<std::string> install_owner_repair_command(protocol::InstallOwner owner);

// What the LaunchAgent inspection found; all false and unknown when the home
// directory is unknown or there is no service manager to ask.
struct LaunchAgentFacts {
    bool plist_exists = false;
    bool launchd_loaded = false;
    bool drift = false;
    protocol::InstallOwner plist_owner = protocol::InstallOwner::Unknown;
    protocol::InstallOwner loaded_owner = protocol::InstallOwner::Unknown;
};

protocol::ServiceOwnerState service_owner_state_from(protocol::InstallOwner daemon_owner,
                                                     protocol::InstallOwner client_owner,
                                                     const LaunchAgentFacts& facts);

// The path of the running daemon executable, when the platform tells it.
std::optional<std::filesystem::path> running_executable();
// The service owner as "status" reports it: the running executable's owner,
// the LaunchAgent inspected under HOME (all false and unknown without a
// usable HOME), and the client's reported owner.
protocol::ServiceOwnerState service_owner_state(protocol::InstallOwner client_owner);

}  // namespace krelo::service
