#include "krelo-service/sources/config_repair.h"

#include "krelo-service/health/source_descriptors.h"
#include "krelo-service/sources/config_backups.h"
#include "krelo-service/sources/config_state.h"
#include "krelo-service/sources/local_caller.h"
#include "krelo-service/sources/telemetry_env.h"
#include "krelo-service/state/repair_lease.h"

namespace krelo::service {
namespace {

std::expected<ConfigPatchOutcome, LocalApiError> write_config_repair(const LocalDaemon& daemon,
                                                                     protocol::SourceKind source) {
    const std::string base = local_relay_base_url_for_daemon(daemon);
    if (source == protocol::SourceKind::ClaudeCode) {
        auto machine = daemon.machine_for_trusted_client();
        if (!machine) return std::unexpected(std::move(machine).error());
        // The settings and the environment file a shell exports from both
        // name the relay: both are pointed at it.
        return patch_claude_code_relay_files(machine->machine_id, base);
    }
    if (source == protocol::SourceKind::Codex) return patch_codex_config_with_relay_base(base);
    return std::unexpected(LocalApiError::invalid_request("Pi configuration is not written by krelo-service"));
}

}  // namespace

std::expected<LockedConfigRepair, LocalApiError> repair_config_under_source_lock(const LocalDaemon& daemon,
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

    // Read under the lock the write is made under: a change another request
    // makes to the source comes wholly before this read or after the repair.
    auto state = source_config_state_for_daemon(daemon, source);
    if (!state) return std::unexpected(std::move(state).error());
    source_lock_point(SourceLockPoint::RepairPlanned, source);
    if (state->drift.empty()) {
        lease->release();
        return LockedConfigRepair{std::move(*state), std::nullopt, std::move(*source_lock)};
    }

    source_lock_point(SourceLockPoint::RepairWriting, source);
    auto outcome = write_config_repair(daemon, source);
    lease->release();
    if (!outcome) return std::unexpected(std::move(outcome).error());
    source_lock_point(SourceLockPoint::RepairReadingBack, source);
    auto read_back = source_config_state_for_daemon(daemon, source);
    if (!read_back) return std::unexpected(std::move(read_back).error());
    return LockedConfigRepair{std::move(*read_back), *outcome, std::move(*source_lock)};
}

}  // namespace krelo::service
