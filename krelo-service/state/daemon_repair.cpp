/*
 * Hands out the daemon-wide repair lock, builds repair plans and folds a source's new config into
 * its health. The lock is the repair_in_progress flag: it is set under the state mutex but
 * outlasts it, and a RepairLease stands for holding it. Proposing a plan takes that flag and locks
 * the state in two short steps, so that a missing connection can be loaded in between. Recording a
 * config takes just the state mutex and neither checks nor clears the flag.
 */
#include <algorithm>

#include "krelo-service/state/caller_auth.h"
#include "krelo-service/state/daemon_state.h"
#include "krelo-service/state/repair_authority.h"
#include "krelo-service/state/repair_lease.h"
#include "krelo-service/health/source_descriptors.h"

namespace krelo::service {
namespace {

// The order is fixed: write the config, rotate the key, verify. The authority shapes the approval
// of the write and of the verification; the rotation's approval is the same whatever the
// authority.
std::vector<protocol::RepairAction> proposed_actions(protocol::SourceKind source,
                                                     const protocol::RepairAuthority& authority) {
    using protocol::RepairActionKind;
    using protocol::RepairApprovalSurface;
    // Sized up front so that the references taken below stay valid; growing the vector later could
    // move the elements and leave them dangling.
    std::vector<protocol::RepairAction> actions(3);

    auto& write = actions[0];
    write.action = RepairActionKind::WriteConfig;
    write.title = "Back up and repair " + source_display_name(source) + " config";
    write.detail = "Create krelo-service-owned backup metadata before writing telemetry config.";
    write.requires_approval = true;
    write.destructive = false;
    write.approval = write_config_approval(authority);
    write.backup = config_backup_metadata(source, std::nullopt, std::nullopt);

    auto& rotate = actions[1];
    rotate.action = RepairActionKind::RotateSecret;
    rotate.title = "Rotate local telemetry key";
    rotate.detail = "Request a fresh source-scoped key and write it through krelo-service.";
    rotate.requires_approval = true;
    rotate.destructive = false;
    rotate.approval = {RepairApprovalSurface::Browser, false, false,
                       "Credential rotation changes source-scoped auth material and must be approved in Krelo."};

    auto& verify = actions[2];
    verify.action = RepairActionKind::VerifyTelemetry;
    verify.title = "Verify fresh telemetry";
    verify.detail = "Run source verification after local config is written.";
    verify.requires_approval = false;
    verify.destructive = false;
    verify.approval = {RepairApprovalSurface::None, true, authority.server_backed,
                       "Verification only reads local state and publishes setup status."};
    return actions;
}

// Picks the problems that a drift-free config settles; problems with other codes stay on the
// source.
bool is_config_problem(const protocol::HealthProblem& p) {
    return p.code == protocol::StableProblemCode::ConfigMissing || p.code == protocol::StableProblemCode::ConfigDrift;
}

// Tests and sets the flag in one step under the state lock; excludes, never queues.
std::expected<void, LocalApiError> take_repair_lock(DaemonStateMutex& state) {
    auto guard = state.lock();
    if (!guard) return std::unexpected(LocalApiError::state_poisoned());
    if ((*guard)->repair_in_progress) return std::unexpected(LocalApiError(LocalApiErrorKind::RepairLocked));
    (*guard)->repair_in_progress = true;
    // The guard ends here but the flag stays set, so the caller must build a RepairLease at once
    // or later repairs get RepairLocked.
    return {};
}

}  // namespace

// The flag is daemon-wide: a repair of one source also shuts out repairs of the others, unlike the
// per-source locks.
std::expected<RepairLease, LocalApiError> LocalDaemon::acquire_repair_lock_authorized(
    protocol::SourceKind source) const {
    if (auto taken = take_repair_lock(*state_); !taken) return std::unexpected(std::move(taken).error());
    return RepairLease(*this, source);
}

// Clears the flag without asking who set it, so a call from anyone but the holder would let a
// second repair start beside a running one.
void LocalDaemon::release_repair_lock() const {
    if (auto guard = state_->lock()) (*guard)->repair_in_progress = false;
}

std::expected<protocol::RepairPlan, LocalApiError> LocalDaemon::propose_repair(std::string_view token,
                                                                               protocol::SourceKind source,
                                                                               bool dry_run) const {
    // Compared before the repair lock is touched, so a wrong token cannot make another caller's
    // repair fail with RepairLocked.
    if (!control_tokens_match(token, control_token_))
        return std::unexpected(LocalApiError(LocalApiErrorKind::Unauthorized));
    return propose_repair_authorized(source, dry_run);
}

std::expected<protocol::RepairPlan, LocalApiError> LocalDaemon::propose_repair_authorized(protocol::SourceKind source,
                                                                                          bool dry_run) const {
    // The lease outlives every state guard below, so the lock is given back
    // after the state lock on every return.
    if (auto taken = take_repair_lock(*state_); !taken) return std::unexpected(std::move(taken).error());
    RepairLease lease(*this, source);

    bool load_connection = false;
    {
        auto guard = state_->lock();
        if (!guard) return std::unexpected(LocalApiError::state_poisoned());
        const DaemonState& s = **guard;
        // Decided under the lock but acted on after it. A connected account with no connection in
        // memory gives true; other account states give false.
        load_connection = s.account.state == protocol::LocalAccountState::Connected && !s.connection;
    }
    // The stored setup-run binding may not have been needed yet; loading it
    // takes the state lock itself.
    if (load_connection)
        if (auto connection = connection_for_authorized_client(); !connection)
            return std::unexpected(std::move(connection).error());

    protocol::RepairPlan plan;
    {
        // Other threads may have changed the state between the two locks, so the plan reads it
        // afresh.
        auto guard = state_->lock();
        if (!guard) return std::unexpected(LocalApiError::state_poisoned());
        const DaemonState& s = **guard;
        plan.plan_id = protocol::repair_plan_id(source);
        plan.machine_id = s.machine.machine_id;
        plan.source = source;
        plan.dry_run = dry_run;
        plan.status = protocol::RepairPlanStatus::Proposed;
        plan.authority = repair_authority_for_state(s);
        plan.actions = proposed_actions(source, plan.authority);
        plan.created_at = s.started_at;
    }
    lease.release();
    return plan;
}

std::expected<void, LocalApiError> LocalDaemon::record_config_repair_result(protocol::SourceKind source,
                                                                            protocol::SourceConfigState config) const {
    auto guard = state_->lock();
    if (!guard) return std::unexpected(LocalApiError::state_poisoned());
    DaemonState& s = **guard;
    auto health = std::find_if(s.sources.begin(), s.sources.end(), [&](const auto& h) { return h.source == source; });
    // A source without health counts as success: nothing changes and no state file is written.
    if (health == s.sources.end()) return {};
    health->config = std::move(config);
    if (health->config.drift.empty()) {
        std::erase_if(health->problems, is_config_problem);
        std::erase_if(health->recommended_actions,
                      [](const auto& a) { return a.action == protocol::RepairActionKind::WriteConfig; });
        // With ConfigDrift as its sole problem, a NeedsRepair source has an empty list by now and
        // turns Healthy; with one unrelated problem left it stays NeedsRepair. Other states, such
        // as Verifying, are left alone.
        if (health->state == protocol::SourceState::NeedsRepair && health->problems.empty()) {
            health->state = protocol::SourceState::Healthy;
            health->grade = protocol::HealthGrade::Ok;
        }
    }
    // Runs while the state lock is still held, so the record matches the health just set, even
    // when drift remains.
    s.persist_source_state(source);
    return {};
}

}  // namespace krelo::service
