// What the uplink tests share: a private support directory and home, the
// relay device credentials stored there, a daemon handle, the fake backend
// with every uplink route answering well, and the log read as a sequence.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "krelo-core/token_store.h"
#include "krelo-service/state/daemon_state.h"
#include "support/fake_backend.h"
#include "support/scoped_env.h"

namespace krelo::service::uplink_test {

namespace fs = std::filesystem;
using krelo::testing::FakeBackend;
using krelo::testing::FakeReply;
using krelo::testing::LoggedRequest;

inline constexpr const char* kMachineId = "krm_0123456789abcdef0123456789abcdef";
inline constexpr const char* kDeviceSecret = "device-secret-value";

// The dev_1 in this path has to equal the device_id that store_device writes, or the token request
// would miss the scripted route.
inline constexpr const char* kRelayTokenPath = "/api/v1/telemetry/devices/dev_1/relay-token";
inline constexpr const char* kHintPath = "/api/v1/agent-session-snapshots/activity-hints";
inline constexpr const char* kStatusPath = "/api/v1/agent-session-snapshots/status";
inline constexpr const char* kBatchPath = "/api/v1/agent-session-snapshots/batches";
inline constexpr const char* kAgentStatusPath = "/api/v1/agent-status/snapshots";
inline constexpr const char* kHeartbeatPath = "/api/v1/apps/health/heartbeat";
inline constexpr const char* kProjectionPath = "/api/v1/apps/health/projection";
// The run_1 here has to equal the setup_run_id that store_connection writes.
inline constexpr const char* kRefreshPath = "/api/v1/setup-runs/run_1/local-client/refresh";

// An activity hint; `extra` goes in as further members.
inline std::string hint_json(bool reconciliation = true, std::uint64_t window = 30, const std::string& extra = "") {
    // The extra text lands between the last member and the closing brace, so a non-empty one must
    // begin with a comma, as in ,"a":1.
    return std::string(R"({"source":"codex","server_time":"2026-01-01T00:00:00Z","last_data_at":null,)") +
           R"("record_count_15m":0,"record_count_24h":0,"local_usage_reconciliation_enabled":)" +
           (reconciliation ? "true" : "false") + R"(,"backfill_window_days":)" + std::to_string(window) +
           R"(,"recommended_scan_after":"2026-01-01T00:05:00Z")" + extra + "}";
}

// The disabled text goes in without quotes and must itself be JSON, which lets a test send
// something other than true or false.
inline std::string batch_answer(std::uint64_t accepted, const std::string& disabled = "false") {
    return R"({"accepted":)" + std::to_string(accepted) + R"(,"sessions_reconciled":0,"session_ids":[],"disabled":)" +
           disabled + "}";
}

// Session logs of one session each, as the agents write them.
inline std::string claude_log(const std::string& session, int messages = 1) {
    std::string out;
    // The index is the last digit of the seconds, so timestamps stay well formed for up to ten
    // messages, 10:00:00 to 10:00:09. It also ends the message id, so no two lines of a session
    // share one.
    for (int i = 0; i < messages; ++i)
        out += R"({"sessionId":")" + session + R"(","timestamp":"2025-01-01T10:00:0)" + std::to_string(i) +
               R"(Z","message":{"id":"msg_)" + session + std::to_string(i) +
               R"(","model":"claude-sonnet-4","usage":{"input_tokens":10,"output_tokens":1}}})" + "\n";
    return out;
}

// One JSON object per line: the session's identity, the turn that names the model, then the token
// count. The total and the last usage are equal because there is a single count: 5 input and 2
// output tokens make 7.
inline std::string codex_log(const std::string& session) {
    return R"({"timestamp":"2025-01-01T10:00:00.000Z","type":"session_meta","payload":{"id":")" + session +
           R"(","timestamp":"2025-01-01T10:00:00.000Z","cwd":"/w","originator":"codex_cli_rs","cli_version":"0.50.0","source":"cli","model_provider":"openai"}})"
           "\n"
           R"({"timestamp":"2025-01-01T10:00:00.000Z","type":"turn_context","payload":{"cwd":"/w","model":"gpt-5-codex"}})"
           "\n"
           R"({"timestamp":"2025-01-01T10:00:01.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":5,"cached_input_tokens":0,"output_tokens":2,"reasoning_output_tokens":0,"total_tokens":7},"last_token_usage":{"input_tokens":5,"cached_input_tokens":0,"output_tokens":2,"reasoning_output_tokens":0,"total_tokens":7}}}})"
           "\n";
}

// Missing parent directories are created and an existing file is replaced. The stream is a
// temporary that closes at the end of its statement, so the text is in the file when the caller
// goes on.
inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that is missing or cannot be opened reads as an empty string, so a test that cares about
// the difference must check for existence itself.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The constructor prepares everything that the code under test looks up, so a test body starts
// with empty directories and a backend that answers well. The device credentials and the
// connection are not stored by default; a test that needs them calls store_device or
// store_connection.
class UplinkTest : public ::testing::Test {
protected:
    UplinkTest() {
        // Each test gets its own directory, for example "SyncSupport.TimeTextFromTheDateTool"
        // under HOME, so tests do not see each other's files. HOME must be set.
        root_ = fs::path(std::getenv("HOME")) / (std::string(info()->test_suite_name()) + "." + info()->name());
        // Nothing here deletes the tree after a test, so what an earlier run left is cleared
        // before the directories are made.
        fs::remove_all(root_);
        fs::create_directories(support());
        fs::create_directories(home());
        env_.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", support().string());
        env_.set("KRELO_SERVICE_SECRET_FALLBACK_DIR", (root_ / "secrets").string());
        // Without a connection.json the base URL comes from this variable, so requests go to the
        // fake backend.
        env_.set("KRELO_API_BASE_URL", backend.base_url());
        protocol::MachineIdentity machine;
        machine.machine_id = kMachineId;
        // The daemon is an optional so that its construction can wait until the identity has been
        // filled in.
        daemon.emplace(machine, "control-token", "2026-01-01T00:00:00Z");
        script_success();
    }

    // The test framework sets the current test before it constructs the fixture, so this works in
    // the constructor too; outside a running test the pointer is null.
    static const ::testing::TestInfo* info() { return ::testing::UnitTest::GetInstance()->current_test_info(); }

    fs::path support() const { return root_ / "support"; }
    fs::path home() const { return root_ / "home"; }

    // device.json with these sources (and machine id), and the device secret.
    void store_device(const std::vector<std::string>& sources, std::optional<std::string> machine_id = kMachineId) {
        std::string list;
        // The first name gets no comma before it: codex and pi become "codex","pi", and an empty
        // list leaves the brackets empty.
        for (const auto& s : sources) list += (list.empty() ? "\"" : ",\"") + s + "\"";
        // None is written as a bare null, giving a binding without a machine id.
        std::string machine = machine_id ? "\"" + *machine_id + "\"" : "null";
        write_file(support() / "device.json",
                   R"({"device_id":"dev_1","machine_id":)" + machine + R"(,"sources":[)" + list + "]}");
        // A failed assertion leaves only this helper, and the test body would still go on; the
        // macro also requires the function to return void.
        ASSERT_TRUE(core::KeychainSecretStore(core::kRelayDeviceSecretAccount).save(kDeviceSecret));
    }

    // Every uplink route answers as a healthy backend would.
    void script_success() {
        backend.route("POST", kRelayTokenPath, FakeReply::json(R"({"token":"relay-token-1","expires_at":"x"})"));
        backend.route("GET", kHintPath, FakeReply::json(hint_json()));
        backend.route("POST", kStatusPath,
                      FakeReply::json(R"({"source":"codex","machine_id":"m","accepted":true,"disabled":false})"));
        // The answer is fixed: it says 100 accepted however many records the batch held.
        backend.route("POST", kBatchPath, FakeReply::json(batch_answer(100)));
        backend.route("POST", kAgentStatusPath,
                      FakeReply::json(std::string(R"({"accepted":1,"machine_id":")") + kMachineId +
                                      R"(","sources":["codex"],"machine_icon_url":"https://icons.test/m.png","machine_icon_version":3})"));
        backend.route("POST", kHeartbeatPath, FakeReply::json("{}"));
        backend.route("POST", kProjectionPath, FakeReply::json("{}"));
    }

    // "METHOD path" of every request so far, relay tokens as "token".
    std::vector<std::string> sequence() const {
        std::vector<std::string> out;
        // Known routes are recognised by path alone, whatever the method; anything else appears in
        // full, such as "GET /other", so an unexpected request stands out in a comparison.
        for (const auto& r : backend.requests()) {
            if (r.path == kRelayTokenPath) out.push_back("token");
            else if (r.path == kHintPath) out.push_back("hint");
            else if (r.path == kStatusPath) out.push_back("status");
            else if (r.path == kBatchPath) out.push_back("batch");
            else if (r.path == kAgentStatusPath) out.push_back("agent_status");
            else if (r.path == kHeartbeatPath) out.push_back("heartbeat");
            else if (r.path == kProjectionPath) out.push_back("projection");
            else if (r.path == kRefreshPath) out.push_back("refresh");
            else out.push_back(r.method + " " + r.path);
        }
        return out;
    }

    // The health upload outcomes recorded in the daemon state, oldest first:
    // "ok" or the failure's kind.
    std::vector<std::string> upload_records() const {
        std::vector<std::string> out;
        auto guard = daemon->state().lock();
        // If the state cannot be locked the list is empty, just as when nothing was recorded. The
        // guard is held through the loop because the events are read in place.
        if (!guard) return out;
        for (const auto& e : (*guard)->local_health_events) {
            if (e.event_type == "LocalHealthUploadSucceeded") out.push_back("ok");
            if (e.event_type != "LocalHealthUploadFailed") continue;
            const auto* kind = e.payload.value.find("kind");
            // A failure whose kind is missing or not a string is still listed, as "?", so the
            // number of entries stays right.
            out.push_back(kind && kind->is_string() ? kind->as_string() : "?");
        }
        return out;
    }

    // connection.json for a setup run whose token refresh the fake answers.
    void store_connection() {
        // The stored URL takes precedence over the variable, so it too must name the fake backend.
        write_file(support() / "connection.json",
                   R"({"setup_run_id":"run_1","setup_run_token_expires_at":"2026-04-01T00:00:00Z","api_base_url":")" +
                       backend.base_url() + "\"}");
        backend.route("POST", kRefreshPath,
                      FakeReply::json(R"({"setup_run_token":"new-token","expires_at":"2026-05-01T00:00:00Z"})"));
    }

    // Members are destroyed in reverse order, so the backend, declared first, outlives the daemon.
    FakeBackend backend;
    std::optional<LocalDaemon> daemon;
    krelo::testing::ScopedEnv env_;
    fs::path root_;
};

}  // namespace krelo::service::uplink_test
