// The canonical health projection as a table over built statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "krelo-core/status.h"
#include "krelo-service/health/connector_registry.h"
#include "krelo-service/health/local_health.h"
#include "krelo-service/health/source_descriptors.h"

namespace {

namespace p = krelo::protocol;
using krelo::service::ProjectionEnvironment;
using krelo::service::refresh_canonical_local_health;

// Runs the canonical health projection over hand-built daemon statuses and checks the verdict,
// blockers, revisions and events it leaves behind. Each test starts from base_status(), a
// connected machine that projects as healthy, changes a few fields, and calls
// refresh_canonical_local_health with a fixed environment, so path, pid and clock never depend on
// the host. The refresh writes its results into the status it is given and appends an event, so a
// second call on the same status gives a different outcome. The last test covers the source
// descriptors, which are derived from the connector registry.
constexpr const char* kGenerated = "2026-05-01T10:00:00Z";

// The clock is one second before kGenerated, so a test can tell which of the two times ended up in
// a field.
ProjectionEnvironment fixed_env() {
    ProjectionEnvironment env;
    env.executable = "/opt/dev/krelo-service";
    env.pid = 42;
    env.now = "2026-05-01T09:59:59Z";
    return env;
}

p::DaemonStatus base_status() {
    p::MachineIdentity m;
    m.machine_id = "krm_00000000000000000000000000000001";
    // Takes the compiled release version so the machine matches the running build; the mismatch
    // cases overwrite it with 0.0.1.
    m.local_platform_version = krelo::core::compiled_release_version();
    p::DaemonStatus s = krelo::core::empty_status(m, kGenerated);
    s.account.state = p::LocalAccountState::Connected;
    s.account.user = p::LocalAccountUser{"usr_1", "a@example.test", std::nullopt};
    s.service_owner.daemon_owner = p::InstallOwner::Dev;
    return s;
}

p::SourceHealth source(p::SourceKind kind, p::SourceState state) {
    p::SourceHealth h;
    h.source = kind;
    h.state = state;
    h.last_seen_at = "2026-05-01T09:00:00Z";
    return h;
}

// Makes an upload outcome as the backend would report it. A null kind leaves the key out of the
// payload altogether, which is the form used for successes.
p::LocalHealthEventV1 upload_event(std::uint64_t seq, bool ok, const char* kind) {
    p::LocalHealthEventV1 e;
    e.event_id = "evt_" + std::to_string(seq);
    e.event_type = ok ? "LocalHealthUploadSucceeded" : "LocalHealthUploadFailed";
    // The last digit of the sequence becomes the seconds, so event 7 is observed at 08:00:07.
    // Sequences ten apart would share a time.
    e.observed_at = "2026-05-01T08:00:0" + std::to_string(seq % 10) + "Z";
    e.sequence = seq;
    e.authority = p::LocalHealthAuthority::Backend;
    auto payload = p::json::Value::object();
    if (kind != nullptr) payload.push("kind", p::json::Value(kind));
    e.payload.value = payload;
    return e;
}

// Keeps the projection's order, so comparing the result also checks which blocker comes first.
std::vector<std::string> codes(const p::LocalMachineHealthV1& h) {
    std::vector<std::string> out;
    for (const auto& b : h.blockers) out.push_back(b.code);
    return out;
}

TEST(HealthProjection, RulesOverBuiltStatuses) {
    using Overall = p::LocalHealthOverallState;
    struct Case {
        const char* name;
        std::function<void(p::DaemonStatus&)> build;
        Overall overall;
        std::optional<std::string> primary;
        std::optional<std::string> next_action;
        std::vector<std::string> blockers;
    };
    // Each row gives the change to the base status and the full verdict. Where there are blockers,
    // the primary one is the first in the list; a Degraded verdict has a next action but no
    // blocker.
    const std::vector<Case> cases = {
        {"connected, healthy source", [](auto& s) { s.sources = {source(p::SourceKind::Codex, p::SourceState::Healthy)}; },
         Overall::Healthy, std::nullopt, std::nullopt, {}},
        {"wrong protocol wins over everything",
         [](auto& s) {
             // Three faults are set at once. The protocol decides the verdict and the signed-out
             // account is still listed, but the owner drift adds no owner_conflict.
             s.protocol_version = 14;
             s.account.state = p::LocalAccountState::NotConnected;
             s.service_owner.owner_drift = true;
         },
         Overall::UpgradeRequired, "protocol_mismatch", "upgrade_local_runtime",
         {"protocol_mismatch", "reconnect_required"}},
        {"owner drift and app bundle mismatch give only owner_conflict",
         [](auto& s) {
             // The owner and version set here would give service_outdated by themselves, as the
             // next row shows; drift suppresses it.
             s.service_owner.owner_drift = true;
             s.service_owner.daemon_owner = p::InstallOwner::AppBundle;
             s.machine.local_platform_version = "0.0.1";
         },
         Overall::Blocked, "owner_conflict", "repair_or_verify", {"owner_conflict"}},
        {"app bundle version mismatch", [](auto& s) {
             s.service_owner.daemon_owner = p::InstallOwner::AppBundle;
             s.machine.local_platform_version = "0.0.1";
         },
         Overall::Blocked, "service_outdated", "repair_or_verify", {"service_outdated"}},
        {"upload rejected for auth",
         [](auto& s) {
             // The account is still Connected here, so both blockers come from the rejected upload
             // alone. The healthy source does not soften the verdict.
             s.sources = {source(p::SourceKind::Codex, p::SourceState::Healthy)};
             s.local_health_events = {upload_event(3, false, "auth_rejected")};
         },
         Overall::ReconnectRequired, "auth_missing", "sign_in", {"auth_missing", "reconnect_required"}},
        {"a later success clears the backend blocker",
         [](auto& s) {
             // The success has the higher sequence and also stands later in the list, so the
             // earlier failure no longer counts.
             s.local_health_events = {upload_event(3, false, "backend_unreachable"), upload_event(4, true, nullptr)};
         },
         Overall::Healthy, std::nullopt, std::nullopt, {}},
        {"backend unreachable", [](auto& s) { s.local_health_events = {upload_event(5, false, "backend_unreachable")}; },
         Overall::Blocked, "backend_unreachable", "repair_or_verify", {"backend_unreachable"}},
        {"failure without a known kind is no outcome",
         [](auto& s) { s.local_health_events = {upload_event(5, false, "other")}; }, Overall::Healthy, std::nullopt,
         std::nullopt, {}},
        {"stopped daemon has a stale heartbeat", [](auto& s) { s.daemon = p::DaemonRuntimeState::Unavailable; },
         Overall::Blocked, "stale_heartbeat", "repair_or_verify", {"stale_heartbeat"}},
        {"signed out", [](auto& s) { s.account = p::LocalAccountBinding{}; }, Overall::ReconnectRequired,
         "reconnect_required", "sign_in", {"reconnect_required"}},
        {"claim pending does not block", [](auto& s) { s.account.state = p::LocalAccountState::ClaimPending; },
         Overall::Healthy, std::nullopt, std::nullopt, {}},
        {"verifying source degrades", [](auto& s) { s.sources = {source(p::SourceKind::Pi, p::SourceState::Verifying)}; },
         Overall::Degraded, std::nullopt, "finish_source_setup", {}},
        {"needs repair blocks with its problem",
         [](auto& s) {
             // The blocker code comes from the source's problem, so ConfigDrift appears as
             // config_drift.
             auto h = source(p::SourceKind::Codex, p::SourceState::NeedsRepair);
             h.problems = {p::HealthProblem{p::StableProblemCode::ConfigDrift, "t", "d", true}};
             s.sources = {h};
         },
         Overall::Blocked, "config_drift", "repair_or_verify", {"config_drift"}},
        {"verified source with telemetry not verified",
         [](auto& s) {
             auto h = source(p::SourceKind::Codex, p::SourceState::Healthy);
             // The source state is Healthy, yet it blocks: it was verified once and now carries a
             // telemetry problem.
             h.last_verified_at = "2026-05-01T09:30:00Z";
             h.problems = {p::HealthProblem{p::StableProblemCode::TelemetryNotVerified, "t", "d", true}};
             s.sources = {h};
         },
         Overall::Blocked, "telemetry_not_verified", "repair_or_verify", {"telemetry_not_verified"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh status per row is needed because the refresh appends to the events it reads.
        p::DaemonStatus s = base_status();
        c.build(s);
        refresh_canonical_local_health(s, fixed_env());
        ASSERT_TRUE(s.canonical_health.has_value());
        const auto& h = *s.canonical_health;
        EXPECT_EQ(h.overall.state, c.overall);
        EXPECT_EQ(h.overall.primary_blocker, c.primary);
        EXPECT_EQ(h.overall.next_action, c.next_action);
        // The whole list is compared, so an additional blocker fails a row even when the verdict
        // is right.
        EXPECT_EQ(codes(h), c.blockers);
    }
}

TEST(HealthProjection, ProtocolVersionTextFollowsTheStatus) {
    // The text must follow the number in the status, even for 14, which the table above treats as
    // a mismatch. Both the health record and the heartbeat carry it.
    for (std::uint16_t version : {std::uint16_t{15}, std::uint16_t{14}, std::uint16_t{16}}) {
        SCOPED_TRACE(version);
        p::DaemonStatus s = base_status();
        s.protocol_version = version;
        refresh_canonical_local_health(s, fixed_env());
        const std::string expected = "local_control.v" + std::to_string(version);
        EXPECT_EQ(s.canonical_health->protocol_version, expected);
        EXPECT_EQ(s.runtime_heartbeat->protocol_version, expected);
    }
}

TEST(HealthProjection, AuthRejectedProjectsTheAccountAndRebindsHealthySources) {
    p::DaemonStatus s = base_status();
    // One healthy source and one that was never set up, to show that a rejected login changes only
    // the first.
    s.sources = {source(p::SourceKind::Codex, p::SourceState::Healthy),
                 source(p::SourceKind::Pi, p::SourceState::NotFound)};
    s.local_health_events = {upload_event(7, false, "auth_rejected")};
    refresh_canonical_local_health(s, fixed_env());
    const auto& h = *s.canonical_health;
    EXPECT_EQ(h.account.state, p::LocalHealthAccountState::ReconnectRequired);
    EXPECT_EQ(h.account.setup_run_state, p::LocalSetupRunState::RebindRequired);
    EXPECT_EQ(h.account.setup_token_state, p::LocalSetupTokenState::RefreshRequired);
    EXPECT_EQ(h.account.device_state, p::LocalDeviceState::Inactive);
    // A healthy source can no longer be vouched for once the backend refuses the login, so it
    // turns Unknown, names the backend as authority and asks for sign-in.
    EXPECT_EQ(h.sources[0].state, p::LocalHealthSourceState::Unknown);
    EXPECT_EQ(h.sources[0].authority, p::LocalHealthAuthority::Backend);
    EXPECT_EQ(h.sources[0].blocking_reason, "auth_missing");
    EXPECT_EQ(h.sources[0].next_action, "sign_in");
    EXPECT_EQ(h.sources[1].state, p::LocalHealthSourceState::PendingSetup);  // left as it was
    ASSERT_EQ(h.blockers.size(), 2u);
    // The two blockers take their start from different places: auth_missing from the failed
    // upload, event 7, and reconnect_required from the time the status was generated.
    EXPECT_EQ(h.blockers[0].since, "2026-05-01T08:00:07Z");
    EXPECT_EQ(h.blockers[1].since, kGenerated);
}

TEST(HealthProjection, RuntimeEventHeartbeatAndRevisions) {
    p::DaemonStatus s = base_status();
    refresh_canonical_local_health(s, fixed_env());
    // The status began without events, so the single entry is the one the refresh appended itself.
    // Its id ends in the revision, here 1.
    ASSERT_EQ(s.local_health_events.size(), 1u);
    EXPECT_EQ(s.local_health_events[0].event_id, "evt_runtime_observed_1");
    EXPECT_EQ(s.canonical_health->revision, 1u);
    EXPECT_EQ(s.canonical_health->capabilities,
              (std::vector<std::string>{"backfill.v1", "health.v1", "service.reconcile", "source.remove"}));
    // Equals the generation time, not the environment's clock, which is a second earlier.
    EXPECT_EQ(s.canonical_health->fresh_until, kGenerated);
    EXPECT_EQ(s.runtime_heartbeat->executable_path, "/opt/dev/krelo-service");
    EXPECT_EQ(s.canonical_health->runtime.service_pid, 42u);
    EXPECT_EQ(s.canonical_health->runtime.service_executable_path_class, "dev");

    // Sequences 3 and 7 and a ledger completion at 9 give revision 10.
    p::DaemonStatus t = base_status();
    t.sources = {source(p::SourceKind::Codex, p::SourceState::Healthy)};
    t.local_health_events = {upload_event(3, true, nullptr), upload_event(7, true, nullptr)};
    p::LocalHealthCommandResultV1 done;
    // A completed command counts toward the revision as well. Here 9 is above both event
    // sequences, so the next revision is 9 + 1 = 10, where the events alone would give 8.
    done.completed_projection_revision = 9;
    t.command_ledger = {done};
    refresh_canonical_local_health(t, fixed_env());
    EXPECT_EQ(t.canonical_health->revision, 10u);
    // The source keeps 9, the ledger's completed revision, while the projection as a whole moves
    // on to 10.
    EXPECT_EQ(t.canonical_health->sources[0].projection_revision, 9u);
    // Matches the two upload events plus the runtime event added by this pass.
    EXPECT_EQ(t.canonical_health->evidence.size(), 3u);
    EXPECT_EQ(t.local_health_events.back().event_id, "evt_runtime_observed_10");
    // A second pass appends the next runtime event.
    refresh_canonical_local_health(t, fixed_env());
    // The event appended by the first pass now holds the highest number, 10, so this pass uses 11.
    EXPECT_EQ(t.local_health_events.back().event_id, "evt_runtime_observed_11");
}

TEST(SourceDescriptors, BuiltFromTheRegistry) {
    for (auto kind : p::kAllSources) {
        SCOPED_TRACE(std::string(p::wire_name(kind)));
        auto d = krelo::service::source_descriptor(kind);
        // One more than the seven operations each registry source lists: UninstallRestore is added
        // at the end by the descriptor.
        ASSERT_EQ(d.operations.size(), 8u);
        EXPECT_EQ(d.operations.back().operation, p::SourceOperation::UninstallRestore);
        for (const auto& op : d.operations) {
            bool approval = op.operation == p::SourceOperation::Repair ||
                            op.operation == p::SourceOperation::UninstallRestore;
            // Just the two operations named above need approval. The reason text follows a
            // different pair, MonitorQuota and UninstallRestore, so the two flags must not be
            // derived from each other.
            EXPECT_EQ(op.requires_approval, approval);
            EXPECT_EQ(op.reason.has_value(), op.operation == p::SourceOperation::MonitorQuota ||
                                                 op.operation == p::SourceOperation::UninstallRestore);
        }
        EXPECT_EQ(d.repair_owner, p::SourceStateOwner::LocalDaemon);
    }
    EXPECT_EQ(krelo::service::source_display_name(p::SourceKind::ClaudeCode), "Claude Code");

    // Plain auto makes a copy, so the edits below leave the shared registry untouched for other
    // tests.
    auto registry = krelo::service::registry();
    auto codex = std::find_if(registry.sources.begin(), registry.sources.end(),
                              [](const auto& e) { return e.source_id == "codex"; });
    ASSERT_NE(codex, registry.sources.end());
    auto& ops = codex->operations;
    // Two operations are removed but the error names only MonitorQuota, so the check reports a
    // single missing operation.
    std::erase(ops, p::SourceOperation::MonitorQuota);
    std::erase(ops, p::SourceOperation::Diagnostics);
    auto broken = krelo::service::source_descriptor_in(registry, p::SourceKind::Codex);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().message(),
              "generated connector registry source codex is missing required local operation MonitorQuota");
    // Clearing the vector invalidates codex and ops, so neither may be used after this point.
    registry.sources.clear();
    EXPECT_EQ(krelo::service::source_descriptor_in(registry, p::SourceKind::Pi).error().message(),
              "generated connector registry is missing source pi");
}

}  // namespace
