// `krelo verify` and "detect" through the real client and the real daemon,
// with the fake agent tools on the daemon's PATH and the fake backend as the
// setup run's backend.
#include <gmock/gmock.h>
#include <chrono>
#include <map>

#include "krelo-core/account_store.h"
#include "krelo-core/token_store.h"
#include "krelo-service/sources/codex_toml.h"
#include "service/sources/install_fixture.h"
#include "support/daemon_process.h"

using ::testing::HasSubstr;

namespace krelo::service::testing {
namespace {

namespace json = protocol::json;
using krelo::testing::DaemonProcess;
using krelo::testing::ProgramRun;

// Tests prepare the account, routes and environment first and then call start themselves, as the
// daemon takes its environment once, at its start.
class InstallEndToEnd : public ::testing::Test {
protected:
    InstallEndToEnd() {
        fs::create_directories(bin());
        fs::create_symlink(fake_agent_script(), bin() / "codex");
        // The link's directory comes first in the daemon's PATH, so a search for codex finds the
        // fake tool and not an installed one. No other tool is linked, which is why pi counts as
        // not installed.
        daemon.env()["PATH"] = bin().string() + ":/usr/bin:/bin";
        daemon.env()["KRELO_FAKE_AGENT_ARGS"] = args_log().string();
        daemon.env()["KRELO_RELAY_PORTS"] = std::to_string(relay_port);
    }
    // The relay listens on a port of the test's own; a finished sign-in routes Codex there.
    const std::uint16_t relay_port = static_cast<std::uint16_t>(krelo::testing::closed_loopback_port());

    fs::path home() const { return daemon.root() / "home"; }
    fs::path bin() const { return daemon.root() / "bin"; }
    fs::path args_log() const { return daemon.root() / "agent-args.log"; }
    fs::path codex_config() const { return home() / ".codex" / "config.toml"; }

    // What a finished sign-in leaves: the account, the run's connection and
    // token, the relay device; and Codex routed to the relay (or to `port`).
    void signed_in(std::uint16_t port = 0) {
        // Port 0 stands for the relay's own port. A test passes another one, such as 9, to leave a
        // configuration that has drifted.
        const std::uint16_t routed = port != 0 ? port : relay_port;
        // The stores below run in the test's process and find their files through these variables,
        // so both must name the daemon's directories before the first save.
        krelo::testing::ScopedEnv env;
        env.set("HOME", home().string());
        env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", daemon.support_dir().string());
        protocol::LocalAccountBinding account;
        account.state = protocol::LocalAccountState::Connected;
        account.user = protocol::LocalAccountUser{"usr_1", "dev@example.com", std::nullopt};
        account.organization = protocol::LocalAccountOrganization{"org_1", "Org"};
        ASSERT_TRUE(core::FileAccountStore().save(account));
        core::LocalConnectionBinding connection;
        connection.setup_run_id = "run_1";
        connection.setup_run_token_expires_at = "2099-01-01T00:00:00Z";
        connection.api_base_url = backend.base_url();
        ASSERT_TRUE(core::FileConnectionStore().save(connection));
        ASSERT_TRUE(core::KeychainSecretStore(core::kSetupRunTokenAccount).save("run-token"));
        ASSERT_TRUE(core::FileDeviceStore().save({"dev_1", std::nullopt, {"codex"}}));
        ASSERT_TRUE(core::KeychainSecretStore(core::kRelayDeviceSecretAccount).save("device-secret"));
        ASSERT_TRUE(patch_codex_config_with_relay_base("http://127.0.0.1:" + std::to_string(routed)));
    }
    void start() { ASSERT_TRUE(daemon.start()) << daemon.stderr_text(); }

    ProgramRun krelo(const std::vector<std::string>& args) const {
        return krelo::testing::run_program(krelo::testing::krelo_client_program(), args,
                                           {{"HOME", home().string()},
                                            {"KRELO_LOCAL_PLATFORM_SUPPORT_DIR", daemon.support_dir().string()},
                                            {"KRELO_SERVICE_SOCKET", daemon.socket_path().string()},
                                            {"PATH", "/usr/bin:/bin"}},
                                           daemon.root());
    }
    // The caller gives the command and its arguments as bare JSON members, without braces; the
    // token that the daemon demands is added here.
    json::Value request(const std::string& command) const {
        return parsed_json(daemon.request(R"({"request_id":"e","protocol_version":15,"token":")" +
                                          daemon.control_token() + R"(",)" + command + "}"));
    }
    // Counts the lines of the argument log, so one codex run adds 7 and not 1. No run at all gives
    // 0, which is what the tests for drift and for the patch switch rely on.
    std::size_t agent_runs() const {
        std::size_t n = 0;
        for (char c : read_bytes(args_log())) n += c == '\n';
        return n;
    }

    // Declared before the daemon and so destroyed after it: the daemon can reach the backend until
    // it has gone.
    FakeBackend backend;
    DaemonProcess daemon;
};

TEST_F(InstallEndToEnd, VerifyCodexIsVerified) {
    signed_in();
    start();
    // One record seen gives the singular text below; the drift test answers with 2 and gets the
    // plural.
    backend.route("GET", kVerifyPath,
                  FakeReply::json(R"({"verified":true,"records_seen":1,"last_record_id":"rec_1",)"
                                  R"("last_received_at":"2026-01-01T00:00:07Z","smoke_after":"2026-01-01T00:00:00Z"})"));
    ProgramRun r = krelo({"verify", "--app", "codex", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    json::Value p = parsed_json(r.out);
    ASSERT_TRUE(p.is_object()) << r.out;
    EXPECT_EQ(p.find("status")->as_string(), "verified");
    EXPECT_EQ(p.find("message")->find("code")->as_string(), "verified");
    EXPECT_EQ(p.find("message")->find("text")->as_string(), "Saw 1 recent Codex telemetry record.");
    EXPECT_TRUE(p.find("command_ledger")->is_array());

    auto seen = backend.requests("GET", kVerifyPath);
    // A verified answer ends the polling, so one request is seen.
    ASSERT_EQ(seen.size(), 1u);
    // The value of smoke_after changes with each run, so just the start of the query is compared.
    EXPECT_TRUE(seen[0].query.starts_with("source=codex&smoke_after=")) << seen[0].query;
    EXPECT_EQ(*seen[0].header("X-Krelo-Setup-Run-Token"), "run-token");
    EXPECT_EQ(agent_runs(), 7u);  // six arguments and the end line of one codex run

    ProgramRun text = krelo({"verify", "--app", "codex"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "Saw 1 recent Codex telemetry record.\n");
    // A skipped upload of the health projection is logged, and the exit status of the verification
    // stays 0.
    EXPECT_THAT(daemon.stderr_text(), HasSubstr("manual local health projection upload skipped: "));
}

TEST_F(InstallEndToEnd, VerifyWithRepairRewritesDriftedConfigurationFirst) {
    // Port 9 is not the port the daemon's relay was given, so the configuration counts as drifted.
    signed_in(9);
    start();
    backend.route("GET", kVerifyPath,
                  FakeReply::json(R"({"verified":true,"records_seen":2,"smoke_after":"2026-01-01T00:00:00Z"})"));
    ProgramRun drifted = krelo({"verify", "--app", "codex", "--json"});
    ASSERT_EQ(drifted.status, 0) << drifted.out << drifted.err;
    EXPECT_EQ(parsed_json(drifted.out).find("message")->find("code")->as_string(), "config_drift");
    // Drift is reported before the tool is started and still exits with 0; a caller must read the
    // message code to tell it from a verified result.
    EXPECT_EQ(agent_runs(), 0u);

    ProgramRun repaired = krelo({"verify", "--app", "codex", "--repair", "--json"});
    ASSERT_EQ(repaired.status, 0) << repaired.out << repaired.err;
    json::Value p = parsed_json(repaired.out);
    EXPECT_EQ(p.find("status")->as_string(), "verified");
    EXPECT_EQ(p.find("message")->find("text")->as_string(), "Saw 2 recent Codex telemetry records.");
    EXPECT_EQ(codex_config_relay_port(read_bytes(codex_config())), relay_port);
    // The repair replaced an existing configuration, so one backup was made; the first verify
    // wrote nothing and made none.
    EXPECT_EQ(count_in(daemon.support_dir() / "config-backups" / "codex"), 1u);
}

TEST_F(InstallEndToEnd, WithThePatchSwitchOnNoAgentToolRuns) {
    daemon.env()["KRELO_PATCH_CODEX_DISABLED"] = "1";
    signed_in();
    start();
    // The switch wins over --repair: the answer is a warning with status 0, and the tool does not
    // run.
    ProgramRun r = krelo({"verify", "--app", "codex", "--repair", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    json::Value p = parsed_json(r.out);
    EXPECT_EQ(p.find("status")->as_string(), "warning");
    EXPECT_EQ(p.find("message")->find("code")->as_string(), "patch_disabled");
    EXPECT_EQ(agent_runs(), 0u);
    // Only the health projection's own upload reaches the backend: no marker,
    // no verification poll.
    for (const auto& r : backend.requests())
        EXPECT_TRUE(r.path.ends_with("/relay-token") || r.path.starts_with("/api/v1/apps/health/")) << r.path;
}

TEST_F(InstallEndToEnd, DetectFindsTheToolAndItsVersion) {
    start();
    json::Value answer = request(R"("command":"detect","source":"codex")");
    ASSERT_TRUE(answer.find("ok")->as_bool()) << json::to_compact(answer);
    const json::Value* p = answer.find("payload");
    EXPECT_TRUE(p->find("installed")->as_bool());
    EXPECT_EQ(p->find("version")->as_string(), "codex-cli 0.20.0");
    EXPECT_EQ(p->find("binary_path")->as_string(), (bin() / "codex").string());

    json::Value pi = request(R"("command":"detect","source":"pi")");
    // For a missing tool the version and path are left out rather than sent as null.
    EXPECT_EQ(json::to_compact(*pi.find("payload")), R"({"installed":false,"source":"pi"})");
    // The same request without a token, sent directly because request would add one.
    json::Value untrusted = parsed_json(daemon.request(
        R"({"request_id":"e","protocol_version":15,"command":"detect","source":"codex"})"));
    EXPECT_EQ(untrusted.find("error")->find("code")->as_string(), "local_client_not_trusted");
}

TEST_F(InstallEndToEnd, DetectAnswersASleepingToolInAboutThreeSeconds) {
    daemon.env()["KRELO_FAKE_AGENT_VERSION"] = "sleep";
    start();
    const auto started = std::chrono::steady_clock::now();
    json::Value answer = request(R"("command":"detect","source":"codex")");
    // A lower limit as well as an upper one is needed: an answer after a few milliseconds would
    // mean that the tool had failed at once and was never waited for.
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer.find("ok")->as_bool()) << json::to_compact(answer);
    EXPECT_TRUE(answer.find("payload")->find("installed")->as_bool());
    // The tool was found on the PATH, so it counts as installed; its version stays unknown and the
    // key is absent.
    EXPECT_EQ(answer.find("payload")->find("version"), nullptr);
    // The tool sleeps 30 s: well under that shows the 3 s bound ended it,
    // with room for a loaded machine.
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
}  // namespace krelo::service::testing
