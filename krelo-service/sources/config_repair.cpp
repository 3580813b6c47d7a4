#include "krelo-service/sources/config_repair.h"

#include "krelo-service/health/source_descriptors.h"
#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/config_backups.h"
#include "krelo-service/sources/config_state.h"
#include "krelo-service/sources/local_caller.h"
#include "krelo-service/state/repair_lease.h"

namespace krelo::service {

std::expected<ConfigPatchOutcome, LocalApiError> execute_write_config_repair(const LocalDaemon& daemon,
                                                                              const LocalClientAuth& auth,
                                                                              protocol::SourceKind source) {
    if (source_patch_disabled(source))
        return std::unexpected(LocalApiError::invalid_request(source_display_name(source) +
                                                              " telemetry config patching is disabled by environment"));
    if (auto allowed = authorize_local_caller(daemon, auth); !allowed) return std::unexpected(std::move(allowed).error());
    auto lease = daemon.acquire_repair_lock_authorized(source);
    if (!lease) return std::unexpected(std::move(lease).error());

    const std::string base = local_relay_base_url_for_daemon(daemon);
    std::expected<ConfigPatchOutcome, LocalApiError> outcome;
    if (source == protocol::SourceKind::ClaudeCode) {
        auto machine = daemon.machine_for_trusted_client();
        if (!machine) return std::unexpected(std::move(machine).error());
        outcome = patch_claude_code_settings_with_relay_base(machine->machine_id, base);
    } else if (source == protocol::SourceKind::Codex) {
        outcome = patch_codex_config_with_relay_base(base);
    } else {
        outcome = std::unexpected(LocalApiError::invalid_request("Pi configuration is not written by krelo-service"));
    }
    lease->release();
    return outcome;
}

}  // namespace krelo::service
