#include "protocol/health_projection.h"

namespace krelo::protocol {

std::string local_control_protocol_text() {
    return "local_control.v" + std::to_string(LOCAL_CONTROL_PROTOCOL_VERSION);
}

std::string_view service_executable_path_class(InstallOwner owner) {
    switch (owner) {
    case InstallOwner::Homebrew: return "homebrew";
    case InstallOwner::HostedInstaller: return "hosted_installer";
    case InstallOwner::AppBundle: return "app_bundle_helper";
    case InstallOwner::Dev: return "dev";
    case InstallOwner::Unknown: break;
    }
    return "unknown";
}

}  // namespace krelo::protocol
