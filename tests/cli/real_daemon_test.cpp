// The client against the real daemon: the `krelo` program on the daemon's
// socket, the local uninstall with its tools redirected, and autostart
// through the launchctl stand-in.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "cli/cli_harness.h"
#include "cli/program_run.h"
#include "krelo-cli/local_commands.h"
#include "krelo-core/local_client.h"
#include "krelo-core/tool_paths.h"
#include "protocol/json/reader.h"
#include "support/daemon_process.h"
#include "support/fake_backend.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::cli::testing {
namespace {

namespace fs = std::filesystem;
using krelo::testing::DaemonProcess;

// Returns `error.code` from a JSON reply. Each way of not finding it gives its own bracketed text,
// so a failed comparison shows whether the reply was not an object, had no error object, or had no
// string code.
std::string error_code_of(const std::string& json_text) {
    auto v = protocol::json::parse(json_text);
    if (!v || !v->is_object()) return "<not a JSON object>";
    const auto* error = v->find("error");
    if (!error || !error->is_object()) return "<no error>";
    const auto* code = error->find("code");
    return code && code->is_string() ? code->as_string() : "<no code>";
}

// Gives each test its own running daemon and a `krelo` call that runs the client program against
// it. Googletest builds a new fixture object per test, so a connection or token changed in one
// test does not reach the next.
class RealDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        // Backend calls go to a loopback port where nothing listens.
        daemon.env()["KRELO_API_BASE_URL"] = "http://127.0.0.1:" + std::to_string(krelo::testing::closed_loopback_port());
        // The environment has to be filled in before this call, since a process receives it when
        // it starts. A fatal failure in `SetUp` makes googletest skip the test body, so no test
        // runs against a daemon that did not come up.
        ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    }

    std::map<std::string, std::string> client_env() const {
        return client_env_for(daemon);
    }
    RunResult krelo(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) const {
        auto env = client_env();
        // Assignment replaces a key that `client_env` already set, which is how a test points the
        // client at another socket or support folder. `insert` would keep the old value.
        for (auto& [k, v] : extra) env[k] = v;
        return run_program(daemon.root(), args, env);
    }

    DaemonProcess daemon;
};

// What this build's daemon answers to each command the client sends: a
// served command its payload, an unserved one its "not available" error.
// A regression on either side shows up as a changed status or text.
TEST_F(RealDaemon, CommandsReachTheDaemonAndEndWithTheirExitStatus) {
    // `out` and `err` are not symmetrical when empty: an empty `out` accepts any standard output,
    // while an empty `err` demands that standard error stay empty.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // a part of standard output
        std::string err;  // a part of standard error (Human mode errors)
    };
    // The cases run in this order against one daemon, so each sees the state the earlier ones
    // left. Plain `logout` expects exit 2 because the `setup` before it could not reach the
    // backend and attached nothing. With `--json` a failure's text is expected on standard output;
    // in Human mode, on standard error.
    const std::vector<Case> cases = {
        {{"status"}, 0, "Krelo local daemon: running\n", ""},
        {{"status", "--json"}, 0, "\"protocol_version\": 15", ""},
        {{"status", "--json", "--watch"}, 0, R"("event":"final","exit_code":0,"ok":true,"payload":{)", ""},
        {{"doctor"}, 0, "Krelo local daemon: running\n", ""},
        {{"apps"}, 0, "Krelo local daemon: running\n", ""},
        {{"apps", "detect", "--json"}, 0, "\"daemon\": \"running\"", ""},
        {{"account"}, 0, "not_connected\n", ""},
        {{"account", "--json"}, 0, "\"state\": \"not_connected\"", ""},
        {{"diagnostics", "collect", "--json"}, 0, "\"bundle_id\": \"diag_", ""},
        {{"update", "check", "--json"}, 0, "\"current_version\": ", ""},
        {{"apps", "status", "--app", "pi"}, 0, "ok\n", ""},
        {{"agent-status", "--source", "codex"}, 0, "ok\n", ""},
        {{"fix", "--app", "codex"}, 0, "", ""},
        {{"verify", "--app", "codex", "--json"}, 0, "\"code\": \"account_not_connected\"", ""},
        {{"context", "--json"}, 2, "krelo context requires this Mac to be connected to Krelo", ""},
        {{"costs", "--json"}, 2, "krelo costs requires this Mac to be connected to Krelo", ""},
        {{"sessions", "--json"}, 2, "krelo sessions requires this Mac to be connected to Krelo", ""},
        {{"recommendations", "--json"}, 2, "krelo recommendations requires this Mac to be connected to Krelo", ""},
        {{"provider-impact", "--json"}, 2, "krelo provider-impact requires this Mac to be connected to Krelo", ""},
        // Nothing attached: the browser claim is started, and the backend is unreachable.
        {{"setup", "--no-wait", "--json"}, 14, "\"code\": \"backend_unreachable\"", ""},
        {{"logout"}, 2, "", "logout requires an active Krelo cloud connection"},
        {{"logout", "--local-only"}, 0, "Local Krelo credentials were cleared without changing cloud state.\n", ""},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto r = krelo(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.out)) << r.out;
        EXPECT_THAT(r.err, HasSubstr(c.err)) << r.err;
        // Every string contains the empty string, so the substring check above cannot notice
        // unwanted error output. This comparison does.
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        }
        if (c.status == 70 && !c.out.empty()) {
            EXPECT_EQ(error_code_of(r.out), "internal") << r.out;
        }
    }
}

TEST_F(RealDaemon, CallerErrorsMapToTheirExitStatus) {
    // The folder exists but holds no token, so the case tests a missing token and not a missing
    // folder.
    const fs::path empty_support = daemon.root() / "no-token-here";
    fs::create_directories(empty_support);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string code;
    };
    // A wrong token and an absent one both end with 11; only a socket nobody listens on gives 10.
    // Every case asks for `--json`, because the error code is read from standard output below.
    const std::vector<Case> cases = {
        {"wrong token in the environment", {"status", "--json"}, {{"KRELO_SERVICE_CONTROL_TOKEN", "wrong"}}, 11,
         "local_auth_failed"},
        {"wrong token option", {"--token", "wrong", "account", "--json"}, {}, 11, "local_auth_failed"},
        {"no token anywhere", {"account", "--json"}, {{"KRELO_LOCAL_PLATFORM_SUPPORT_DIR", empty_support.string()}},
         11, "local_auth_failed"},
        {"no daemon on the socket", {"status", "--json"},
         {{"KRELO_SERVICE_SOCKET", (daemon.root() / "nobody.sock").string()}}, 10, "daemon_unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = krelo(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(error_code_of(r.out), c.code) << r.out;
    }
    // The token the daemon holds never shows up in what the client prints.
    auto r = krelo({"status", "--json"}, {{"KRELO_SERVICE_CONTROL_TOKEN", "wrong"}});
    const std::string token = daemon.control_token();
    // An empty token would be found in any output and fail the two checks below for a misleading
    // reason, so the test stops here instead.
    ASSERT_FALSE(token.empty());
    EXPECT_THAT(r.out, Not(HasSubstr(token)));
    EXPECT_THAT(r.err, Not(HasSubstr(token)));
}

// Unlike `--socket` or `--token`, `--json` is not accepted ahead of the command. The refusal is
// plain text on standard error, with nothing on standard output for a JSON reader to pick up.
TEST_F(RealDaemon, JsonBeforeItsCommandIsAUsageError) {
    auto r = krelo({"--json", "status"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(r.err.empty());
}

// The uninstall needs no daemon: the core library's removal runs with its
// tools redirected and the application paths under a temporary root.
TEST(RealUninstall, RemovesTheRuntimeOfATemporaryHome) {
    CliHarness h;
    const fs::path home = h.home.path();
    const fs::path tools = home / "tools";
    fs::create_directories(tools);
    // Records its arguments, then exits with 1, which is how `pkill` reports that no process
    // matched. The uninstall must not list that as a failed operation.
    write_script(tools / "pkill", "echo \"$@\" >> '" + (tools / "pkill.log").string() + "'\nexit 1\n");
    // Answers as the keychain tool does for an item that is absent. Having no secret to delete
    // must also leave `failed_operations` empty.
    write_script(tools / "security", "echo 'The specified item could not be found in the keychain.' >&2\nexit 44\n");
    // These three redirections are scoped objects and have to stay alive until `h.run` returns, or
    // the uninstall would reach for the system's own tools.
    core::ScopedToolPath pkill(core::Tool::Pkill, (tools / "pkill").string());
    core::ScopedToolPath security(core::Tool::Security, (tools / "security").string());
    core::ScopedToolPath launchctl(core::Tool::Launchctl, std::string(KRELO_TEST_DIR) + "/tools/launchctl");
    ::setenv("KRELO_FAKE_LAUNCHCTL_LOG", (tools / "launchctl.log").c_str(), 1);
    ::setenv("KRELO_SERVICE_SECRET_FALLBACK_DIR", (home / "secrets").c_str(), 1);
    const fs::path root = home / "root";
    // `auto` makes a copy here, while `uninstall_hooks()` itself refers to state shared by the
    // whole process. The copy is what allows the old root to be put back after the run.
    auto saved = uninstall_hooks();
    uninstall_hooks().root = root;

    // One file for each place the uninstall must clear: support folder, logs, installed program,
    // LaunchAgent and application bundle. Only the last lies under `root`; the others are in the
    // temporary home.
    const std::vector<fs::path> present = {
        home / "Library/Application Support/Krelo/control-token", home / "Library/Logs/Krelo/krelo.log",
        home / ".krelo/bin/krelo", home / "Library/LaunchAgents/local.krelo.service.plist",
        root / "Applications/Krelo.app/Contents/Info.plist"};
    for (const auto& p : present) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    // A neighbour in the same `Applications` folder, to show that the removal takes Krelo's bundle
    // and not the folder around it.
    const fs::path outside = root / "Applications/Other.app";
    fs::create_directories(outside);

    auto r = h.run({"uninstall", "--json"});
    // Restored before the checks, because a failing `ASSERT_TRUE` returns from the test at once
    // and would leave the temporary root set for later tests.
    uninstall_hooks() = saved;
    ::unsetenv("KRELO_FAKE_LAUNCHCTL_LOG");
    ::unsetenv("KRELO_SERVICE_SECRET_FALLBACK_DIR");

    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto v = protocol::json::parse(r.out);
    ASSERT_TRUE(v.has_value()) << r.out;
    EXPECT_EQ(v->find("status")->as_string(), "uninstalled") << r.out;
    EXPECT_TRUE(v->find("failed_operations")->as_array().empty()) << r.out;
    for (const auto& p : present) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_THAT(read_text(tools / "pkill.log"), HasSubstr("-x krelo-service"));
    EXPECT_THAT(read_text(tools / "launchctl.log"), HasSubstr("disable\tgui/501/local.krelo.service"));
}

// No daemon is running; the LaunchAgent's property list names the real
// daemon, and the launchctl stand-in starts it when the client asks. On a
// first run there is no control token yet: the daemon creates it, and the
// client must read it before repeating the request.
TEST(RealAutostart, StatusStartsTheDaemonThroughLaunchctl) {
    for (bool token_exists : {true, false}) {
        SCOPED_TRACE(token_exists ? "control token from an earlier run" : "first run, no control token yet");
        // Built anew on each pass, so the second one starts in a home without the token and files
        // of the first.
        CliHarness h;
        const fs::path home = h.home.path();
        const fs::path plist = home / "Library/LaunchAgents/local.krelo.service.plist";
        const fs::path socket = core::default_socket_path();
        // Checked before any file is made: if the default path did not follow the temporary home,
        // the test would go on to write into some other support folder.
        ASSERT_EQ(socket, home / "Library/Application Support/Krelo/krelo-service.sock");
        fs::create_directories(plist.parent_path());
        fs::create_directories(socket.parent_path());
        if (token_exists) {
            const fs::path token_file = socket.parent_path() / "control-token";
            // The stream is a temporary, closed at the end of this statement, so the token is
            // fully on disk before its mode is narrowed to the owner.
            std::ofstream(token_file) << std::string(64, 'a') << "\n";
            ::chmod(token_file.c_str(), 0600);
        }
        // The array spells out the daemon's command line: the program, `serve`, `--socket` and the
        // path. That path has to be the client's default socket, as the `status` call below names
        // no other.
        std::ofstream(plist) << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>Label</key><string>local.krelo.service</string>
<key>ProgramArguments</key><array><string>)"
                             << krelo::testing::krelo_service_program().string()
                             << R"(</string><string>serve</string><string>--socket</string><string>)"
                             << socket.string() << R"(</string></array>
</dict></plist>
)";
        const fs::path log = home / "launchctl.log";
        ::setenv("KRELO_FAKE_LAUNCHCTL_LOG", log.c_str(), 1);
        // Found through PATH, as the client looks for it.
        h.launchctl_program = fs::path(KRELO_TEST_DIR) / "tools" / "launchctl";
        // Sleeps for the real duration, since a real process has to start and open its socket
        // while the client waits.
        autostart_hooks().sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

        auto r = h.run({"status", "--json"});

        // Stop whatever the stand-in started, then check.
        const fs::path state = home / "launchctl-state" / "gui_501_local.krelo.service";
        std::ifstream in(state);
        pid_t pid = 0;
        // The state file begins with the process id, used here as a process group so that children
        // are stopped too. A missing or unreadable file skips the kill, and the test for a
        // positive number matters because `killpg` with 0 would signal the test runner's own
        // group.
        if (in >> pid && pid > 0) ::killpg(pid, SIGKILL);
        ::unsetenv("KRELO_FAKE_LAUNCHCTL_LOG");

        const std::string calls = read_text(log);
        // Both calls must be in the log: `bootstrap` loads the property list into the user's
        // domain and `kickstart` starts the service. These are separate substring checks, so their
        // order is not tested.
        EXPECT_THAT(calls, HasSubstr("bootstrap\tgui/501\t" + plist.string())) << calls;
        EXPECT_THAT(calls, HasSubstr("kickstart\t-k\tgui/501/local.krelo.service")) << calls;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The protocol version comes from the daemon's payload, so finding it shows that the
        // request was answered after the start, not merely that `launchctl` was called.
        EXPECT_THAT(r.out, HasSubstr("\"protocol_version\": 15")) << r.out;
    }
}

}  // namespace
}  // namespace krelo::cli::testing
