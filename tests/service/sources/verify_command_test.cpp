// The "verify" command in this process, through the request handler: the
// caller check, the configuration checks and repair, the account,
// connection, token and relay-device checks, the smoke prompt and the
// backend wait with the fake tools and the fake backend, the recorded
// result and the health keys of the answer.
#include <gmock/gmock.h>
#include "krelo-service/sources/verify_command.h"

#include <chrono>

#include "krelo-core/process_runner.h"

#include "krelo-service/control/request_handler.h"
#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/sources/telemetry_env.h"
#include "krelo-service/state/repair_lease.h"
#include "service/sources/install_fixture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::service::testing {
namespace {

namespace json = protocol::json;
using namespace std::chrono_literals;
using protocol::SourceKind;
using Status = protocol::SourceVerificationStatus;

// The count is inserted without quotes so that it is a JSON number. smoke_after is a fixed time in
// the past, which lets a test see that the reported value is the backend's and not the moment the
// command started.
std::string verified_answer(int records) {
    return R"({"verified":true,"records_seen":)" + std::to_string(records) +
           R"(,"last_record_id":"rec_1","last_received_at":"2026-01-01T00:00:07Z","smoke_after":"2026-01-01T00:00:00Z"})";
}

// Most tests send the command as JSON text through the request handler and read the parsed answer.
// Two call verify_source directly, to pass an empty caller identity or short timings.
class VerifyCommand : public InstallHome {
protected:
    // Signed in, with the run's token, a relay device, the fake tools and a
    // Codex configuration that routes to the relay.
    void ready() {
        connect_account();
        store_setup_run();
        store_device();
        install_agents({"codex", "claude"});
        // Port 43119 is the one the daemon expects: a config with another port counts as drift,
        // and a repair puts this one back. Claude Code and Pi are not configured here, so their
        // tests have to see to that themselves.
        ASSERT_TRUE(patch_codex_config_with_relay_base("http://127.0.0.1:43119"));
    }
    // A token of nullopt leaves the field out of the request altogether, which is a different
    // refusal from sending a wrong token.
    json::Value verify(std::string_view source, bool repair = false, std::optional<std::string> token = kInstallToken) {
        std::string text = R"({"request_id":"v","protocol_version":15,)";
        // The token is quoted and escaped by the JSON writer, but the source goes into the text as
        // it stands, so pass plain source names.
        if (token) text += "\"token\":" + json::to_compact(json::Value(*token)) + ",";
        text += R"("command":"verify","source":")" + std::string(source) + R"(","repair":)" + (repair ? "true" : "false") + "}";
        ::testing::internal::CaptureStderr();
        // Stderr is captured around this one call. The capture has to be ended before the next one
        // starts, since the test library allows one at a time, and stderr_text therefore holds the
        // output of the latest call.
        auto answer = parsed_json(handle_request_json_with_peer(daemon, text, std::nullopt, "req_socket_invalid"));
        stderr_text = ::testing::internal::GetCapturedStderr();
        return answer;
    }
    // Expects a successful answer and prints the whole of it if it is not. Check a refused request
    // with error_of instead, because its "ok" is false.
    static json::Value payload(const json::Value& answer) {
        EXPECT_TRUE(answer.find("ok")->as_bool()) << json::to_compact(answer);
        const json::Value* p = answer.find("payload");
        return p ? *p : json::Value();
    }
    // Reads the message code of a result. A check that does not pass, such as config_missing, is
    // still an "ok" answer with a payload.
    static std::string code_of(const json::Value& answer) { return payload(answer).find("message")->find("code")->as_string(); }
    // Gives an empty string when there is no error, so a request that was wrongly accepted shows
    // up as a plain mismatch of codes.
    static std::string error_of(const json::Value& answer) {
        const json::Value* e = answer.find("error");
        return e && e->is_object() ? e->find("code")->as_string() : "";
    }

    std::string stderr_text;
};

TEST_F(VerifyCommand, VerifiedCodexAnswerWithItsHealthKeys) {
    ready();
    backend.route("GET", kVerifyPath, FakeReply::json(verified_answer(1)));
    const json::Value p = payload(verify("codex"));
    EXPECT_EQ(p.find("status")->as_string(), "verified");
    EXPECT_TRUE(p.find("verified")->as_bool());
    EXPECT_EQ(p.find("message")->find("text")->as_string(), "Saw 1 recent Codex telemetry record.");
    EXPECT_EQ(p.find("records_seen")->as_u64(), 1u);
    EXPECT_EQ(p.find("smoke_after")->as_string(), "2026-01-01T00:00:00Z");
    EXPECT_TRUE(p.find("config")->find("discovered")->as_bool());
    // A null pointer means the key is absent, not that its value is null. The Pi test below is
    // where route_results appears.
    EXPECT_EQ(p.find("route_results"), nullptr);
    for (const char* key : {"canonical_health", "runtime_heartbeat", "local_health_events", "command_ledger"})
        EXPECT_NE(p.find(key), nullptr) << key;
    EXPECT_FALSE(p.find("command_ledger")->as_array().empty());
    // The skipped health upload is reported on stderr alone; the answer is still ok and verified.
    EXPECT_TRUE(stderr_text.starts_with("manual local health projection upload skipped: ")) << stderr_text;
    EXPECT_EQ(recorded_verifications(), std::vector<std::string>{"VerifyPassed"});
    EXPECT_EQ(agent_runs().size(), 1u);

    // Replaces the route with a count of two, because the text has a singular form for one record
    // and a plural for more.
    backend.route("GET", kVerifyPath, FakeReply::json(verified_answer(2)));
    EXPECT_EQ(payload(verify("codex")).find("message")->find("text")->as_string(), "Saw 2 recent Codex telemetry records.");
}

TEST_F(VerifyCommand, CallersThatAreNotAuthorisedGetNothing) {
    ready();
    // With this switch on, an authorised caller would get patch_disabled. Seeing the authorisation
    // errors instead shows that the caller is checked first.
    env.set("KRELO_PATCH_CODEX_DISABLED", "1");
    EXPECT_EQ(error_of(verify("codex", false, "wrong")), "local_auth_failed");
    EXPECT_EQ(error_of(verify("codex", true, std::nullopt)), "local_client_not_trusted");
    EXPECT_TRUE(recorded_verifications().empty());
    // A default LocalClientAuth carries no proof of the caller. Calling verify_source directly
    // shows that it refuses by itself and does not rely on the request handler.
    LocalClientAuth untrusted;
    auto direct = verify_source(daemon, untrusted, SourceKind::Codex, false);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind(), LocalApiErrorKind::LocalClientNotTrusted);
}

TEST_F(VerifyCommand, ThePatchSwitchAnswersWithoutASmokePrompt) {
    ready();
    env.set("KRELO_PATCH_CODEX_DISABLED", "1");
    // Asking for a repair makes no difference: the switch is obeyed with and without it, so the
    // user's opt-out is not overridden.
    for (bool repair : {false, true}) {
        const json::Value p = payload(verify("codex", repair));
        EXPECT_EQ(p.find("status")->as_string(), "warning");
        EXPECT_EQ(code_of(verify("codex", repair)), "patch_disabled");
        // The key is present but null, because no smoke prompt was started whose time could be
        // given.
        EXPECT_TRUE(p.find("smoke_after")->is_null());
    }
    EXPECT_TRUE(agent_runs().empty());
    // Only the health projection's own upload reaches the backend: no marker,
    // no verification poll.
    for (const auto& r : backend.requests())
        EXPECT_TRUE(r.path.ends_with("/relay-token") || r.path.starts_with("/api/v1/apps/health/")) << r.path;
}

TEST_F(VerifyCommand, ConfigurationMissingDriftedAndRepaired) {
    ready();
    // Missing, drifted and repaired are tried in turn on the same file, so the order of these
    // blocks matters.
    fs::remove(codex_config());
    const json::Value missing = payload(verify("codex"));
    EXPECT_EQ(missing.find("message")->find("code")->as_string(), "config_missing");
    EXPECT_EQ(missing.find("message")->find("text")->as_string(),
              "Codex telemetry config is missing. Use Repair in the Krelo app to update it, then run Verify again.");

    // Writes a complete config with port 9 instead of 43119, which makes it drifted and not
    // missing.
    ASSERT_TRUE(patch_codex_config_with_relay_base("http://127.0.0.1:9"));
    EXPECT_EQ(code_of(verify("codex")), "config_drift");
    EXPECT_TRUE(agent_runs().empty());

    // The verification route is first needed here, since the two calls above end at the
    // configuration check, before any smoke run or poll.
    backend.route("GET", kVerifyPath, FakeReply::json(verified_answer(3)));
    // The repair and the verification happen in one call: the drift is corrected first, then the
    // same request goes on to the smoke prompt and the wait.
    const json::Value repaired = payload(verify("codex", true));
    EXPECT_EQ(repaired.find("status")->as_string(), "verified");
    EXPECT_TRUE(repaired.find("config")->find("drift")->as_array().empty());
    EXPECT_EQ(codex_config_relay_port(read_bytes(codex_config())), 43119);
    // One backup, of the drifted file the repair replaced. The write before it followed the remove
    // and had no file to save.
    EXPECT_EQ(count_in(backups("codex")), 1u);
    // Taking the repair lock again succeeds only if the command has released it.
    EXPECT_TRUE(daemon.acquire_repair_lock_authorized(SourceKind::Codex).has_value());
}

TEST_F(VerifyCommand, AccountConnectionTokenAndDeviceChecks) {
    // Leaves out ready() and adds one precondition at a time. Each call therefore stops at the
    // next check, which fixes their order: account, connection, token, relay device.
    install_agents({"codex"});
    ASSERT_TRUE(patch_codex_config_with_relay_base("http://127.0.0.1:43119"));
    EXPECT_EQ(code_of(verify("codex")), "account_not_connected");
    EXPECT_TRUE(recorded_verifications().empty());  // not recorded

    // A connected account without a connection to the backend gets past the first check and stops
    // at the second.
    protocol::LocalAccountBinding account;
    account.state = protocol::LocalAccountState::Connected;
    daemon.with_account(account);
    EXPECT_EQ(code_of(verify("codex")), "reconnect_required");

    daemon.with_connection(connection());
    EXPECT_EQ(code_of(verify("codex")), "setup_run_token_missing");

    store_setup_run();
    const json::Value p = payload(verify("codex"));
    EXPECT_EQ(p.find("message")->find("code")->as_string(), "relay_device_not_provisioned");
    EXPECT_EQ(p.find("status")->as_string(), "reconnect_required");
    EXPECT_TRUE(agent_runs().empty());
    // Four calls but three records: reconnect_required, setup_run_token_missing and
    // relay_device_not_provisioned are kept, account_not_connected is not.
    EXPECT_EQ(recorded_verifications().size(), 3u);
}

TEST_F(VerifyCommand, AResumedSignInIsVerifiedAndItsClaimDropped) {
    ready();
    protocol::LocalAccountBinding pending;
    // Replaces the connected account from ready() with one whose claim is still pending. The
    // connection, token and device are in place, so the verification can go on and leaves the
    // account Connected.
    pending.state = protocol::LocalAccountState::ClaimPending;
    pending.user = protocol::LocalAccountUser{"usr_1", "dev@example.com", std::nullopt};
    daemon.with_account(pending);
    backend.route("GET", kVerifyPath, FakeReply::json(verified_answer(1)));
    EXPECT_EQ(code_of(verify("codex")), "verified");
    auto status = daemon.status_for_authorized_client();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->account.state, protocol::LocalAccountState::Connected);
}

TEST_F(VerifyCommand, SmokeAndWaitFailures) {
    ready();
    env.set("KRELO_FAKE_AGENT_MODE", "usage_limit");
    const json::Value limited = payload(verify("codex"));
    EXPECT_EQ(limited.find("status")->as_string(), "warning");
    EXPECT_EQ(limited.find("message")->find("code")->as_string(), "usage_limited");
    // Unlike the answer of the patch switch, this one has a time, because the smoke prompt was
    // started before it hit the usage limit.
    EXPECT_FALSE(limited.find("smoke_after")->is_null());

    // The smoke run has to succeed again, or the command would end before the wait and the 404
    // would not be seen.
    env.set("KRELO_FAKE_AGENT_MODE", "success");
    backend.route("GET", kVerifyPath, FakeReply::json("{}", 404));
    const json::Value missing = payload(verify("codex"));
    EXPECT_EQ(missing.find("status")->as_string(), "reconnect_required");
    EXPECT_EQ(missing.find("message")->find("code")->as_string(), "setup_run_missing");

    backend.route("GET", kVerifyPath,
                  FakeReply::json(R"({"verified":false,"records_seen":2,"last_record_id":"old","smoke_after":"s"})"));
    // The settings and the environment file, as a repair writes them.
    ASSERT_TRUE(patch_claude_code_relay_files(install_machine().machine_id, "http://127.0.0.1:43119"));
    LocalClientAuth auth{LocalClientAuth::Kind::Token, kInstallToken};
    // The direct call is what allows short timings; the last pair is the 50ms pause and 200ms
    // limit of the backend wait, so the test does not sit through a full wait.
    auto stale = verify_source(daemon, auth, SourceKind::ClaudeCode, false, {{5s, 1s}, {50ms, 200ms}});
    ASSERT_TRUE(stale) << stale.error().to_string();
    EXPECT_EQ(stale->status, Status::NoFreshTelemetry);
    EXPECT_EQ(stale->message.text,
              "No Claude Code telemetry arrived after the smoke session. Check that Claude Code telemetry export is "
              "enabled, then retry Verify.");
    // The count, record id and smoke_after of the last unverified answer are passed on. Two
    // records seen do not make the result fresh, as the backend's verified flag decides.
    EXPECT_EQ(stale->records_seen, 2u);
    EXPECT_EQ(stale->last_record_id, "old");
    EXPECT_EQ(stale->smoke_after, "s");
}

// Once the daemon is ending the smoke runs are refused: the answer is an
// error of its own (never a missing tool), and no verification result,
// health record or event is kept.
TEST_F(VerifyCommand, TheDaemonEndingRecordsNothing) {
    ready();
    // ready() installs codex and claude, so Pi is added here and the Claude settings are written
    // below. Each source then gets as far as its smoke run instead of stopping at an earlier
    // check.
    install_agents({"pi"});
    ASSERT_TRUE(patch_claude_code_settings_with_relay_base(install_machine().machine_id, "http://127.0.0.1:43119"));
    env.set("KRELO_FAKE_AGENT_MODE", "success");
    // The backend would answer verified if asked, so the empty request list at the end shows that
    // the wait was not reached.
    backend.route("GET", kVerifyPath, FakeReply::json(verified_answer(1)));
    // Declared after the setup and in force until the test ends, so it covers the three calls and
    // the checks after them.
    core::ScopedTerminationBegunForTesting ending;
    for (const char* source : {"codex", "claude_code", "pi"}) {
        SCOPED_TRACE(source);
        const json::Value answer = verify(source);
        EXPECT_EQ(error_of(answer), "internal");
        EXPECT_THAT(json::to_compact(answer), HasSubstr("the service is ending")) << json::to_compact(answer);
        EXPECT_THAT(json::to_compact(answer), Not(HasSubstr("command_not_found")));
    }
    EXPECT_TRUE(recorded_verifications().empty());
    for (auto source : protocol::kAllSources) EXPECT_EQ(health_of(source), std::nullopt);
    EXPECT_TRUE(agent_runs().empty());
    EXPECT_TRUE(backend.requests("GET", kVerifyPath).empty());
}

TEST_F(VerifyCommand, PiRunsItsRouteChecks) {
    ready();
    install_agents({"pi"});
    backend.route("GET", kVerifyPath, FakeReply::json(verified_answer(1)));
    // The repair flag is needed because ready() writes no Pi configuration; the command creates it
    // and then verifies.
    const json::Value p = payload(verify("pi", true));
    EXPECT_EQ(p.find("status")->as_string(), "verified");
    EXPECT_EQ(p.find("route_results")->as_array().size(), 1u);
    const auto runs = agent_runs();
    // These two assertions stop the test before back() or front() is called on an empty list,
    // which would be undefined behaviour.
    ASSERT_FALSE(runs.empty()) << "pi was not run";
    ASSERT_FALSE(runs.back().empty()) << "pi was run without arguments";
    EXPECT_EQ(runs.back().front(), "--no-builtin-tools");
}

}  // namespace
}  // namespace krelo::service::testing
