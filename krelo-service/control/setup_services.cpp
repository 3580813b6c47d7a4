// The one place where setup is bound to the folders beside it: source
// installation and verification run the setup actions, the agents'
// configuration readers tell the local scan which relay port each agent
// names, and agent status collection fills the scan's agent status.
#include "krelo-service/collect/agent_status.h"
#include "krelo-service/control/setup_commands.h"
#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/sources/install_source_action.h"
#include "krelo-service/sources/verify_source_action.h"

namespace krelo::service {

const SetupServices& setup_services() {
    static const SetupServices services{
        LocalScanProbes{codex_config_relay_port, claude_code_settings_relay_port, collect_agent_status},
        SetupSourceActions{
            [](const LocalDaemon& daemon, const std::string& base_url, SetupRunCredentials& credentials,
               const SetupRunActionApiResponse& action, const protocol::MachineIdentity& machine) {
                return run_install_source_action(daemon, base_url, credentials, action, machine);
            },
            [](const LocalDaemon& daemon, const std::string& base_url, SetupRunCredentials& credentials,
               const SetupRunActionApiResponse& action, protocol::SourceKind source) {
                return run_verify_source_action(daemon, base_url, credentials, action, source);
            }},
    };
    return services;
}

}  // namespace krelo::service
