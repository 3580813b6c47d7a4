/*
 * Checks the JSON of machine health records: the projection itself, its member records, the events
 * and command results behind it, and the heartbeat made from a runtime identity. Small builders
 * supply plain records, and each test sets just the members it is about. Most checks look for
 * fragments or for the order of keys, so that unrelated members can change without breaking them.
 * The sequence rule and the heartbeat fallbacks are tested as plain functions.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "protocol/health_events.h"
#include "protocol/health_projection.h"
#include "support/json_checks.h"

using ::testing::HasSubstr;
using ::testing::Not;

using namespace krelo::protocol;

namespace {

using krelo::testing::keys_of;

// Leaves the user, org and device ids unset, which is what the first test relies on. All times
// share one value, since no check here depends on their order.
LocalMachineHealthV1 unbound_projection() {
    LocalMachineHealthV1 p;
    p.machine_id = "krm_0123456789abcdef0123456789abcdef";
    p.revision = 3;
    p.projection_revision = 3;
    p.capabilities = {"health.v1"};
    p.observed_at = p.computed_at = p.fresh_until = "2026-01-01T00:00:00Z";
    p.overall.state = LocalHealthOverallState::Healthy;
    p.runtime.daemon_version = "1.2.3";
    p.runtime.started_at = p.runtime.last_seen_at = p.observed_at;
    return p;
}

TEST(HealthProjection, UnboundMachineAndEmptyLists) {
    LocalMachineHealthV1 p = unbound_projection();
    const std::string compact = to_compact_json(p);
    const auto keys = keys_of(compact);
    EXPECT_EQ(keys.front(), "schema_version");
    EXPECT_EQ(keys.back(), "evidence");
    // The quotes are part of the search text, so only a whole JSON string matches and not a longer
    // name that contains it.
    for (const char* absent : {"user_id", "org_id", "device_id"})
        EXPECT_THAT(compact, Not(HasSubstr(std::string("\"") + absent + "\""))) << absent;
    // The builder sets none of these schema, protocol and projection versions; they come from the
    // record's own defaults. Changing a default changes the text that consumers see.
    EXPECT_THAT(compact, HasSubstr(R"("schema_version":1,"schema_version_name":"local_machine_health.v1")"));
    EXPECT_THAT(compact, HasSubstr(R"("protocol_version":"local_control.v15","projection_version":"health_projection.v1")"));
    EXPECT_THAT(compact, HasSubstr(R"("overall":{"state":"healthy","severity":"info"})"));
    EXPECT_THAT(compact, HasSubstr(R"("sources":[],"blockers":[],"evidence":[])"));

    // With the id set, its key is written and sorts last, so this also proves that the key was
    // missing above because it was unset.
    p.user_id = "usr_1";
    const std::string sorted = json::to_sorted(to_value(p));
    const auto sorted_keys = keys_of(sorted);
    EXPECT_EQ(sorted_keys.front(), "account");
    EXPECT_EQ(sorted_keys.back(), "user_id");
}

TEST(HealthProjection, MemberRecords) {
    // The app is not set and comes out as codex, its default. Optional members left unset are
    // dropped from the text, so what is shown is the full record.
    LocalHealthSourceV1 s;
    s.source_id = "src_codex";
    s.state = LocalHealthSourceState::Healthy;
    s.authority = LocalHealthAuthority::Verify;
    s.authority_at = "t";
    s.next_action = "WriteConfig";
    s.projection_revision = 2;
    EXPECT_EQ(to_compact_json(s),
              R"({"source_id":"src_codex","app":"codex","state":"healthy","authority":"verify","authority_at":"t",)"
              R"("next_action":"WriteConfig","projection_revision":2})");

    // Filled by position, so the order of the declared members matters: most are strings, and
    // swapping two of them would still compile. The expected text ties each value to its key.
    LocalHealthBlockerV1 b{"owner_conflict", LocalHealthSeverity::Blocking, "runtime", LocalHealthAuthority::Backend,
                           "t", "reconcile LaunchAgent owner before repair or upgrade"};
    EXPECT_EQ(to_compact_json(b),
              R"({"code":"owner_conflict","severity":"blocking","owner":"runtime","source":"backend","since":"t",)"
              R"("clear_condition":"reconcile LaunchAgent owner before repair or upgrade"})");

    RuntimeIdentityV1 r;
    r.install_owner = InstallOwner::AppBundle;
    // The path class is derived from the install owner by the caller and stored as text. Changing
    // install_owner later does not update it.
    r.service_executable_path_class = std::string(service_executable_path_class(r.install_owner));
    r.service_pid = 4242;
    const std::string rt = to_compact_json(r);
    EXPECT_THAT(rt, HasSubstr(R"("service_pid":4242,"service_executable_path_class":"app_bundle_helper")"));
    // Clearing the process id removes the key, rather than writing null or 0.
    r.service_pid.reset();
    EXPECT_THAT(to_compact_json(r), Not(HasSubstr("service_pid")));
    EXPECT_EQ(service_executable_path_class(InstallOwner::Homebrew), "homebrew");
    EXPECT_EQ(service_executable_path_class(InstallOwner::Unknown), "unknown");

    LocalHealthAccountV1 a;
    // A default control state is still a value, so the key appears with all four permissions
    // false.
    a.telemetry_controls = OrgTelemetryControlState{};
    EXPECT_EQ(to_compact_json(a),
              R"({"state":"unknown","device_state":"unknown","setup_run_state":"unknown","setup_token_state":"unknown",)"
              R"("telemetry_controls":{"read_only":false,"can_mutate_sources":false,"can_enable_telemetry":false,"can_disable_telemetry":false}})");
}

LocalHealthEventV1 event(std::uint64_t sequence) {
    LocalHealthEventV1 e;
    e.event_id = "evt_runtime_observed_" + std::to_string(sequence);
    e.event_type = "MachineRuntimeObserved";
    e.sequence = sequence;
    return e;
}

// The completed revision must be at least 1, because the subtraction is unsigned and 0 would wrap
// to the maximum.
LocalHealthCommandResultV1 ledger_entry(std::uint64_t completed) {
    LocalHealthCommandResultV1 c;
    c.completed_projection_revision = completed;
    c.started_projection_revision = completed - 1;
    return c;
}

TEST(HealthEvents, NextSequence) {
    struct Case {
        std::vector<LocalHealthEventV1> events;
        std::vector<LocalHealthCommandResultV1> ledger;
        std::uint64_t next;
    };
    // The next sequence is one above the highest number in either list, or 1 when both are empty.
    // Events 4 and 2 give 5, so list order does not matter, and event 4 with a ledger entry
    // completed at 9 gives 10. At the maximum the result stays there instead of wrapping to 0,
    // which would look like a restart.
    const Case cases[] = {
        {{}, {}, 1},
        {{event(4), event(2)}, {}, 5},
        {{event(4)}, {ledger_entry(9)}, 10},
        {{}, {ledger_entry(6)}, 7},
        {{event(UINT64_MAX)}, {}, UINT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(next_health_sequence(c.events, c.ledger), c.next);
}

TEST(HealthEvents, VerificationEventAndLedgerEntry) {
    LocalHealthEventV1 e = event(7);
    e.event_id = "evt_verify_codex_7";
    e.event_type = "VerifyPassed";
    e.authority = LocalHealthAuthority::Verify;
    e.source_id = "src_codex";
    e.action_id = "verify_codex";
    // Pushed in the order status, records_seen, current, so that sorting of the payload can be
    // seen in the pretty text.
    json::Value payload = json::Value::object();
    payload.push("status", "verified");
    payload.push("records_seen", 3);
    payload.push("current", true);
    e.payload.value = payload;
    const std::string pretty = to_pretty_json(e);
    // Payload keys are sorted even in the pretty form; record keys are not.
    EXPECT_THAT(pretty, HasSubstr("\"payload\": {\n    \"current\": true,\n    \"records_seen\": 3,\n    \"status\": \"verified\"\n  }"))
        << pretty;
    // The compact form has the optional source and action ids ahead of the payload; the sorted
    // form below puts action_id first and source_id last.
    EXPECT_EQ(keys_of(to_compact_json(e)),
              (std::vector<std::string>{"event_id", "event_schema_version", "event_type", "machine_id", "observed_at",
                                        "sequence", "authority", "source_id", "action_id", "payload"}));
    EXPECT_EQ(keys_of(json::to_sorted(to_value(e))),
              (std::vector<std::string>{"action_id", "authority", "event_id", "event_schema_version", "event_type",
                                        "machine_id", "observed_at", "payload", "sequence", "source_id"}));
    // A runtime event concerns no source or action, and both keys are then left out.
    const std::string runtime = to_compact_json(event(1));
    EXPECT_THAT(runtime, Not(HasSubstr("source_id")));
    EXPECT_THAT(runtime, Not(HasSubstr("action_id")));

    // The builder gives started 6 and completed 7. A successful result has no error code, and its
    // key must be absent, not null.
    LocalHealthCommandResultV1 ok = ledger_entry(7);
    ok.status = LocalHealthCommandStatus::Succeeded;
    ok.terminal = true;
    ok.message = "Verified.";
    const std::string text = to_compact_json(ok);
    EXPECT_THAT(text, HasSubstr(R"("command_schema_version":"local_command.v1","status":"succeeded","terminal":true,)"
                        R"("started_projection_revision":6,"completed_projection_revision":7)"))
        << text;
    EXPECT_THAT(text, Not(HasSubstr("error_code")));
}

TEST(HealthEvents, HeartbeatFallbacks) {
    // No executable path is set, so the heartbeat says unknown, and the launchd label is the
    // default one. The machine id, revision and capabilities come from the arguments, not from the
    // identity.
    RuntimeIdentityV1 r;
    r.daemon_version = "1.2.3";
    r.install_owner = InstallOwner::Homebrew;
    r.started_at = r.last_seen_at = "t";
    MachineRuntimeHeartbeatV1 h = heartbeat_from_runtime(r, "krm_1", 5, {"health.v1"});
    EXPECT_EQ(to_compact_json(h),
              R"({"schema_version":"machine_runtime_heartbeat.v1","machine_id":"krm_1","daemon_version":"1.2.3",)"
              R"("protocol_version":"local_control.v15","health_schema_version":"local_machine_health.v1",)"
              R"("executable_path":"unknown","install_owner":"homebrew","launchd_label":"local.krelo.service",)"
              R"("started_at":"t","last_seen_at":"t","health_projection_revision":5,"capabilities":["health.v1"]})");
    // Once the identity has a path and a label of its own, these are passed on in place of the
    // fallbacks.
    r.service_executable_path = "/opt/krelo/bin/krelo-service";
    r.launchd_label = "custom.label";
    h = heartbeat_from_runtime(r, "krm_1", 5, {});
    EXPECT_EQ(h.executable_path, "/opt/krelo/bin/krelo-service");
    EXPECT_EQ(h.launchd_label, "custom.label");
    EXPECT_EQ(to_compact_json(EventStatus::Skipped), "\"skipped\"");
}

}  // namespace
