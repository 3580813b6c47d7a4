// The sign-in a newcomer tries first: the fake backend program serving the
// script shipped beside it, the real daemon pointed at it, and `krelo login
// --no-browser` run as the second terminal runs it.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "cli/program_run.h"
#include "support/daemon_process.h"
#include "support/eventually.h"
#include "support/fake_backend.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::cli::testing {
namespace {

namespace fs = std::filesystem;
using krelo::testing::DaemonProcess;

const fs::path kFakeBackend = fs::path(KRELO_BINARY_DIR) / "tests" / "tools" / "fake_backend";
const fs::path kApproveSignIn = fs::path(KRELO_TEST_DIR) / "tools" / "approve-sign-in.json";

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

std::map<std::string, std::string> sign_in_client_env(DaemonProcess& daemon) {
    return {{"HOME", (daemon.root() / "home").string()},
            {"KRELO_LOCAL_PLATFORM_SUPPORT_DIR", daemon.support_dir().string()},
            {"KRELO_SERVICE_SOCKET", daemon.socket_path().string()},
            {"PATH", "/usr/bin:/bin"}};
}

void start_daemon_against(DaemonProcess& daemon, const std::string& api_base_url) {
    fs::create_directories(daemon.root() / "no-agents");
    daemon.env()["KRELO_API_BASE_URL"] = api_base_url;
    daemon.env()["KRELO_COMMAND_SEARCH_PATH"] = (daemon.root() / "no-agents").string();
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
}

TEST(FakeBackendSignIn, TheShippedScriptApprovesTheClaim) {
    DaemonProcess daemon;
    FakeBackendProgram backend(daemon.root());
    const std::string url = backend.base_url();
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << backend.err();
    start_daemon_against(daemon, url);

    const auto login = run_program(daemon.root(), {"login", "--no-browser"}, sign_in_client_env(daemon));
    EXPECT_EQ(login.status, 0) << login.out << login.err << daemon.stderr_text();
    EXPECT_THAT(login.out, HasSubstr("Browser auto-open skipped.\nOpen: http://"));
    EXPECT_THAT(login.out, HasSubstr("\nCode: FAKE-CLAIM\nWaiting for browser approval.\n"
                                     "Browser approval received. Continuing setup.\ncompleted\n"));
    EXPECT_EQ(login.err, "");
    const auto account = run_program(daemon.root(), {"account"}, sign_in_client_env(daemon));
    EXPECT_EQ(account.status, 0) << account.err;
    EXPECT_EQ(account.out, "This Mac is connected to Krelo.\n");
    for (const auto* run : {&login, &account})
        for (const char* secret : {"fake-claim-token", "fake-setup-run-token"})
            EXPECT_THAT(run->out + run->err, Not(HasSubstr(secret)));

    const auto stopped = backend.stop();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    const std::string log = read_text(backend.log());
    for (const char* route : {R"("path":"/api/v1/setup-claims")",
                              R"("path":"/api/v1/setup-claims/FAKE-CLAIM/local-client/complete")"})
        EXPECT_THAT(log, HasSubstr(route));
}

// The backend setting is the daemon's: the client's own copy reaches nothing.
TEST(FakeBackendSignIn, TheClientsCopyOfTheBackendSettingIsNotUsed) {
    DaemonProcess daemon;
    FakeBackendProgram backend(daemon.root());
    const std::string url = backend.base_url();
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << backend.err();
    start_daemon_against(daemon, "http://127.0.0.1:" + std::to_string(krelo::testing::closed_loopback_port()));

    auto env = sign_in_client_env(daemon);
    env["KRELO_API_BASE_URL"] = url;
    const auto login = run_program(daemon.root(), {"login", "--no-browser"}, env);
    EXPECT_EQ(login.status, 14) << login.out << login.err;
    EXPECT_THAT(login.err, HasSubstr("Krelo is unreachable from this Mac."));
    backend.stop();
    EXPECT_EQ(read_text(backend.log()), "");
}

}  // namespace
}  // namespace krelo::cli::testing
