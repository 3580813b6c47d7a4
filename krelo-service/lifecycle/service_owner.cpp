/*
 * Works out who installed the running daemon and its LaunchAgent, and turns that into the owner
 * state reported to a client. service_owner_state gathers the facts: the running executable's path
 * is classified, then the agent under the home directory is inspected against that path.
 * service_owner_state_from does the comparing on plain values, with no system calls, so drift,
 * repair advice and the detail text all follow from its arguments.
 */
#include "krelo-service/lifecycle/service_owner.h"

#include <unistd.h>

#include "krelo-core/lifecycle.h"
#include "krelo-core/local_service.h"
#include "krelo-core/platform/peer_credentials.h"
#include "krelo-service/lifecycle/macos_service.h"

namespace krelo::service {

using protocol::InstallOwner;

std::string_view install_owner_label(InstallOwner owner) {
    switch (owner) {
    case InstallOwner::Homebrew: return "Homebrew";
    case InstallOwner::HostedInstaller: return "hosted-installer";
    case InstallOwner::AppBundle: return "app-bundled";
    case InstallOwner::Dev: return "dev";
    case InstallOwner::Unknown: break;
    }
    return "unknown-owner";
}

// Advice in words for some owners and a shell command for Homebrew, so callers must show it rather
// than run it. An unknown owner has none.
std::optional<std::string> install_owner_repair_command(InstallOwner owner) {
    switch (owner) {
    case InstallOwner::Homebrew: return "brew services restart krelo";
    case InstallOwner::HostedInstaller: return "rerun the Krelo installer";
    case InstallOwner::AppBundle: return "quit and relaunch the Krelo app";
    case InstallOwner::Dev: return "run the explicit dev repair command";
    case InstallOwner::Unknown: break;
    }
    return std::nullopt;
}

protocol::ServiceOwnerState service_owner_state_from(InstallOwner daemon_owner, InstallOwner client_owner,
                                                     const LaunchAgentFacts& facts) {
    // An unknown owner is missing evidence, not a mismatch, so it never counts as drift here, on
    // either side of the comparison.
    auto differs = [&](InstallOwner o) { return o != InstallOwner::Unknown && o != client_owner; };
    bool compared = client_owner != InstallOwner::Unknown &&
                    (differs(daemon_owner) || differs(facts.plist_owner) || differs(facts.loaded_owner));
    protocol::ServiceOwnerState s;
    s.daemon_owner = daemon_owner;
    s.plist_owner = facts.plist_owner;
    s.loaded_owner = facts.loaded_owner;
    s.client_owner = client_owner;
    s.owner_drift = facts.drift || compared;
    s.plist_exists = facts.plist_exists;
    s.launchd_loaded = facts.launchd_loaded;
    // The loaded agent is the strongest evidence, then the plist, the daemon and last the client.
    // With loaded unknown, plist Dev and a Homebrew client, the advice is the dev one.
    InstallOwner repair = facts.loaded_owner != InstallOwner::Unknown  ? facts.loaded_owner
                          : facts.plist_owner != InstallOwner::Unknown ? facts.plist_owner
                          : daemon_owner != InstallOwner::Unknown      ? daemon_owner
                                                                       : client_owner;
    s.repair_command = install_owner_repair_command(repair);
    s.detail = s.owner_drift ? "LaunchAgent owner drift detected between " +
                                   std::string(install_owner_label(client_owner)) + " client and " +
                                   std::string(install_owner_label(daemon_owner)) + " daemon."
                             : "LaunchAgent owner is " + std::string(install_owner_label(daemon_owner)) + ".";
    return s;
}

std::optional<std::filesystem::path> running_executable() {
    auto exe = platform::peer_executable(::getpid());
    if (!exe) return std::nullopt;
    return std::move(*exe);
}

protocol::ServiceOwnerState service_owner_state(InstallOwner client_owner) {
    const auto exe = running_executable();
    const InstallOwner daemon_owner = exe ? core::install_owner_for_path(*exe) : InstallOwner::Unknown;
    LaunchAgentFacts facts;
    if (auto home = core::local_lifecycle_home_dir()) {
        const LaunchAgentOwnerState s = inspect_installed_launch_agent(*home, exe);
        // Filled by position: the three flags share a type, so swapping two would still compile.
        facts = {s.plist_exists, s.launchd_loaded, s.owner_drift, s.plist_owner, s.loaded_owner};
    }
    return service_owner_state_from(daemon_owner, client_owner, facts);
}

}  // namespace krelo::service
