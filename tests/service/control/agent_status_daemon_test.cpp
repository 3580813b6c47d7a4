// The real daemon refreshing agent status through the fake agents' programs,
// asked by the real `krelo` client.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <thread>

#include "krelo-core/process_runner.h"
#include "krelo-core/token_store.h"
#include "krelo-service/control/agent_status_command.h"
#include "krelo-service/server/xpc_mach.h"
#include "protocol/json/writer.h"
#include "protocol/json/reader.h"
#include "service/collect/fake_agents.h"
#include "support/daemon_process.h"
#include "support/fake_backend.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::service {
namespace {

namespace fs = std::filesystem;
using krelo::testing::DaemonProcess;
using krelo::testing::FakeAgents;
using protocol::json::Value;

// A daemon is started for each test with `codex` and `claude` installed as fakes; `pi` is left out
// on purpose, so that a refresh has a source it cannot find. `agents` is declared before `daemon`,
// so it is destroyed after it, and the programs and answers outlive the daemon that uses them.
class AgentStatusDaemon : public ::testing::Test {
protected:
    FakeAgents agents;
    DaemonProcess daemon;

    // The tools and the environment have to be in place before start(), since a running process
    // does not see later changes to the map. A failed start is a fatal failure here, which makes
    // gtest skip the test body.
    void SetUp() override {
        agents.install("codex");
        agents.install("claude");
        daemon.env()["KRELO_COMMAND_SEARCH_PATH"] = agents.bin().string();
        daemon.env()["FAKE_AGENT_DIR"] = agents.answers().string();
        ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    }

    // `krelo args` on the daemon's socket; its exit status and standard output.
    std::pair<int, std::string> krelo(const std::vector<std::string>& args) {
        std::vector<std::string> argv{(fs::path(KRELO_BINARY_DIR) / "krelo-cli" / "krelo").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        core::ProcessOptions options;
        options.timeout = std::chrono::seconds(60);
        // The client gets this daemon's own home, support folder and socket path, which lead it to
        // the daemon under test.
        options.environment = {"HOME=" + (daemon.root() / "home").string(),
                               "KRELO_LOCAL_PLATFORM_SUPPORT_DIR=" + daemon.support_dir().string(),
                               "KRELO_SERVICE_SOCKET=" + daemon.socket_path().string()};
        auto run = core::run_process(argv, options);
        if (!run) return {-1, ""};
        // A client that did not exit by itself (a signal, say) gives -1 like one that could not be
        // run, but keeps what it had printed, so the tests' `<< out` can show it.
        return {run->status.exited ? run->status.code : -1, run->stdout_bytes};
    }

    // Bad JSON is recorded as a failure and yields an empty Value, because gtest's fatal
    // assertions cannot be used in a function that returns a value.
    static Value parse(const std::string& text) {
        auto v = protocol::json::parse(text);
        EXPECT_TRUE(v) << text;
        return v ? *v : Value();
    }
    // The result points into `sources`, so the parsed tree has to stay in a variable while it is
    // used. For a missing name the static `none` keeps the reference valid after the failure is
    // recorded.
    static const Value& source_named(const Value& sources, std::string_view name) {
        for (const auto& s : sources.as_array())
            if (s.find("source")->as_string() == name) return s;
        static const Value none;
        ADD_FAILURE() << "no source " << name;
        return none;
    }
};

TEST_F(AgentStatusDaemon, AgentStatusAndStatusWithRefresh) {
    agents.answer("codex", "login_status", "", 2, "not signed in");
    // An answer is filed under the arguments joined by underscores: `auth_status_--json` is the
    // call that the log shows as `claude auth status --json`.
    agents.answer("claude", "auth_status_--json", R"({"loggedIn":true,"email":"a@b.c","subscriptionType":"pro"})");
    auto [status, out] = krelo({"agent-status", "--app", "codex", "--json"});
    ASSERT_EQ(status, 0) << out << daemon.stderr_text();
    auto answer = parse(out);
    ASSERT_TRUE(answer.is_array()) << out;
    ASSERT_EQ(answer.as_array().size(), 1u);
    const auto& snapshot = answer.as_array()[0];
    EXPECT_EQ(snapshot.find("source")->as_string(), "codex");
    EXPECT_EQ(snapshot.find("status")->as_string(), "auth_required");
    // This has to be checked before the next command, whose refresh runs claude as well and puts
    // it in the log.
    EXPECT_THAT(agents.calls(), Not(HasSubstr("claude")));  // only the source asked for

    std::tie(status, out) = krelo({"status", "--refresh-agent-status", "--json"});
    ASSERT_EQ(status, 0) << out;
    auto tree = parse(out);
    const Value* sources = tree.find("sources");
    ASSERT_TRUE(sources && sources->is_array()) << out;
    // codex, claude_code and pi: a tool that is not installed still has its entry after a refresh,
    // with the state `not_found`.
    ASSERT_EQ(sources->as_array().size(), 3u);
    const auto& codex = source_named(*sources, "codex");
    // The same codex answer that agent-status reports as `auth_required` becomes
    // `needs_confirmation` in the status tree, with a problem for the user to read.
    EXPECT_EQ(codex.find("state")->as_string(), "needs_confirmation");
    EXPECT_EQ(codex.find("problems")->as_array().at(0).find("title")->as_string(), "Codex needs account confirmation");
    const auto& claude = source_named(*sources, "claude_code");
    EXPECT_EQ(claude.find("state")->as_string(), "healthy");
    // Derived from the tool's answer: `subscriptionType` "pro" comes out as the product
    // `claude_pro`.
    EXPECT_EQ(claude.find("agent_status")->find("account")->find("subscription_product")->as_string(), "claude_pro");
    EXPECT_EQ(source_named(*sources, "pi").find("state")->as_string(), "not_found");
    EXPECT_THAT(agents.calls(), HasSubstr("claude auth status --json"));
    // What a tool prints when it fails must not be copied into the daemon's own log.
    EXPECT_THAT(daemon.stderr_text(), Not(HasSubstr("not signed in")));
}

// Both tools are installed, yet without the flag the source list is empty rather than filled with
// `not_found` entries.
TEST_F(AgentStatusDaemon, StatusWithoutRefreshRunsNoTool) {
    auto [status, out] = krelo({"status", "--json"});
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(agents.calls(), "");
    EXPECT_TRUE(parse(out).find("sources")->as_array().empty());
}

TEST_F(AgentStatusDaemon, ARefreshNeedsTheControlToken) {
    // Raw requests are used so that the token can be chosen: a wrong one here, and none at all in
    // the status request below, whose refresh flag is enough to have it refused.
    const std::string request =
        R"({"request_id":"r1","protocol_version":15,"token":"wrong","client_kind":"cli","command":"agent_status_refresh"})";
    auto answer = parse(daemon.request(request));
    EXPECT_EQ(answer.find("ok")->as_bool(), false);
    EXPECT_EQ(answer.find("error")->find("code")->as_string(), "local_auth_failed");
    auto status = parse(daemon.request(
        R"({"request_id":"r2","protocol_version":15,"client_kind":"cli","command":"status","refresh_agent_status":true})"));
    EXPECT_EQ(status.find("ok")->as_bool(), false);
    EXPECT_EQ(agents.calls(), "");  // refused before any tool ran
}

// What a refresh sends the backend is the redacted snapshot: account and
// organisation identifiers and labels and the tokens stay on the machine;
// the caller gets the whole snapshot.
TEST(AgentStatusRefreshUpload, TheBackendGetsTheRedactedSnapshot) {
    FakeAgents agents;
    agents.install("codex");
    krelo::testing::FakeBackend backend;
    // The refresh runs inside the test process, not in a started daemon, so these settings must be
    // made before the secret is saved and the refresh is called.
    agents.env().set("KRELO_API_BASE_URL", backend.base_url());
    agents.env().set("KRELO_SERVICE_SECRET_FALLBACK_DIR", (agents.root() / "secrets").string());
    const std::string machine = "krm_0123456789abcdef0123456789abcdef";
    // `dev_1` must match the relay-token route below, which has the device id in its path.
    FakeAgents::write(agents.support() / "device.json",
                      R"({"device_id":"dev_1","machine_id":")" + machine + R"(","sources":["codex"]})");
    ASSERT_TRUE(core::KeychainSecretStore(core::kRelayDeviceSecretAccount).save("device-secret-value"));
    backend.route("POST", "/api/v1/telemetry/devices/dev_1/relay-token",
                  krelo::testing::FakeReply::json(R"({"token":"relay-token-1","expires_at":"x"})"));
    backend.route("POST", "/api/v1/agent-status/snapshots",
                  krelo::testing::FakeReply::json(R"({"accepted":1,"machine_id":")" + machine + R"(","sources":["codex"]})"));

    const std::string id_token = krelo::testing::fake_id_token(
        R"({"email":"dev@example.com","https://api.openai.com/auth":{"chatgpt_plan_type":"plus",)"
        R"("chatgpt_account_id":"acct-up-1","organizations":[{"id":"org-up-a","title":"Side Org Up"},)"
        R"({"id":"org-up-b","title":"Main Org Up","is_default":true}]}})");
    agents.home_file(".codex/auth.json",
                     R"({"tokens":{"access_token":"access-up-secret","id_token":")" + id_token + R"("}})");
    // The tool says it is not logged in, so the account details checked below can come only from
    // the id token in auth.json.
    agents.answer("codex", "login_status", "", 1, "Not logged in");

    LocalDaemon daemon{protocol::MachineIdentity{}, "control-token", "2026-03-01T00:00:00Z"};
    LocalClientAuth auth;
    auth.kind = LocalClientAuth::Kind::Token;
    auth.token = "control-token";
    auto snapshots = refresh_agent_status_for(daemon, auth, protocol::SourceKind::Codex);
    ASSERT_TRUE(snapshots);
    ASSERT_EQ(snapshots->size(), 1u);
    EXPECT_EQ((*snapshots)[0].account->account_id, "acct-up-1");  // the caller's copy is whole

    // Read without waiting: the upload has to be finished by the time the refresh returns.
    auto uploads = backend.requests("POST", "/api/v1/agent-status/snapshots");
    ASSERT_EQ(uploads.size(), 1u);
    const std::string& body = uploads[0].body;
    for (const char* leak : {"acct-up-1", "org-up-a", "org-up-b", "Side Org Up", "Main Org Up", "access-up-secret"}) {
        SCOPED_TRACE(leak);
        EXPECT_THAT(body, Not(HasSubstr(leak)));
    }
    // A token's claims are encoded, so the plain texts above would not reveal it. This takes 24
    // characters after the first dot, which stand for the first 18 bytes of the claims.
    EXPECT_THAT(body, Not(HasSubstr(id_token.substr(id_token.find('.') + 1, 24))));
    auto sent = protocol::json::parse(body);
    ASSERT_TRUE(sent) << body;
    const Value& snapshot = sent->find("snapshots")->as_array().at(0);
    const Value& account = *snapshot.find("account");
    EXPECT_EQ(account.find("plan_type")->as_string(), "plus");  // safe texts go through
    EXPECT_TRUE(account.find("account_identifier_hash")->is_string());
    const auto& observations = snapshot.find("plan_observations")->as_array();
    ASSERT_EQ(observations.size(), 2u);  // the current plan and the second workspace
    for (const auto& o : observations)
        for (const char* removed : {"account_label", "account_id", "organization_id", "organization_label"}) {
            // Left out or sent as null both count as removed.
            const Value* field = o.find(removed);
            EXPECT_TRUE(field == nullptr || field->is_null()) << removed;
        }
}

// The XPC stand-in of the LaunchAgent mode answers the same refresh.
TEST_F(AgentStatusDaemon, TheXpcTransportRefreshesToo) {
    agents.answer("codex", "login_status", "Logged in using ChatGPT\n");
    // The fixture's daemon is running too; a support folder of its own keeps this second one's
    // socket and control token apart.
    const fs::path xpc_dir = agents.root() / "xpc", support = agents.root() / "xpc-support";
    fs::create_directories(support);
    auto daemon_xpc = core::PipedChild::start(
        {krelo::testing::krelo_service_program().string(), "serve-xpc", "--mach-service", "local.test.xpc", "--socket",
         (support / "s.sock").string()},
        {"HOME=" + agents.home().string(), "KRELO_LOCAL_PLATFORM_SUPPORT_DIR=" + support.string(),
         "KRELO_XPC_SERVICE_DIR=" + xpc_dir.string(), "KRELO_COMMAND_SEARCH_PATH=" + agents.bin().string(),
         "FAKE_AGENT_DIR=" + agents.answers().string()});
    ASSERT_TRUE(daemon_xpc);
    const auto socket = xpc_service_socket(xpc_dir, "local.test.xpc");
    // Waits up to 4 seconds (200 times 20 ms) for both the socket and the token file, as the
    // request needs the two of them.
    for (int i = 0; i < 200 && !(fs::exists(socket) && fs::exists(support / "control-token")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The line end is cut off because the token is pasted into a JSON string, where a raw newline
    // is not allowed.
    std::string token = FakeAgents::read(support / "control-token");
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    const std::string request = R"({"request_id":"x1","protocol_version":15,"token":")" + token +
                                R"(","client_kind":"cli","command":"agent_status_refresh","source":"codex"})";
    std::string wrapped;
    {
        protocol::json::TextWriter w(wrapped);
        w.begin_object();
        w.key("request");
        // The request travels as a string inside the message, with its quotes escaped, as in
        // {"request":"{\"request_id\":\"x1\"...}"}. The reply is wrapped the same way, hence the
        // two parses below.
        w.string(request);
        w.end_object();
    }
    auto reply = xpc_send_message(socket, wrapped);
    ASSERT_TRUE(reply) << reply.error().message();
    auto response = parse(parse(*reply).find("response")->as_string());
    ASSERT_TRUE(response.find("ok")->as_bool()) << *reply;
    EXPECT_EQ(response.find("payload")->as_array().at(0).find("status")->as_string(), "available");
}

}  // namespace
}  // namespace krelo::service
