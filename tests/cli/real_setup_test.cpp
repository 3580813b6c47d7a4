// `krelo setup`, `krelo login` and `krelo sessions` as programs against the
// real daemon and the fake backend. The browser is a script named like the
// desktop's opener, first on the client's PATH: it "approves" the claim by
// calling the fake backend, which then answers the claim's completion.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "cli/program_run.h"
#include "protocol/json/reader.h"
#include "support/daemon_process.h"
#include "support/fake_backend.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::cli::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using krelo::testing::DaemonProcess;
using krelo::testing::FakeBackend;
using krelo::testing::FakeReply;

const std::string kRun = "/api/v1/setup-runs/run_1/local-client/";
const std::string kRelayToken = "/api/v1/telemetry/devices/dev_1/relay-token";
const std::string kHealthHeartbeat = "/api/v1/apps/health/heartbeat";
const std::string kHealthProjection = "/api/v1/apps/health/projection";
const std::string kActivityHint = "/api/v1/agent-session-snapshots/activity-hints";
const std::string kAgentStatus = "/api/v1/agent-status/snapshots";
const std::string kCollectorStatus = "/api/v1/agent-session-snapshots/status";

std::string detail(const std::string& status) {
    return R"({"run":{"id":"run_1","status":")" + status +
           R"("},"sources":[{"source":"codex","detected":true,"readiness_percent":40,"state":"pending"}]})";
}

class RealSetup : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(daemon.root() / "no-agents");
        fs::create_directories(opener_dir());
        daemon.env()["KRELO_API_BASE_URL"] = backend.base_url();
        daemon.env()["KRELO_COMMAND_SEARCH_PATH"] = (daemon.root() / "no-agents").string();
        ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
        // The browser: one POST to the claim page it is given, nothing printed.
        write_script(opener_dir() / "xdg-open", "exec curl -s -o /dev/null -X POST --data approve \"$1\"\n");
    }
    fs::path opener_dir() const { return daemon.root() / "opener"; }
    // The id the daemon gave this machine at its start.
    std::string machine_id() const {
        auto machine = protocol::json::parse(read_text(daemon.support_dir() / "machine.json"));
        return machine && machine->find("machine_id") ? machine->find("machine_id")->as_string() : "";
    }
    RunResult krelo(const std::vector<std::string>& args) const {
        return run_program(daemon.root(), args, client_env_for(daemon, opener_dir().string() + ":/usr/bin:/bin"));
    }
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        for (const auto& r : backend.requests()) out.push_back(r.method + " " + r.path);
        return out;
    }

    FakeBackend backend;
    DaemonProcess daemon;
};

TEST_F(RealSetup, BrowserSignInThenTheQueuedActionsThenTheReadQueries) {
    const std::string complete = "/api/v1/setup-claims/CODE-1/local-client/complete";
    backend.route("POST", "/api/v1/setup-claims",
                  FakeReply::json(R"({"claim_code":"CODE-1","claim_token":"claim-secret","claim_url":")" +
                                  backend.url("/claim?from=test") + R"(","expires_at":"2026-02-01T00:00:00Z"})"));
    backend.route("POST", "/claim", FakeReply::json("{}"));
    backend.route("POST", complete, FakeReply::json(R"({"error":"setup claim is pending"})", 409));
    backend.route("POST", kRun + "scan-result", {FakeReply::json(detail("running")), FakeReply::json(detail("succeeded"))});
    backend.route("POST", kRun + "heartbeat", FakeReply::json("{}"));
    backend.route("GET", kRun + "next-action",
                  {FakeReply::json(R"({"action":{"id":"act_1","action_type":"install_source","source":"codex"}})"),
                   FakeReply::json(R"({"action":null})")});
    backend.route("POST", kRun + "actions/act_1/events", FakeReply::json("{}"));
    backend.route("POST", kRun + "actions/act_1/complete", FakeReply::json(detail("running")));
    // The install action's own exchanges: its install session, the device
    // registration, a relay token and the verification marker.
    backend.route("POST", kRun + "install-sessions",
                  FakeReply::json(R"({"install_session_id":"is_1","install_session_token":"ist-secret"})"));
    backend.route("POST", "/api/v1/telemetry/devices/install-sessions/is_1/events", FakeReply::json("{}"));
    backend.route("POST", "/api/v1/telemetry/devices/register",
                  FakeReply::json(R"({"device":{"id":"dev_1","machine_id":")" + machine_id() + R"(","sources":["codex"]},)"
                                  R"("device_secret":"dev-secret"})"));
    backend.route("POST", kRelayToken, FakeReply::json(R"({"token":"relay-token-1"})"));
    backend.route("POST", "/v1/metrics", FakeReply::json("{}"));
    // The sync pass the device registration asks for.
    backend.route("POST", kHealthHeartbeat, FakeReply::json("{}"));
    backend.route("POST", kHealthProjection, FakeReply::json("{}"));
    backend.route("GET", kActivityHint,
                  FakeReply::json(R"({"source":"codex","server_time":"2026-01-01T00:00:00Z","last_data_at":null,)"
                                  R"("record_count_15m":0,"record_count_24h":0,"local_usage_reconciliation_enabled":false,)"
                                  R"("backfill_window_days":30,"recommended_scan_after":"2026-01-01T00:05:00Z"})"));
    backend.route("POST", kAgentStatus, FakeReply::json(R"({"accepted":1,"machine_id":"krm_backend","sources":[]})"));
    backend.route("POST", kCollectorStatus,
                  FakeReply::json(R"({"source":"codex","machine_id":"krm_backend","accepted":true,"disabled":false})"));

    // The backend approves the claim once the browser has called on it.
    std::thread approver([&] {
        for (int i = 0; i < 1200 && backend.requests("POST", "/claim").empty(); ++i) std::this_thread::sleep_for(50ms);
        backend.route("POST", complete,
                      FakeReply::json(R"({"setup_run_id":"run_1","setup_run_token":"run-secret","setup_run_token_expires_at":)"
                                      R"("2026-03-01T00:00:00Z","connected_at":"2026-01-05T00:00:00Z","user":{"id":"usr_1",)"
                                      R"("email":"a@example.test"},"organization":{"id":"org_1","name":"Org"},)"
                                      R"("relay_device":{"id":"dev_1","sources":["codex"]},"relay_device_secret":"dev-secret"})"));
    });
    auto r = krelo({"setup", "--timeout", "60"});
    approver.join();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string claim_url = backend.url("/claim?from=test");
    EXPECT_EQ(r.out.rfind("Opened Krelo in your browser.\nOpen: " + claim_url + "&nonce=", 0), 0u) << r.out;
    EXPECT_THAT(r.out, HasSubstr("\nCode: CODE-1\nWaiting for browser approval.\nBrowser approval received. Continuing setup.\n"))
        << r.out;
    EXPECT_EQ(r.err, "");
    for (const char* secret : {"claim-secret", "run-secret", "dev-secret", "ist-secret", "relay-token-1"}) {
        EXPECT_THAT(r.out, Not(HasSubstr(secret))) << secret;
        EXPECT_THAT(daemon.stderr_text(), Not(HasSubstr(secret))) << secret;
    }

    // The backend saw the whole run, in its order (the install action's own
    // exchanges and the sync pass it starts are checked apart).
    std::vector<std::string> seen;
    for (const auto& entry : log())
        if ((entry.find("/api/v1/setup-") != std::string::npos && entry.find("install-sessions") == std::string::npos) ||
            entry == "POST /claim")
            seen.push_back(entry);
    const auto completions = backend.requests("POST", complete).size();
    ASSERT_GE(completions, 1u);
    std::vector<std::string> want{"POST /api/v1/setup-claims", "POST /claim"};
    for (std::size_t i = 0; i < completions; ++i) want.push_back("POST " + complete);
    for (const std::string& step :
         {"POST " + kRun + "scan-result", "POST " + kRun + "heartbeat", "GET " + kRun + "next-action",
          "POST " + kRun + "actions/act_1/events", "POST " + kRun + "actions/act_1/complete",
          "POST " + kRun + "heartbeat", "GET " + kRun + "next-action", "POST " + kRun + "scan-result",
          "POST " + kRun + "heartbeat", "GET " + kRun + "next-action"})
        want.push_back(step);
    EXPECT_EQ(seen, want);
    // The queued install ran for real: an install session, the device
    // registered, the marker sent, Codex's configuration written.
    const auto action_completions = backend.requests("POST", kRun + "actions/act_1/complete");
    ASSERT_FALSE(action_completions.empty()) << "the install action was never completed";
    EXPECT_THAT(action_completions[0].body, HasSubstr(R"("status":"succeeded")"));
    EXPECT_EQ(backend.requests("POST", kRun + "install-sessions").size(), 1u);
    EXPECT_EQ(backend.requests("POST", "/api/v1/telemetry/devices/register").size(), 1u);
    EXPECT_GE(backend.requests("POST", "/v1/metrics").size(), 1u);
    EXPECT_TRUE(fs::exists(daemon.root() / "home" / ".codex" / "config.toml"));
    EXPECT_TRUE(fs::exists(daemon.support_dir() / "connection.json"));
    EXPECT_TRUE(fs::exists(daemon.support_dir() / "device.json"));

    // The registration started a sync pass over the new binding (a request
    // that came while it ran may add a second): the health uploads, then
    // codex's turn under its relay token (usage reconciliation off: its
    // agent status and one collector status).
    for (int i = 0; i < 3000 && backend.requests("POST", kCollectorStatus).empty(); ++i)
        std::this_thread::sleep_for(20ms);
    std::vector<std::string> pass;
    for (const auto& entry : log())
        for (const std::string& p : {kHealthHeartbeat, kHealthProjection, kActivityHint, kAgentStatus, kCollectorStatus})
            if (entry.ends_with(" " + p) && pass.size() < 5) pass.push_back(entry);
    EXPECT_EQ(pass, (std::vector<std::string>{"POST " + kHealthHeartbeat, "POST " + kHealthProjection,
                                              "GET " + kActivityHint, "POST " + kAgentStatus,
                                              "POST " + kCollectorStatus}))
        << daemon.stderr_text();
    auto statuses = backend.requests("POST", kCollectorStatus);
    ASSERT_GE(statuses.size(), 1u);
    EXPECT_EQ(*statuses[0].header("Authorization"), "Bearer relay-token-1");
    EXPECT_THAT(statuses[0].body, HasSubstr(R"("source":"codex")")) << statuses[0].body;
    EXPECT_THAT(statuses[0].body, HasSubstr(R"("machine_id":"krm_)"));

    // The signed-in machine's read queries, with their query strings.
    backend.route("GET", kRun + "sessions", FakeReply::json(R"({"sessions":[{"id":"s1"}],"next_cursor":null})"));
    auto sessions = krelo({"sessions", "--json", "--range", " 7d ", "--search", "a b&c", "--all-machines"});
    EXPECT_EQ(sessions.status, 0) << sessions.out << sessions.err;
    auto got = backend.requests("GET", kRun + "sessions");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].query, "range=7d&search=a+b%26c&all_machines=true");
    auto printed = protocol::json::parse(sessions.out);
    ASSERT_TRUE(printed) << sessions.out;
    const auto* listed = printed->find("sessions");
    ASSERT_TRUE(listed && listed->is_array() && !listed->as_array().empty()) << sessions.out;
    EXPECT_EQ(listed->as_array()[0].find("id")->as_string(), "s1");

    // A rejected token is renewed with the relay device's secret, once.
    backend.route("POST", kRun + "refresh",
                  FakeReply::json(R"({"setup_run_token":"run-secret-2","expires_at":"2026-04-01T00:00:00Z"})"));
    backend.route("GET", kRun + "costs", {FakeReply::json("{}", 401), FakeReply::json(R"({"total":1})")});
    auto costs = krelo({"costs", "--json"});
    EXPECT_EQ(costs.status, 0) << costs.out << costs.err;
    auto cost_calls = backend.requests("GET", kRun + "costs");
    ASSERT_EQ(cost_calls.size(), 2u);
    EXPECT_EQ(*cost_calls[1].header("X-Krelo-Setup-Run-Token"), "run-secret-2");
    const auto refreshes = backend.requests("POST", kRun + "refresh");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].body, R"({"device_id":"dev_1","device_secret":"dev-secret"})");
}

TEST_F(RealSetup, LoginWithAClaimCodeAttaches) {
    backend.route("POST", "/api/v1/setup-claims/CODE%202/attach",
                  FakeReply::json(R"({"setup_run_id":"run_1","setup_run_token":"attach-secret","expires_at":"e",)"
                                  R"("run":{"id":"run_1","status":"attached"}})"));
    backend.route("POST", kRun + "scan-result", FakeReply::json(detail("completed")));
    backend.route("POST", kRun + "heartbeat", FakeReply::json("{}"));
    backend.route("GET", kRun + "next-action", FakeReply::json("{}"));
    auto r = krelo({"login", "--claim-code", "CODE 2", "--json", "--no-browser"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto printed = protocol::json::parse(r.out);
    ASSERT_TRUE(printed) << r.out;
    EXPECT_EQ(printed->find("status")->as_string(), "completed");
    EXPECT_TRUE(printed->find("claim_code_provided")->as_bool());
    EXPECT_EQ(printed->find("setup_run_id")->as_string(), "run_1");
    EXPECT_THAT(r.out, Not(HasSubstr("attach-secret")));

    // A run the backend no longer knows: the connection is forgotten and
    // the client is told to approve in the browser again.
    backend.route("POST", kRun + "scan-result", FakeReply::json(R"({"error":"setup run not found"})", 404));
    auto gone = krelo({"setup", "--no-wait", "--no-browser", "--json"});
    EXPECT_FALSE(fs::exists(daemon.support_dir() / "connection.json"));
    // The client then starts a browser claim, which this backend has no route for.
    EXPECT_EQ(gone.status, 15) << gone.out << gone.err;
    EXPECT_THAT(gone.out, HasSubstr("/api/v1/setup-claims")) << gone.out;
}

}  // namespace
}  // namespace krelo::cli::testing
