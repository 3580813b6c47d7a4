// The first steps a newcomer follows: the fake backend program serving the
// script shipped beside it, the real daemon pointed at it with the shipped
// stand-in for Codex on its search path, and `krelo login --no-browser`,
// `fix`, `verify` and `logout` run as the second terminal runs them.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "cli/program_run.h"
#include "support/daemon_process.h"
#include "support/eventually.h"
#include "support/fake_backend.h"
#include "protocol/json/reader.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::cli::testing {
namespace {

namespace fs = std::filesystem;
using krelo::testing::DaemonProcess;

const fs::path kFakeBackend = fs::path(KRELO_BINARY_DIR) / "tests" / "tools" / "fake_backend";
const fs::path kApproveSignIn = fs::path(KRELO_TEST_DIR) / "tools" / "approve-sign-in.json";
const fs::path kStandInCodex = fs::path(KRELO_TEST_DIR) / "tools" / "stand-in-agents" / "codex";

// The fake backend program on its script, stopped with SIGTERM at the end.
class FakeBackendProgram {
public:
    explicit FakeBackendProgram(const fs::path& dir) : dir_(dir) {
        started_ = krelo::testing::start_program(
            kFakeBackend, {"--script", kApproveSignIn.string(), "--log", log().string()}, {}, dir, "fake-backend");
    }
    ~FakeBackendProgram() { (void)stop(); }

    // Its base URL, the first line it prints; empty when it ended without one.
    std::string base_url() {
        std::string line;
        krelo::testing::eventually([&] {
            const std::string out = read_text(started_.out);
            if (out.find('\n') != std::string::npos) {
                line = out.substr(0, out.find('\n'));
                return true;
            }
            int status = 0;
            if (started_.pid < 0 || ::waitpid(started_.pid, &status, WNOHANG) != started_.pid) return false;
            started_.pid = -1;
            last_.err = read_text(started_.err);
            return true;
        });
        return line;
    }
    std::string err() const { return last_.err; }
    fs::path log() const { return dir_ / "requests.jsonl"; }
    krelo::testing::ProgramRun stop() {
        if (started_.pid < 0) return last_;
        ::kill(started_.pid, SIGTERM);
        last_ = krelo::testing::finish_program(started_);
        started_.pid = -1;
        return last_;
    }

private:
    fs::path dir_;
    krelo::testing::StartedProgram started_;
    krelo::testing::ProgramRun last_;
};

// "METHOD /path" of every route of the shipped script.
std::set<std::string> scripted_routes() {
    std::set<std::string> routes;
    auto script = protocol::json::parse(read_text(kApproveSignIn));
    EXPECT_TRUE(script) << "the shipped script does not parse";
    if (!script) return routes;
    for (const auto& route : script->find("routes")->as_array())
        routes.insert(route.find("method")->as_string() + " " + route.find("path")->as_string());
    return routes;
}

std::vector<std::string> log_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

void start_daemon_against(DaemonProcess& daemon, const std::string& api_base_url) {
    fs::create_directories(daemon.root() / "no-agents");
    daemon.env()["KRELO_API_BASE_URL"] = api_base_url;
    daemon.env()["KRELO_COMMAND_SEARCH_PATH"] = (daemon.root() / "no-agents").string();
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
}

// The shipped stand-in for Codex, alone in a search folder of the test's
// own (a copy: the clone's folders need not pass the trust rule), with its
// runs logged.
fs::path stand_in_codex_folder(DaemonProcess& daemon) {
    const fs::path folder = daemon.root() / "stand-in-agents";
    fs::create_directories(folder);
    fs::copy_file(kStandInCodex, folder / "codex");
    fs::permissions(folder / "codex", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    daemon.env()["KRELO_STAND_IN_CODEX_LOG"] = (daemon.root() / "codex-runs.log").string();
    return folder;
}

// Steps 4 to 7 of the README against the shipped script: sign in, repair
// Codex's file, verify (the stand-in runs the smoke prompt and its records
// go through the relay), sign out.
TEST(FakeBackendSignIn, TheShippedScriptCarriesTheFirstSteps) {
    DaemonProcess daemon;
    FakeBackendProgram backend(daemon.root());
    const std::string url = backend.base_url();
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << backend.err();
    const fs::path agents = stand_in_codex_folder(daemon);
    daemon.env()["KRELO_API_BASE_URL"] = url;
    daemon.env()["KRELO_COMMAND_SEARCH_PATH"] = agents.string();
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    const auto env = client_env_for(daemon);

    const auto login = run_program(daemon.root(), {"login", "--no-browser"}, env);
    EXPECT_EQ(login.status, 0) << login.out << login.err << daemon.stderr_text();
    EXPECT_THAT(login.out, HasSubstr("Browser auto-open skipped.\nOpen: http://"));
    EXPECT_THAT(login.out, HasSubstr("\nCode: FAKE-CLAIM\nWaiting for browser approval.\n"
                                     "Browser approval received. Continuing setup.\ncompleted\n"));
    EXPECT_EQ(login.err, "");
    const auto account = run_program(daemon.root(), {"account"}, env);
    EXPECT_EQ(account.status, 0) << account.err;
    EXPECT_EQ(account.out, "This Mac is connected to Krelo.\n");

    const auto fix = run_program(daemon.root(), {"fix", "--app", "codex"}, env);
    EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
    EXPECT_EQ(fix.out, "Krelo codex: succeeded\n");
    const auto verify = run_program(daemon.root(), {"verify", "--app", "codex"}, env);
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err << daemon.stderr_text();
    EXPECT_EQ(verify.out, "Saw 3 recent Codex telemetry records.\n");
    EXPECT_EQ(verify.err, "");
    // The stand-in ran the smoke prompt once (status collection runs it too,
    // with other arguments).
    std::vector<std::string> smoke_runs;
    for (const std::string& run : log_lines(read_text(daemon.root() / "codex-runs.log")))
        if (run.starts_with("exec\t")) smoke_runs.push_back(run);
    EXPECT_THAT(smoke_runs, ::testing::ElementsAre("exec\t--json\t--sandbox\tread-only\t--skip-git-repo-check\t"
                                                   "Reply with exactly: krelo smoke test"));

    const auto logout = run_program(daemon.root(), {"logout"}, env);
    EXPECT_EQ(logout.status, 0) << logout.out << logout.err;
    EXPECT_EQ(logout.out, "This Mac was disconnected from Krelo.\n");
    const auto after = run_program(daemon.root(), {"account"}, env);
    EXPECT_THAT(after.out, Not(HasSubstr("This Mac is connected to Krelo.")));

    for (const auto* run : {&login, &account, &fix, &verify, &logout})
        for (const char* secret : {"fake-claim-token", "fake-setup-run-token", "fake-relay-device-secret",
                                   "fake-relay-token"})
            EXPECT_THAT(run->out + run->err, Not(HasSubstr(secret)));
    EXPECT_THAT(daemon.stderr_text(), Not(HasSubstr("fake-relay")));

    const auto stopped = backend.stop();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    // What the backend was asked, "METHOD /path" each, and the body of the
    // stand-in's export. The log itself holds the fake secrets: never shown.
    std::vector<std::string> asked;
    std::string exported;
    for (const std::string& request : log_lines(read_text(backend.log()))) {
        auto seen = protocol::json::parse(request);
        ASSERT_TRUE(seen && seen->is_object());
        asked.push_back(seen->find("method")->as_string() + " " + seen->find("path")->as_string());
        if (asked.back() == "POST /v1/logs") exported = seen->find("body")->as_string();
    }
    for (const char* route : {"POST /api/v1/setup-claims", "POST /api/v1/setup-claims/FAKE-CLAIM/local-client/complete",
                              "POST /api/v1/telemetry/devices/dev_fake/relay-token", "POST /v1/logs",
                              "GET /api/v1/setup-runs/run_fake/local-client/verification",
                              "POST /api/v1/setup-runs/run_fake/local-client/disconnect"})
        EXPECT_THAT(asked, ::testing::Contains(route));
    // The stand-in's three records reached the backend through the relay.
    std::size_t records = 0;
    for (auto at = exported.find("timeUnixNano"); at != std::string::npos; at = exported.find("timeUnixNano", at + 1))
        ++records;
    EXPECT_EQ(records, 3u);
    // Every call the daemon made has a route in the script: none was answered 404.
    const auto scripted = scripted_routes();
    for (const std::string& route : asked) EXPECT_TRUE(scripted.contains(route)) << route;
}

// The backend setting is the daemon's: the client's own copy reaches nothing.
TEST(FakeBackendSignIn, TheClientsCopyOfTheBackendSettingIsNotUsed) {
    DaemonProcess daemon;
    FakeBackendProgram backend(daemon.root());
    const std::string url = backend.base_url();
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << backend.err();
    start_daemon_against(daemon, "http://127.0.0.1:" + std::to_string(krelo::testing::closed_loopback_port()));

    auto env = client_env_for(daemon);
    env["KRELO_API_BASE_URL"] = url;
    const auto login = run_program(daemon.root(), {"login", "--no-browser"}, env);
    EXPECT_EQ(login.status, 14) << login.out << login.err;
    EXPECT_THAT(login.err, HasSubstr("Krelo is unreachable from this Mac."));
    backend.stop();
    EXPECT_EQ(read_text(backend.log()), "");
}

}  // namespace
}  // namespace krelo::cli::testing
