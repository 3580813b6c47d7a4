// The verify-source setup action with the fake agents and the fake backend:
// the smoke event, the recorded result and the outcome for a verified, an
// unverified and a failed smoke run, a failed wait, and Pi.
#include "krelo-service/sources/verify_source_action.h"

#include <chrono>

#include "krelo-core/process_runner.h"

#include "service/sources/install_fixture.h"

namespace krelo::service::testing {
namespace {

using namespace std::chrono_literals;
using protocol::SourceKind;

// run() gives the action the id "act 1". The space has to arrive percent-encoded as act%201, so an
// id pasted raw into the path would miss this route and only_event() would find nothing.
const std::string kEventsPath = "/api/v1/setup-runs/run_1/local-client/actions/act%201/events";

constexpr VerificationBounds kBounds{{5s, 1s}, {50ms, 300ms}};

// The constructor makes the backend accept the smoke event, so a test sets that route again only
// when it wants another answer, as AnEventThatCannotBeSentEndsTheAction does. The verification
// route is left to the tests, because its answer is what most of them vary.
class VerifySourceAction : public InstallHome {
protected:
    VerifySourceAction() { backend.route("POST", kEventsPath, FakeReply::json("{}")); }

    // The source goes in twice, as the enum and as the text of the action. The two spellings can
    // differ: ClaudeCode goes with "claude-code" here, while the event's metadata is expected to
    // say "claude_code".
    std::expected<SetupActionOutcome, LocalApiError> run(SourceKind source, std::string source_text) {
        return run_verify_source_action(daemon, backend.base_url(), creds, {"act 1", "verify_source", source_text},
                                        source, kBounds);
    }
    // Reads the backend's log afresh on each call and expects exactly one event in it, so a test
    // with two runs must clear the log between them. The count is an EXPECT because ASSERT macros
    // cannot be used in a function that returns a value. With no event at all the result is a null
    // value instead of an access past the end of the list.
    protocol::json::Value only_event() const {
        auto seen = backend.requests("POST", kEventsPath);
        EXPECT_EQ(seen.size(), 1u);
        return seen.empty() ? protocol::json::Value() : body_of(seen[0]);
    }

    SetupRunCredentials creds = credentials();
};

TEST_F(VerifySourceAction, VerifiedCodexRun) {
    install_agents({"codex"});
    backend.route("GET", kVerifyPath,
                  FakeReply::json(R"({"verified":true,"records_seen":1,"last_record_id":"r1",)"
                                  R"("last_received_at":"2026-01-01T00:00:09Z","smoke_after":"2026-01-01T00:00:00Z"})"));
    auto outcome = run(SourceKind::Codex, "codex");
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->status, "succeeded");
    // The number in the message is the reply's records_seen, here 1, and the wording stays plural
    // even for one record.
    EXPECT_EQ(outcome->message, "Saw 1 recent Codex telemetry records.");
    const auto& result = outcome->result;
    // A verified Codex result has no "status" key at all, while error_code below is present and
    // null. The two checks differ on purpose: find gives a null pointer for an absent key and a
    // null value for a key that is there.
    EXPECT_EQ(result.find("status"), nullptr);
    EXPECT_TRUE(result.find("verified")->as_bool());
    EXPECT_EQ(result.find("last_record_id")->as_string(), "r1");
    EXPECT_TRUE(result.find("error_code")->is_null());
    EXPECT_TRUE(result.find("smoke")->find("command_found")->as_bool());
    EXPECT_EQ(result.find("smoke")->find("exit_status")->as_u64(), 0u);

    const auto event = only_event();
    EXPECT_EQ(event.find("event_type")->as_string(), "smoke.completed");
    EXPECT_EQ(event.find("status")->as_string(), "succeeded");
    EXPECT_EQ(event.find("message")->as_string(), "Codex smoke session completed.");
    EXPECT_EQ(event.find("source")->as_string(), "codex");
    const auto* metadata = event.find("metadata");
    // Comparing the whole key list, not single keys, makes the test fail as soon as the metadata
    // gains or loses a field. The order compared is the one in which the object is iterated.
    std::vector<std::string> keys;
    for (const auto& [k, v] : metadata->as_object()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"command_found", "diagnostic", "duration_ms", "exit_status", "source"}));
    EXPECT_EQ(recorded_verifications(), std::vector<std::string>{"VerifyPassed"});
    EXPECT_EQ(health_of(SourceKind::Codex)->config.path_hint, "~/.codex/config.toml");
}

// Once the daemon is ending the smoke runs are refused: the action fails
// with an error of its own, and neither the backend nor the daemon's state
// gets a smoke event or a verification result.
TEST_F(VerifySourceAction, TheDaemonEndingSendsAndRecordsNothing) {
    // Everything a good run needs is in place: the agents, the success mode and a verified answer
    // from the backend. That leaves the ending daemon as the reason why the runs below fail.
    install_agents({"codex", "claude", "pi"});
    env.set("KRELO_FAKE_AGENT_MODE", "success");
    backend.route("GET", kVerifyPath, FakeReply::json(R"({"verified":true,"records_seen":1,"smoke_after":"s"})"));
    // Stays alive until the test ends, so it covers the three runs and the checks after the loop.
    core::ScopedTerminationBegunForTesting ending;
    const std::pair<SourceKind, const char*> cases[] = {
        {SourceKind::Codex, "codex"}, {SourceKind::ClaudeCode, "claude-code"}, {SourceKind::Pi, "pi"}};
    for (const auto& [source, text] : cases) {
        SCOPED_TRACE(text);
        auto outcome = run(source, text);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind(), LocalApiErrorKind::LocalOperationFailed);
        EXPECT_EQ(outcome.error().text(), "the service is ending");
        EXPECT_EQ(health_of(source), std::nullopt);
    }
    // Checked once after the loop, so a request, record or agent start from any of the three
    // sources would show up here.
    EXPECT_TRUE(backend.requests("POST", kEventsPath).empty());
    EXPECT_TRUE(backend.requests("GET", kVerifyPath).empty());
    EXPECT_TRUE(recorded_verifications().empty());
    EXPECT_TRUE(agent_runs().empty());
}

TEST_F(VerifySourceAction, UnverifiedAfterTheLimit) {
    install_agents({"claude"});
    backend.route("GET", kVerifyPath,
                  FakeReply::json(R"({"verified":false,"records_seen":0,"smoke_after":"2026-01-01T00:00:00Z"})"));
    auto outcome = run(SourceKind::ClaudeCode, "claude-code");
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    // Telemetry that does not arrive is an answer, not an error: the call itself returns a value,
    // and the failure is told by the outcome's status and the result's error_code.
    EXPECT_EQ(outcome->status, "failed");
    EXPECT_EQ(outcome->message, "No fresh Claude Code telemetry was processed after the smoke prompt.");
    EXPECT_EQ(outcome->result.find("error_code")->as_string(), "no_fresh_telemetry");
    EXPECT_EQ(outcome->result.find("error_message")->as_string(), outcome->message);
    // The event carries two spellings of the source: the action's own "claude-code" at the top
    // level and "claude_code" inside the metadata.
    EXPECT_EQ(only_event().find("source")->as_string(), "claude-code");
    EXPECT_EQ(only_event().find("metadata")->find("source")->as_string(), "claude_code");
    EXPECT_EQ(recorded_verifications(), std::vector<std::string>{"VerifyFailed"});
}

TEST_F(VerifySourceAction, FailedSmokeRuns) {
    install_agents({"codex"});
    env.set("KRELO_FAKE_AGENT_MODE", "usage_limit");
    auto limited = run(SourceKind::Codex, "codex");
    ASSERT_TRUE(limited) << limited.error().to_string();
    // A usage limit still lets the action succeed. The result carries the warning and the code
    // usage_limited, and the event repeats the warning.
    EXPECT_EQ(limited->status, "succeeded");
    EXPECT_EQ(limited->result.find("status")->as_string(), "warning");
    EXPECT_EQ(limited->result.find("error_code")->as_string(), "usage_limited");
    EXPECT_EQ(only_event().find("status")->as_string(), "warning");
    // No verification route was set in this test, and none is needed: a smoke run that did not
    // complete is not followed by a wait for telemetry.
    EXPECT_TRUE(backend.requests("GET", kVerifyPath).empty());

    // Drops the first run's event, because only_event() below expects exactly one. The daemon's
    // recorded verifications are not cleared, which is why the last check counts 2.
    backend.clear_requests();
    fs::remove(bin() / "codex");
    auto missing = run(SourceKind::Codex, "codex");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, "failed");
    EXPECT_EQ(missing->result.find("status")->as_string(), "failed");
    EXPECT_EQ(missing->result.find("error_code")->as_string(), "command_not_found");
    // The backend was not asked, yet the result still has verified and records_seen, filled with
    // false and 0.
    EXPECT_FALSE(missing->result.find("verified")->as_bool());
    EXPECT_EQ(missing->result.find("records_seen")->as_u64(), 0u);
    EXPECT_FALSE(only_event().find("metadata")->find("command_found")->as_bool());
    // The event says "warning" for the missing command as it did for the usage limit, although the
    // action's status is "failed" here and "succeeded" there.
    EXPECT_EQ(only_event().find("status")->as_string(), "warning");
    EXPECT_EQ(recorded_verifications().size(), 2u);
}

TEST_F(VerifySourceAction, AFailedWaitIsTheErrorAndNothingIsRecorded) {
    install_agents({"codex"});
    // The event route still answers normally, so the smoke run and its event go through and the
    // 404 hits the wait alone.
    backend.route("GET", kVerifyPath, FakeReply::json(R"({"error":"gone"})", 404));
    auto outcome = run(SourceKind::Codex, "codex");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().backend_details()->status, 404);
    EXPECT_TRUE(recorded_verifications().empty());
}

TEST_F(VerifySourceAction, AnEventThatCannotBeSentEndsTheAction) {
    install_agents({"codex"});
    // Replaces the answer set by the constructor. The event is sent before the wait starts, so the
    // 500 must end the action before any verification request or record.
    backend.route("POST", kEventsPath, FakeReply::json("{}", 500));
    auto outcome = run(SourceKind::Codex, "codex");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().backend_details()->status, 500);
    EXPECT_TRUE(backend.requests("GET", kVerifyPath).empty());
    EXPECT_TRUE(recorded_verifications().empty());
}

TEST_F(VerifySourceAction, PiDefaultRoute) {
    install_agents({"pi"});
    store_device();
    backend.route("GET", kVerifyPath,
                  FakeReply::json(R"({"verified":true,"records_seen":2,"smoke_after":"2026-01-01T00:00:00Z"})"));
    auto outcome = run(SourceKind::Pi, "pi");
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->status, "succeeded");
    // Pi counts model routes, not records: the reply has records_seen 2, but one route was
    // checked, so the message says 1.
    EXPECT_EQ(outcome->message, "Verified 1 Pi model routes.");
    // Unlike the Codex result, which has no "status" key when verified, the Pi result names its
    // status.
    EXPECT_EQ(outcome->result.find("status")->as_string(), "verified");
    EXPECT_EQ(outcome->result.find("routes_total")->as_u64(), 1u);
    EXPECT_EQ(outcome->result.find("routes_failed")->as_u64(), 0u);
    EXPECT_TRUE(outcome->result.find("error_code")->is_null());
    const auto event = only_event();
    EXPECT_EQ(event.find("status")->as_string(), "succeeded");
    EXPECT_EQ(event.find("metadata")->find("source")->as_string(), "pi");
    // The event tells of the smoke run on each route, one here. Whether telemetry was seen belongs
    // to the action's result, so the metadata must have no "verified" key.
    EXPECT_EQ(event.find("metadata")->find("route_results")->as_array().size(), 1u);
    EXPECT_EQ(event.find("metadata")->find("verified"), nullptr);
    EXPECT_EQ(recorded_verifications(), std::vector<std::string>{"VerifyPassed"});
}

}  // namespace
}  // namespace krelo::service::testing
