/*
 * Turns the outcome of checking a source into stored daemon state: a health record for the source,
 * an event in the local health history and an entry in the command ledger. A full verification
 * writes all three under one hold of the state lock, while a config check that finds drift only
 * refreshes the config-derived fields of a record that already exists. Both use the same
 * classification, so equal drift is shown equally on either path. Upload outcomes go into the same
 * history, and event numbers are drawn from history and ledger together, so the two are read and
 * appended under that lock.
 */
#include <algorithm>

#include "krelo-service/state/daemon_state.h"
#include "krelo-service/health/local_health.h"
#include "krelo-service/state/repair_authority.h"
#include "krelo-service/health/source_descriptors.h"
#include "krelo-service/health/source_health.h"

namespace krelo::service {
namespace {

namespace p = protocol;
using p::SourceVerificationStatus;

// The defaults are the answer for a healthy source, so a row of classify with nothing to report
// can leave them untouched.
struct Classification {
    p::SourceState state = p::SourceState::Healthy;
    p::HealthGrade grade = p::HealthGrade::Ok;
    std::vector<p::HealthProblem> problems;
    std::vector<p::RepairAction> actions;
};

// A suffix match: "config_file" and "telemetry.config_file" both count, "config_file_mode" does
// not.
bool names_config_file(const p::ConfigDrift& d) { return std::string_view(d.key).ends_with("config_file"); }

// The approval follows from the authority passed in, so the same drift may be approved in the
// terminal or only in the browser. No backup id is given, only the fingerprint of the config as it
// was checked.
p::RepairAction config_repair_action(const p::SourceVerificationResult& r, const p::RepairAuthority& authority) {
    p::RepairAction a;
    a.action = p::RepairActionKind::WriteConfig;
    a.title = "Repair " + source_display_name(r.source) + " telemetry config";
    a.detail = r.message.text;
    a.requires_approval = true;
    a.destructive = false;
    a.approval = write_config_approval(authority);
    a.backup = config_backup_metadata(r.source, std::nullopt, r.config.fingerprint);
    return a;
}

p::RepairAction retry_action(const p::SourceVerificationResult& r) {
    p::RepairAction a;
    a.action = p::RepairActionKind::VerifyTelemetry;
    a.title = "Retry " + source_display_name(r.source) + " verification";
    a.detail = r.message.text;
    a.requires_approval = false;
    a.destructive = false;
    // The two flags are set by position, so swapping fields in the protocol record would still
    // compile but change what they say.
    a.approval = {p::RepairApprovalSurface::None, true, false,
                  "Retrying verification does not change local configuration."};
    return a;
}

// The first matching row wins: configuration drift, a disabled patch, then
// the verification status.
Classification classify(const p::SourceVerificationResult& r, const DaemonState& s) {
    Classification c;
    // Each problem carries the check's own message as its detail; just the code and the title
    // differ by case.
    auto problem = [&](p::StableProblemCode code, std::string title) {
        c.problems.push_back(p::HealthProblem{code, std::move(title), r.message.text, true});
    };
    // Drift hides the verification status. A result with drift and status Failed ends as
    // NeedsRepair with grade Warning and a config repair, not as Failed and Critical, and it gets
    // no retry action.
    if (!r.config.drift.empty()) {
        const std::string name = source_display_name(r.source);
        // A config counts as missing when it was not discovered, or when it was but one of the
        // drift entries names the config file itself. One such entry among several is enough.
        if (!r.config.discovered || std::any_of(r.config.drift.begin(), r.config.drift.end(), names_config_file))
            problem(p::StableProblemCode::ConfigMissing, name + " telemetry config is missing");
        else
            problem(p::StableProblemCode::ConfigDrift, name + " telemetry config drifted");
        // The authority is read from the daemon state, so classify must be called with the state
        // lock held.
        c.actions.push_back(config_repair_action(r, repair_authority_for_state(s)));
        c.state = p::SourceState::NeedsRepair;
        c.grade = p::HealthGrade::Warning;
        return c;
    }
    // Tested by message code and before the status, so a disabled patch stays Healthy with no
    // problem and no retry, even if its status is Failed.
    if (r.message.code == "patch_disabled") return c;
    switch (r.status) {
    case SourceVerificationStatus::Verified: break;
    case SourceVerificationStatus::Warning:
        problem(p::StableProblemCode::TelemetryNotVerified, "Some route checks need review");
        // State and grade can disagree: a warning on a verified source keeps the state Healthy but
        // still gets grade Warning and a listed problem.
        c.state = r.verified ? p::SourceState::Healthy : p::SourceState::NeedsConfirmation;
        c.grade = p::HealthGrade::Warning;
        break;
    case SourceVerificationStatus::NoFreshTelemetry:
        problem(p::StableProblemCode::TelemetryNotVerified, "No recent telemetry found");
        c.state = p::SourceState::NeedsConfirmation;
        c.grade = p::HealthGrade::Warning;
        break;
    case SourceVerificationStatus::AccountNotConnected:  // never recorded; kept like a failure for safety
    case SourceVerificationStatus::ReconnectRequired:
    case SourceVerificationStatus::Failed:
        problem(p::StableProblemCode::TelemetryNotVerified, "Verification could not complete");
        c.state = p::SourceState::Failed;
        c.grade = p::HealthGrade::Critical;
        break;
    }
    // The retry hangs on the verified flag, not on the status: a Warning with verified set offers
    // none, a Warning without it does.
    if (!r.verified) c.actions.push_back(retry_action(r));
    return c;
}

// Looks up without inserting, which operator[] would do. An absent key gives nullopt, so "never
// set" stays distinct from a stored false.
template <class T>
std::optional<T> entry(const std::map<std::string, T>& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? std::nullopt : std::optional<T>(it->second);
}

// The upload recorder appends without a bound; keep the same limit as every
// other entry of the history.
void trim_history(std::vector<p::LocalHealthEventV1>& events) {
    // New events go to the back, so the front holds the oldest: with three events over the limit,
    // the first three go. The size test must come first, because the unsigned subtraction would
    // wrap on a shorter history.
    if (events.size() > kHealthHistoryLimit)
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(events.size() - kHealthHistoryLimit));
}

// Takes the state lock itself, so its callers come without it. Appending and trimming share one
// hold, so no other holder of the lock sees a history above the limit.
std::expected<void, LocalApiError> push_upload_event(const LocalDaemon& daemon, std::string_view event_type,
                                                     std::string_view kind, std::string_view message) {
    auto guard = daemon.state().lock();
    if (!guard) return std::unexpected(LocalApiError::state_poisoned());
    DaemonState& s = **guard;
    push_local_health_upload_event(s.local_health_events, s.command_ledger, s.machine.machine_id, event_type, kind,
                                   message);
    trim_history(s.local_health_events);
    return {};
}

}  // namespace

// Builds a fresh health record and replaces the old one whole; a field that must survive a
// verification has to be copied over explicitly, as agent_status is. If the lock is poisoned,
// nothing is recorded.
std::expected<void, LocalApiError> LocalDaemon::record_verification_result(
    const protocol::SourceVerificationResult& result, const TelemetryConfiguration& telemetry) const {
    // Leaves the earlier health, history and ledger as they were, and counts as success for the
    // caller.
    if (result.status == SourceVerificationStatus::AccountNotConnected) return {};
    // A file read of up to 16 MiB: before the lock.
    std::vector<p::DetectedUse> cached_uses = read_detected_uses_for_health(result.source);
    auto guard = state_->lock();
    if (!guard) return std::unexpected(LocalApiError::state_poisoned());
    DaemonState& s = **guard;
    const std::string wire(p::wire_name(result.source));
    const std::string now = current_rfc3339_timestamp();
    // Comes before connected_at is read from source_first_seen, so that a first-seen time set by
    // this call shows in the same record.
    s.stamp_first_seen(result.source, result.last_received_at);

    auto previous = std::find_if(s.sources.begin(), s.sources.end(),
                                 [&](const auto& h) { return h.source == result.source; });
    // The verification result holds no agent status. Without this copy, each verification would
    // wipe the one already known.
    std::optional<p::AgentStatusSnapshot> agent_status;
    if (previous != s.sources.end()) agent_status = previous->agent_status;

    Classification c = classify(result, s);
    p::SourceHealth h;
    h.source = result.source;
    h.descriptor = source_descriptor(result.source);
    h.state = c.state;
    h.grade = c.grade;
    h.problems = std::move(c.problems);
    h.recommended_actions = std::move(c.actions);
    if (s.account.user) {
        h.account_binding.expected_account_id = s.account.user->id;
        h.account_binding.observed_account_id = s.account.user->id;
    }
    // Both ids above come from the signed-in user and so are equal; matched reflects the
    // connection state of the account, not a comparison of ids.
    h.account_binding.matched = s.account.state == p::LocalAccountState::Connected;
    h.config = result.config;
    // Reads agent_status, so it must stay ahead of the next line, which moves it away.
    h.detected_uses = detected_uses_for_health(std::move(cached_uses), agent_status);
    h.agent_status = std::move(agent_status);
    h.last_seen_at = result.last_received_at;
    // A verified result is dated by its last telemetry, any other by the time of the check.
    // Telemetry from 10:00 checked at 10:05 gives 10:00 if verified, 10:05 if not.
    h.last_verified_at = result.verified && result.last_received_at ? *result.last_received_at : now;
    h.connected_at = entry(s.source_first_seen, wire);
    h.telemetry_configured = telemetry.for_source(result.source);
    h.reconciliation_enabled = entry(s.reconciliation_enabled, wire);

    // The iterator is still valid here, as nothing since the lookup has added or removed a source.
    if (previous != s.sources.end())
        *previous = std::move(h);
    else
        s.sources.push_back(std::move(h));
    s.persist_source_state(result.source);

    // Taken before either append and shared by both records. With n = 42 the event id ends in _42,
    // and the ledger entry starts at revision 41 and completes at 42.
    const std::uint64_t n = p::next_health_sequence(s.local_health_events, s.command_ledger);
    // Stricter than the verified flag: a Warning with verified set is logged as VerifyFailed, and
    // its ledger entry is Failed with an error code, although the outcome says verified is true.
    const bool passed = result.status == SourceVerificationStatus::Verified;
    const std::string status_text(p::wire_name(result.status));

    p::LocalHealthEventV1 event;
    event.event_id = "evt_verify_" + wire + "_" + std::to_string(n);
    event.event_schema_version = std::string(p::kLocalHealthEventSchemaVersion);
    event.event_type = passed ? "VerifyPassed" : "VerifyFailed";
    event.machine_id = s.machine.machine_id;
    event.observed_at = now;
    event.sequence = n;
    event.authority = p::LocalHealthAuthority::Verify;
    event.source_id = "src_" + wire;
    event.action_id = "verify_" + wire;
    auto payload = p::json::Value::object();
    payload.push("current", p::json::Value(true));
    payload.push("records_seen", p::json::Value(result.records_seen));
    payload.push("status", p::json::Value(status_text));
    event.payload.value = std::move(payload);
    append_capped(s.local_health_events, std::move(event));

    p::LocalHealthCommandResultV1 ledger;
    ledger.action_id = "verify_" + wire;
    // Holds no sequence number, so repeated verifications of one source on one machine share this
    // key; the revisions tell them apart.
    ledger.idempotency_key = "verify:" + s.machine.machine_id + ":" + wire;
    ledger.command_schema_version = std::string(p::kLocalCommandSchemaVersion);
    ledger.observed_at = now;
    if (!passed) ledger.error_code = result.message.code;
    ledger.message = result.message.text;
    auto outcome = p::json::Value::object();
    outcome.push("source", p::json::Value(wire));
    outcome.push("status", p::json::Value(status_text));
    outcome.push("verified", p::json::Value(result.verified));
    ledger.result.value = std::move(outcome);
    ledger.started_projection_revision = n - 1;
    ledger.completed_projection_revision = n;
    ledger.terminal = true;
    ledger.status = passed ? p::LocalHealthCommandStatus::Succeeded : p::LocalHealthCommandStatus::Failed;
    append_capped(s.command_ledger, std::move(ledger));
    return {};
}

// Without drift the check is handed on as a finished config repair, before this function takes the
// lock. With drift it updates config, state, grade, problems and actions, and leaves times, agent
// status and account binding alone. It adds neither an event nor a ledger entry.
std::expected<void, LocalApiError> LocalDaemon::record_config_check(const protocol::SourceVerificationResult& check) const {
    if (check.config.drift.empty()) return record_config_repair_result(check.source, check.config);
    auto guard = state_->lock();
    if (!guard) return std::unexpected(LocalApiError::state_poisoned());
    DaemonState& s = **guard;
    auto health = std::find_if(s.sources.begin(), s.sources.end(), [&](const auto& h) { return h.source == check.source; });
    // A config check alone does not create a health record; for a source without one it succeeds
    // and changes nothing.
    if (health == s.sources.end()) return {};
    Classification c = classify(check, s);
    health->config = check.config;
    health->state = c.state;
    health->grade = c.grade;
    health->problems = std::move(c.problems);
    health->recommended_actions = std::move(c.actions);
    s.persist_source_state(check.source);
    return {};
}

// Adds or overwrites the flag for the source. An existing health record keeps its old value until
// record_verification_result builds the next one.
std::expected<void, LocalApiError> LocalDaemon::record_reconciliation_enabled(protocol::SourceKind source,
                                                                              bool enabled) const {
    auto guard = state_->lock();
    if (!guard) return std::unexpected(LocalApiError::state_poisoned());
    (*guard)->reconciliation_enabled[std::string(p::wire_name(source))] = enabled;
    return {};
}

std::expected<void, LocalApiError> LocalDaemon::record_local_health_upload_failed(
    LocalHealthUploadFailure kind) const {
    switch (kind) {
    case LocalHealthUploadFailure::AuthRejected:
        return push_upload_event(*this, "LocalHealthUploadFailed", "auth_rejected",
                                 "Krelo rejected this Mac's relay device credentials");
    case LocalHealthUploadFailure::BackendUnreachable:
        return push_upload_event(*this, "LocalHealthUploadFailed", "backend_unreachable",
                                 "Krelo could not be reached while uploading local health");
    // Leaves through the return below the switch, which also gives the function a result for a
    // value outside the enumerators.
    case LocalHealthUploadFailure::ContractRejected: break;
    }
    return push_upload_event(*this, "LocalHealthUploadFailed", "contract_rejected",
                             "Krelo rejected this daemon's local health projection contract");
}

// Successes take room in the same limited history as failures, so frequent uploads push older
// events out.
std::expected<void, LocalApiError> LocalDaemon::record_local_health_upload_succeeded() const {
    return push_upload_event(*this, "LocalHealthUploadSucceeded", "ok", "canonical local health uploaded to Krelo");
}

}  // namespace krelo::service
