// Who owns the running daemon and its LaunchAgent, as the status reports it.
#pragma once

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

}  // namespace krelo::service
