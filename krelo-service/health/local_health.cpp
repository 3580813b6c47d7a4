/*
 * Turns a daemon status into the canonical health record of the machine and writes it back into
 * that status. The refresh takes one sequence number, appends a runtime event, builds the runtime
 * identity and account state, projects the sources, derives blockers from them and last picks one
 * overall state, so the order of the stages matters. The upload outcomes it weighs come from the
 * same event log: push_local_health_upload_event records them and latest_local_health_upload reads
 * the newest one back. Event type and payload kind are the contract between those two.
 */
#include "krelo-service/health/local_health.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "krelo-core/clock.h"
#include "krelo-core/local_service.h"
#include "krelo-core/status.h"
#include "krelo-core/support_paths.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

namespace p = protocol;
using p::LocalHealthAccountState;
using p::LocalHealthAuthority;
using p::LocalHealthSourceState;

// Indexed by the numeric value of a recommended action, so the order must follow the enumerators
// of that enum, and a new enumerator needs its name at the same position. A value past the last
// entry would read outside the array.
constexpr std::array<std::string_view, 11> kActionNames{
    "WriteConfig",   "RotateSecret",  "RestartRelay",     "StartRelay",    "StopRelay",     "VerifyTelemetry",
    "ImportHistory", "RevokeSecret",  "RemoveLocalState", "RestoreBackup", "ReauthProvider"};

const std::string kSignInClear = "sign in to Krelo and rebind this machine";

bool has_problem(const p::SourceHealth& h, p::StableProblemCode code) {
    return std::any_of(h.problems.begin(), h.problems.end(), [&](const auto& pr) { return pr.code == code; });
}

// Verifying becomes Unknown and NotFound becomes PendingSetup; neither raises a blocker, they can
// only degrade the overall state. The return after the switch covers a value outside the listed
// enumerators.
LocalHealthSourceState projected_state(p::SourceState s) {
    switch (s) {
    case p::SourceState::Healthy: return LocalHealthSourceState::Healthy;
    case p::SourceState::NeedsRepair: return LocalHealthSourceState::RepairRequired;
    case p::SourceState::NeedsConfirmation:
    case p::SourceState::NotFound: return LocalHealthSourceState::PendingSetup;
    case p::SourceState::Verifying: return LocalHealthSourceState::Unknown;
    case p::SourceState::Failed: return LocalHealthSourceState::VerifyFailed;
    case p::SourceState::Unsupported: return LocalHealthSourceState::DisabledByPolicy;
    }
    return LocalHealthSourceState::Unknown;
}

// Combines what the status reports with what this process knows about itself. The daemon and
// service versions come from the status where it has one, the CLI version from this build, and
// version_match compares the two.
p::RuntimeIdentityV1 runtime_identity(const p::DaemonStatus& status, const ProjectionEnvironment& env) {
    p::RuntimeIdentityV1 r;
    const std::string release = core::compiled_release_version();
    // The first version that is not blank wins: the machine record, then the update record, then
    // this build's release. With both records blank the version equals the release, so no version
    // mismatch can arise.
    std::string version(p::text::trim(status.machine.local_platform_version));
    if (version.empty()) version = std::string(p::text::trim(status.update.current_version));
    if (version.empty()) version = release;
    r.install_owner = status.service_owner.daemon_owner;
    // The path is consulted only when the status names no owner. This has to be settled first,
    // since the bundle version, the path class and version_match below depend on the owner.
    if (r.install_owner == p::InstallOwner::Unknown && env.executable)
        r.install_owner = core::install_owner_for_path(*env.executable);
    r.daemon_version = version;
    r.service_version = version;
    r.cli_version = release;
    if (r.install_owner == p::InstallOwner::AppBundle) r.app_bundle_version = release;
    r.service_pid = env.pid;
    r.service_executable_path_class = std::string(p::service_executable_path_class(r.install_owner));
    if (env.executable) r.service_executable_path = env.executable->string();
    r.launchd_label = std::string(p::kDefaultLaunchdLabel);
    r.started_at = r.last_seen_at = status.generated_at;
    r.boot_id = env.boot_id;
    r.session_id = env.session_id;
    // Only an app bundle can mismatch. With a status version of 1.2.0 and a release of 1.3.0, an
    // AppBundle owner gives false, and every other owner gives true.
    r.version_match = !(r.install_owner == p::InstallOwner::AppBundle && version != release);
    r.protocol_match = status.protocol_version == p::LOCAL_CONTROL_PROTOCOL_VERSION;
    r.schema_match = true;
    return r;
}

// Maps the account state to a fixed trio of account, setup run and token state, then lets a
// rejected upload override it. The device state is derived separately, from the upload outcome and
// the daemon state.
p::LocalHealthAccountV1 account_health(const p::DaemonStatus& status, const std::optional<UploadOutcome>& upload) {
    p::LocalHealthAccountV1 a;
    using S = p::LocalAccountState;
    auto row = [&](LocalHealthAccountState st, p::LocalSetupRunState run, p::LocalSetupTokenState token) {
        a.state = st;
        a.setup_run_state = run;
        a.setup_token_state = token;
    };
    auto reconnect = [&] {
        row(LocalHealthAccountState::ReconnectRequired, p::LocalSetupRunState::RebindRequired,
            p::LocalSetupTokenState::RefreshRequired);
    };
    switch (status.account.state) {
    case S::NotConnected:
        row(LocalHealthAccountState::NotConnected, p::LocalSetupRunState::Unknown, p::LocalSetupTokenState::Missing);
        break;
    case S::ClaimPending:
        row(LocalHealthAccountState::ClaimPending, p::LocalSetupRunState::Pending, p::LocalSetupTokenState::Unknown);
        break;
    case S::Connected:
        row(LocalHealthAccountState::Connected, p::LocalSetupRunState::Complete, p::LocalSetupTokenState::Valid);
        break;
    case S::ResetRequired:
    case S::Error: reconnect(); break;
    }
    // A rejected upload outranks a status that still says Connected or ClaimPending. NotConnected
    // keeps its row, though its device state still becomes Inactive below.
    if (upload && upload->kind == UploadOutcomeKind::AuthRejected && status.account.state != S::NotConnected)
        reconnect();
    a.telemetry_controls = p::OrgTelemetryControlState{false, true, true, true};
    // Without an outcome, or after a success, the daemon state decides, and Unavailable gives
    // StaleHeartbeat. A rejected contract reaches the last branch, so the device stays Active and
    // only the blocker list shows the failure.
    if (!upload || upload->kind == UploadOutcomeKind::Succeeded)
        a.device_state = status.daemon == p::DaemonRuntimeState::Unavailable ? p::LocalDeviceState::StaleHeartbeat
                                                                              : p::LocalDeviceState::Active;
    else if (upload->kind == UploadOutcomeKind::AuthRejected)
        a.device_state = p::LocalDeviceState::Inactive;
    else if (upload->kind == UploadOutcomeKind::BackendUnreachable)
        a.device_state = p::LocalDeviceState::Unknown;
    else
        a.device_state = p::LocalDeviceState::Active;
    return a;
}

// True when a source may not be shown as Healthy on its own word. A stale heartbeat counts too, so
// even a connected account with an unavailable daemon makes the refresh withdraw Healthy from its
// sources.
bool needs_rebinding(const p::LocalHealthAccountV1& a) {
    return a.state == LocalHealthAccountState::ReconnectRequired || a.state == LocalHealthAccountState::NotConnected ||
           a.setup_run_state == p::LocalSetupRunState::RebindRequired ||
           a.device_state == p::LocalDeviceState::Inactive || a.device_state == p::LocalDeviceState::StaleHeartbeat ||
           a.setup_token_state == p::LocalSetupTokenState::Missing ||
           a.setup_token_state == p::LocalSetupTokenState::RefreshRequired;
}

p::LocalHealthBlockerV1 blocker(std::string code, std::string owner, LocalHealthAuthority source, std::string since,
                                std::string clear) {
    return p::LocalHealthBlockerV1{std::move(code), p::LocalHealthSeverity::Blocking, std::move(owner), source,
                                   std::move(since), std::move(clear)};
}

}  // namespace

ProjectionEnvironment ProjectionEnvironment::current() {
    ProjectionEnvironment env;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) env.executable = exe;
    env.pid = static_cast<std::uint32_t>(::getpid());
    env.boot_id = core::utf8_env("KRELO_BOOT_ID");
    env.session_id = core::utf8_env("KRELO_SESSION_ID");
    env.now = current_rfc3339_timestamp();
    return env;
}

std::string current_rfc3339_timestamp() {
    // The start of the epoch stands in when the clock value can't be formatted, so callers get a
    // well-formed timestamp either way.
    return core::rfc3339_from_epoch_nanos(core::now_epoch_nanos()).value_or("1970-01-01T00:00:00Z");
}

// Picks the newest upload event by sequence, not by time, and on equal sequences the later entry
// wins. The result is empty when there is no upload event, or when the newest one is a failure
// whose kind is absent, not a string or unknown. Older outcomes are not searched then, and the
// refresh treats it like no upload at all.
std::optional<UploadOutcome> latest_local_health_upload(std::span<const p::LocalHealthEventV1> events) {
    const p::LocalHealthEventV1* latest = nullptr;
    for (const auto& e : events) {
        if (e.event_type != "LocalHealthUploadSucceeded" && e.event_type != "LocalHealthUploadFailed") continue;
        if (latest == nullptr || e.sequence >= latest->sequence) latest = &e;
    }
    if (latest == nullptr) return std::nullopt;
    if (latest->event_type == "LocalHealthUploadSucceeded") return UploadOutcome{UploadOutcomeKind::Succeeded, latest->observed_at};
    const p::json::Value* kind = latest->payload.value.is_object() ? latest->payload.value.find("kind") : nullptr;
    if (kind == nullptr || !kind->is_string()) return std::nullopt;
    const std::string& k = kind->as_string();
    if (k == "auth_rejected") return UploadOutcome{UploadOutcomeKind::AuthRejected, latest->observed_at};
    if (k == "backend_unreachable") return UploadOutcome{UploadOutcomeKind::BackendUnreachable, latest->observed_at};
    if (k == "contract_rejected") return UploadOutcome{UploadOutcomeKind::ContractRejected, latest->observed_at};
    return std::nullopt;
}

// Gives four fixed capabilities and one verify entry per kind of source. Sorting must come before
// std::unique, which drops only neighbouring repeats. Without sources the result is backfill.v1,
// health.v1, service.reconcile, source.remove.
std::vector<std::string> local_health_capabilities(std::span<const p::SourceHealth> sources) {
    std::vector<std::string> caps{"health.v1", "service.reconcile", "source.remove", "backfill.v1"};
    for (const auto& s : sources) caps.push_back("verify." + std::string(p::wire_name(s.source)));
    std::sort(caps.begin(), caps.end());
    caps.erase(std::unique(caps.begin(), caps.end()), caps.end());
    return caps;
}

// Projects one source without regard to the account or uploads; the refresh may still overrule a
// Healthy result. n must be at least 1, because the revision is n - 1 and an unsigned zero would
// wrap.
p::LocalHealthSourceV1 local_health_source_for_status(const p::SourceHealth& h, std::uint64_t n,
                                                      const std::string& now) {
    p::LocalHealthSourceV1 s;
    s.source_id = "src_" + std::string(p::wire_name(h.source));
    s.app = h.source;
    s.authority = h.last_verified_at ? LocalHealthAuthority::Verify : LocalHealthAuthority::Runtime;
    // The problem code counts only for a source with a verification time: it then gives
    // VerifyFailed even if the source state says Healthy. Without that time the state alone
    // decides.
    s.state = h.last_verified_at && has_problem(h, p::StableProblemCode::TelemetryNotVerified)
                  ? LocalHealthSourceState::VerifyFailed
                  : projected_state(h.state);
    // The time follows the strongest evidence: verification, then last sighting, then connection,
    // and now only when the source has no time of its own.
    s.authority_at = h.last_verified_at ? *h.last_verified_at
                     : h.last_seen_at   ? *h.last_seen_at
                     : h.connected_at   ? *h.connected_at
                                        : now;
    // Only the first problem is reported, so the order of the list decides which blocker code this
    // source can raise.
    if (!h.problems.empty()) {
        s.blocking_reason = std::string(p::wire_name(h.problems.front().code));
        s.clear_condition = "run Verify after repairing local source configuration";
    }
    if (!h.recommended_actions.empty())
        s.next_action = std::string(kActionNames[static_cast<std::size_t>(h.recommended_actions.front().action)]);
    s.projection_revision = n - 1;
    return s;
}

void refresh_canonical_local_health(p::DaemonStatus& status) {
    refresh_canonical_local_health(status, ProjectionEnvironment::current());
}

// Builds everything in locals and moves it into the status at the end, so the inputs stay
// unchanged while later steps read them. Each call adds an event, so calling it twice lengthens
// the log and raises no error.
void refresh_canonical_local_health(p::DaemonStatus& status, const ProjectionEnvironment& env) {
    // Taken before the new event is added. The same number then marks the runtime event, the
    // heartbeat and the health revision, which ties the three together.
    const std::uint64_t n = p::next_health_sequence(status.local_health_events, status.command_ledger);
    const std::string& generated = status.generated_at;

    p::LocalHealthEventV1 runtime_event;
    runtime_event.event_id = "evt_runtime_observed_" + std::to_string(n);
    runtime_event.event_type = "MachineRuntimeObserved";
    runtime_event.machine_id = status.machine.machine_id;
    runtime_event.observed_at = generated;
    runtime_event.sequence = n;
    runtime_event.authority = LocalHealthAuthority::Runtime;
    auto payload = p::json::Value::object();
    payload.push("daemon_state", p::json::Value(std::string(p::wire_name(status.daemon))));
    payload.push("service_owner", p::to_value(status.service_owner));
    runtime_event.payload.value = std::move(payload);
    std::vector<p::LocalHealthEventV1> events = status.local_health_events;
    events.push_back(std::move(runtime_event));

    p::RuntimeIdentityV1 runtime = runtime_identity(status, env);
    std::vector<std::string> caps = local_health_capabilities(status.sources);
    const std::optional<std::string> user_id =
        status.account.user ? std::optional(status.account.user->id) : std::nullopt;
    const std::optional<std::string> org_id =
        status.account.organization ? std::optional(status.account.organization->id) : std::nullopt;

    p::MachineRuntimeHeartbeatV1 heartbeat = p::heartbeat_from_runtime(runtime, status.machine.machine_id, n, caps);
    heartbeat.account_id = user_id;
    heartbeat.org_id = org_id;
    heartbeat.protocol_version = p::local_control_protocol_text(status.protocol_version);

    // The runtime event just appended has another event type, so it can't displace an upload
    // outcome although it is newer.
    const std::optional<UploadOutcome> upload = latest_local_health_upload(events);
    p::LocalHealthAccountV1 account = account_health(status, upload);

    std::vector<p::LocalHealthSourceV1> sources;
    for (const auto& h : status.sources) sources.push_back(local_health_source_for_status(h, n, env.now));
    // Only Healthy is withdrawn; a source with trouble of its own keeps its more specific state
    // and reason. Unknown raises no source blocker, so the account problem isn't repeated for each
    // source.
    if (needs_rebinding(account))
        for (auto& s : sources) {
            if (s.state != LocalHealthSourceState::Healthy) continue;
            s.state = LocalHealthSourceState::Unknown;
            s.authority = LocalHealthAuthority::Backend;
            s.blocking_reason = "auth_missing";
            s.clear_condition = kSignInClear;
            s.next_action = "sign_in";
        }

    // The order of the pushes matters, because the front entry supplies the overall code: runtime
    // problems first, then heartbeat, upload, account and sources.
    std::vector<p::LocalHealthBlockerV1> blockers;
    const bool protocol_bad = !runtime.protocol_match || !runtime.schema_match;
    // At most one of these three is reported: a protocol mismatch hides owner drift, and drift
    // hides an outdated service.
    if (protocol_bad)
        blockers.push_back(blocker("protocol_mismatch", "runtime", LocalHealthAuthority::Runtime, generated,
                                   "upgrade Krelo local runtime so protocol and health schema match"));
    else if (status.service_owner.owner_drift)
        blockers.push_back(blocker("owner_conflict", "runtime", LocalHealthAuthority::Runtime, generated,
                                   "reconcile LaunchAgent owner before repair or upgrade"));
    else if (!runtime.version_match)
        blockers.push_back(blocker("service_outdated", "runtime", LocalHealthAuthority::Runtime, generated,
                                   "daemon reports same version/hash as installed owner"));
    if (account.device_state == p::LocalDeviceState::StaleHeartbeat)
        blockers.push_back(blocker("stale_heartbeat", "runtime", LocalHealthAuthority::Heartbeat, generated,
                                   "restart krelo-service and observe a fresh heartbeat"));
    // Upload blockers carry the time of the upload, not of this status, so another refresh doesn't
    // make an old failure look new.
    if (upload && upload->kind == UploadOutcomeKind::AuthRejected)
        blockers.push_back(blocker("auth_missing", "backend", LocalHealthAuthority::Backend, upload->observed_at,
                                   "rebind this Mac's relay device credentials before trusting cloud sync"));
    else if (upload && upload->kind == UploadOutcomeKind::BackendUnreachable)
        blockers.push_back(blocker("backend_unreachable", "backend", LocalHealthAuthority::Backend,
                                   upload->observed_at,
                                   "restore network access and upload a fresh local health projection"));
    else if (upload && upload->kind == UploadOutcomeKind::ContractRejected)
        blockers.push_back(
            blocker("local_health_contract_rejected", "backend", LocalHealthAuthority::Backend, upload->observed_at,
                    "upgrade Krelo or backend contract support so local health projection validates"));
    const bool signed_out = account.state == LocalHealthAccountState::ReconnectRequired ||
                            account.state == LocalHealthAccountState::NotConnected;
    // A rejected upload on a Connected account gives two entries here. With no runtime trouble the
    // list begins with auth_missing and reconnect_required, and the overall state is
    // ReconnectRequired with the code auth_missing.
    if (signed_out)
        blockers.push_back(blocker("reconnect_required", "account", LocalHealthAuthority::Setup, generated, kSignInClear));
    // PendingSetup, DisabledByPolicy and Unknown don't block; they count only when the list is
    // empty. The code config_drift serves a source in need of repair that lists no problem.
    for (const auto& s : sources)
        if (s.state == LocalHealthSourceState::RepairRequired || s.state == LocalHealthSourceState::VerifyFailed)
            blockers.push_back(blocker(s.blocking_reason.value_or("config_drift"), "source", s.authority,
                                       s.authority_at,
                                       s.clear_condition.value_or("repair the source and rerun Verify")));

    p::LocalHealthOverall overall;
    auto first_code = [&]() -> std::optional<std::string> {
        if (blockers.empty()) return std::nullopt;
        return blockers.front().code;
    };
    // The first match wins. A protocol mismatch comes before sign-in even when both blockers are
    // present, and its blocker is pushed first, so the literal code agrees with the front entry.
    if (protocol_bad) {
        overall = {p::LocalHealthOverallState::UpgradeRequired, "protocol_mismatch", p::LocalHealthSeverity::Blocking,
                   "upgrade_local_runtime"};
    } else if (signed_out) {
        overall = {p::LocalHealthOverallState::ReconnectRequired, first_code(), p::LocalHealthSeverity::Blocking,
                   "sign_in"};
    } else if (!blockers.empty()) {
        overall = {p::LocalHealthOverallState::Blocked, first_code(), p::LocalHealthSeverity::Blocking,
                   "repair_or_verify"};
    } else if (std::any_of(sources.begin(), sources.end(), [](const auto& s) {
                   return s.state == LocalHealthSourceState::PendingSetup ||
                          s.state == LocalHealthSourceState::DisabledByPolicy ||
                          s.state == LocalHealthSourceState::Unknown;
               })) {
        overall = {p::LocalHealthOverallState::Degraded, std::nullopt, p::LocalHealthSeverity::Warning,
                   "finish_source_setup"};
    } else {
        overall = {p::LocalHealthOverallState::Healthy, std::nullopt, p::LocalHealthSeverity::Info, std::nullopt};
    }

    p::LocalMachineHealthV1 health;
    health.machine_id = status.machine.machine_id;
    health.protocol_version = p::local_control_protocol_text(status.protocol_version);
    health.org_id = org_id;
    health.user_id = user_id;
    health.revision = health.projection_revision = n;
    health.capabilities = std::move(caps);
    health.observed_at = health.computed_at = health.fresh_until = generated;
    health.overall = std::move(overall);
    health.runtime = std::move(runtime);
    health.account = std::move(account);
    health.sources = std::move(sources);
    health.blockers = std::move(blockers);
    // The evidence refers to the whole log, including the event added above, and leaves the
    // payloads out. It has to be gathered before events is moved away.
    for (const auto& e : events)
        health.evidence.push_back(
            p::LocalHealthEvidenceRefV1{e.event_id, e.event_type, e.authority, e.observed_at, e.sequence});

    status.runtime_heartbeat = std::move(heartbeat);
    status.local_health_events = std::move(events);
    status.canonical_health = std::move(health);
}

// Appends an outcome for latest_local_health_upload to find. That reader accepts only the types
// LocalHealthUploadSucceeded and LocalHealthUploadFailed, and for a failure only the kinds
// auth_rejected, backend_unreachable and contract_rejected; any other spelling is stored but
// yields no outcome.
void push_local_health_upload_event(std::vector<p::LocalHealthEventV1>& events,
                                    std::span<const p::LocalHealthCommandResultV1> ledger,
                                    const std::string& machine_id, std::string_view event_type,
                                    std::string_view kind, std::string_view message) {
    const std::uint64_t n = p::next_health_sequence(events, ledger);
    p::LocalHealthEventV1 e;
    e.event_id = "evt_local_health_upload_" + std::string(kind) + "_" + std::to_string(n);
    e.event_type = std::string(event_type);
    e.machine_id = machine_id;
    e.observed_at = current_rfc3339_timestamp();
    e.sequence = n;
    e.authority = LocalHealthAuthority::Backend;
    auto payload = p::json::Value::object();
    payload.push("kind", p::json::Value(std::string(kind)));
    payload.push("message", p::json::Value(std::string(message)));
    payload.push("current", p::json::Value(true));
    e.payload.value = std::move(payload);
    events.push_back(std::move(e));
}

}  // namespace krelo::service
