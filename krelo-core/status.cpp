/*
 * Assembles the status a daemon can report before any update check has run. The caller supplies
 * the machine identity and the timestamp; the rest comes from defaults and built-in constants,
 * with the release getters feeding the update section.
 */
#include "krelo-core/status.h"

namespace krelo::core {

std::string compiled_release_version() { return "0.1.42"; }
protocol::ReleaseChannel compiled_release_channel() { return protocol::ReleaseChannel::Stable; }
std::string compiled_build_id() { return KRELO_BUILD_ID; }

protocol::DaemonStatus empty_status(protocol::MachineIdentity machine, std::string generated_at) {
    protocol::DaemonStatus s;
    s.protocol_version = 15;
    s.daemon_version = "0.1.0";
    s.machine = std::move(machine);
    s.account = protocol::LocalAccountBinding{};
    s.daemon = protocol::DaemonRuntimeState::Running;
    s.service_owner = protocol::ServiceOwnerState{};
    s.relay = protocol::RelayState{};
    s.update = protocol::UpdateState{};
    // These assignments must follow the reset of the whole update member above, which would
    // otherwise wipe them.
    s.update.current_version = compiled_release_version();
    s.update.channel = compiled_release_channel();
    s.update.status = protocol::UpdateStatus::Unknown;
    s.update.gate = protocol::UpdateGate::Unknown;
    s.update.install_owner = protocol::InstallOwner::Unknown;
    s.update.reason = "update check has not run";
    s.update.build_id = compiled_build_id();
    s.generated_at = std::move(generated_at);
    return s;
}

}  // namespace krelo::core
