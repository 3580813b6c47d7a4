#include "krelo-service/sources/config_repair.h"

#include "krelo-service/health/source_descriptors.h"
#include "krelo-service/sources/config_backups.h"
#include "krelo-service/sources/config_state.h"
#include "krelo-service/sources/local_caller.h"
#include "krelo-service/sources/telemetry_env.h"
#include "krelo-service/state/repair_lease.h"

namespace krelo::service {

std::expected<HeldConfigRepair, LocalApiError> execute_write_config_repair_held(const LocalDaemon& daemon,
                                                                                const LocalClientAuth& auth,
                                                                                protocol::SourceKind source) {
    if (source_patch_disabled(source))
        return std::unexpected(LocalApiError::invalid_request(source_display_name(source) +
                                                              " telemetry config patching is disabled by environment"));
    if (auto allowed = authorize_local_caller(daemon, auth); !allowed) return std::unexpected(std::move(allowed).error());
    auto lease = daemon.acquire_repair_lock_authorized(source);
    if (!lease) return std::unexpected(std::move(lease).error());
    // Taken second: the repair lock is only ever tried, so whoever holds the
    // source's lock never waits for ours.
    auto source_lock = daemon.acquire_source_lock(source);
    if (!source_lock) return std::unexpected(std::move(source_lock).error());
    source_lock_point(SourceLockPoint::RepairWriting, source);

    const std::string base = local_relay_base_url_for_daemon(daemon);
    std::expected<ConfigPatchOutcome, LocalApiError> outcome;
    if (source == protocol::SourceKind::ClaudeCode) {
        auto machine = daemon.machine_for_trusted_client();
        if (!machine) return std::unexpected(std::move(machine).error());
        // The settings and the environment file a shell exports from both
        // name the relay: both are pointed at it.
        outcome = patch_claude_code_relay_files(machine->machine_id, base);
    } else if (source == protocol::SourceKind::Codex) {
        outcome = patch_codex_config_with_relay_base(base);
    } else {
        outcome = std::unexpected(LocalApiError::invalid_request("Pi configuration is not written by krelo-service"));
    }
    lease->release();
    if (!outcome) return std::unexpected(std::move(outcome).error());
    return HeldConfigRepair{*outcome, std::move(*source_lock)};
}

std::expected<ConfigPatchOutcome, LocalApiError> execute_write_config_repair(const LocalDaemon& daemon,
                                                                              const LocalClientAuth& auth,
                                                                              protocol::SourceKind source) {
    auto written = execute_write_config_repair_held(daemon, auth, source);
    if (!written) return std::unexpected(std::move(written).error());
    return written->outcome;
}

}  // namespace krelo::service
