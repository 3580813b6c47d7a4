/*
 * Proposes a repair of one source's telemetry configuration and, unless the caller asked for a dry
 * run, carries it out. The proposal comes from the daemon by the caller's kind; the plan then goes
 * by value through carry_out, which rewrites its status, message and actions to tell what
 * happened. A blocked or still drifting source is therefore an ordinary answer with that status,
 * while an error stands for a call that failed. A result is recorded with the daemon only when the
 * read-back shows no drift.
 */
#include <optional>
#include <variant>

#include "krelo-service/control/state_commands.h"
#include "krelo-service/health/source_descriptors.h"
#include "krelo-service/sources/config_backups.h"
#include "krelo-service/sources/config_repair.h"

namespace krelo::service {
namespace {

using protocol::RepairAction;
using protocol::RepairActionKind;
using protocol::RepairPlan;
using protocol::RepairPlanStatus;

// Pi's configuration is not the daemon's to write: its repair is a manual
// re-sign-in that the plan only guides.
void make_pi_plan(RepairPlan& plan) {
    plan.status = RepairPlanStatus::Proposed;
    plan.authority.message = {"pi_provider_reauth_required",
                              "Pi reported an expired provider sign-in. Re-sign in to the failing provider in Pi, "
                              "then re-run Verify."};
    const protocol::RepairActionApproval approval{
        protocol::RepairApprovalSurface::None, true, false,
        "Re-authenticating a provider in Pi is a manual local action; Krelo only guides it."};
    // Replaces whatever actions the proposal held. The sign-in stands first because the
    // verification checks its effect.
    plan.actions = {
        RepairAction{RepairActionKind::ReauthProvider, "Re-sign in to the Pi provider",
                     "Run `pi` and re-authenticate the failing provider (e.g. openai-codex), then retry Verify. "
                     "Krelo can't re-mint the provider's rotating OAuth token for you.",
                     false, false, approval, std::nullopt},
        RepairAction{RepairActionKind::VerifyTelemetry, "Re-run Pi verification",
                     "After re-signing in, run Verify again to confirm Pi telemetry is flowing.", false, false,
                     approval, std::nullopt},
    };
}

void set_first_detail(RepairPlan& plan, std::string detail) {
    // A plan left without actions has nowhere to put the text, and front() on an empty container
    // is undefined.
    if (!plan.actions.empty()) plan.actions.front().detail = std::move(detail);
}

// Carries out the configuration part of a proposed plan.
std::expected<RepairPlan, LocalApiError> carry_out(const CommandContext& context, RepairPlan plan) {
    const protocol::SourceKind source = plan.source;
    if (source == protocol::SourceKind::Pi) {
        make_pi_plan(plan);
        return plan;
    }
    // With only WriteConfig actions left, the first action, whose detail is set below, is the one
    // being reported on.
    std::erase_if(plan.actions, [](const RepairAction& a) { return a.action != RepairActionKind::WriteConfig; });
    // Checked before the lock is taken, so a source with patching disabled never reaches the
    // repair itself.
    if (source_patch_disabled(source)) {
        plan.status = RepairPlanStatus::Blocked;
        plan.authority.message = patch_disabled_message(source);
        plan.actions.clear();
        return plan;
    }
    // The source's lock is kept from the read the repair plans from through
    // the write, the read-back and the recording, so that all of them are of
    // one state of the files.
    auto repaired = repair_config_under_source_lock(context.daemon, context.auth, source);
    if (!repaired) return std::unexpected(std::move(repaired).error());
    // An absent written counts as unchanged, like a write that changed nothing; both lead to the
    // "already matched" wording.
    const bool changed = repaired->written && repaired->written->changed;
    const std::string name = source_display_name(source);
    // Drift that outlives the repair returns before the recording below, so the daemon isn't
    // handed this state as a repair result.
    if (!repaired->state.drift.empty()) {
        plan.status = RepairPlanStatus::Failed;
        set_first_detail(plan, name + " telemetry config still has drift after repair.");
        return plan;
    }
    // Success is set only once the daemon has taken the result; a failed recording is answered as
    // an error instead of a plan.
    if (auto recorded = context.daemon.record_config_repair_result(source, std::move(repaired->state)); !recorded)
        return std::unexpected(std::move(recorded).error());
    plan.status = RepairPlanStatus::Succeeded;
    set_first_detail(plan, changed ? name + " telemetry config was repaired through krelo-service."
                                   : name + " telemetry config already matched the active local relay.");
    return plan;
}

}  // namespace

CommandResult repair_command(const CommandContext& context) {
    const auto* repair = std::get_if<protocol::command::Repair>(&context.request.command);
    if (repair == nullptr) return std::unexpected(LocalApiError::invalid_request("not a repair request"));
    std::expected<RepairPlan, LocalApiError> plan;
    switch (context.auth.kind) {
    case LocalClientAuth::Kind::Token:
        plan = context.daemon.propose_repair(context.auth.token, repair->source, repair->dry_run);
        break;
    case LocalClientAuth::Kind::TrustedCompanion:
        plan = context.daemon.propose_repair_authorized(repair->source, repair->dry_run);
        break;
    case LocalClientAuth::Kind::Untrusted:
        return std::unexpected(LocalApiError(LocalApiErrorKind::LocalClientNotTrusted));
    }
    // The proposal comes first, so a held repair lock is what the caller learns.
    if (!plan) return std::unexpected(std::move(plan).error());
    // A dry run ends with the proposal as the daemon made it, so for Pi it lacks the guidance that
    // make_pi_plan adds.
    if (repair->dry_run) return protocol::to_value(*plan);
    auto done = carry_out(context, std::move(*plan));
    if (!done) return std::unexpected(std::move(done).error());
    return protocol::to_value(*done);
}

}  // namespace krelo::service
