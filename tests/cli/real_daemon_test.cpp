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

#include "cli/cli_harness.h"
#include "krelo-cli/local_commands.h"
#include "krelo-core/local_client.h"
#include "krelo-core/tool_paths.h"
#include "protocol/json/reader.h"
#include "support/daemon_process.h"

namespace krelo::cli::testing {
namespace {

namespace fs = std::filesystem;
using krelo::testing::DaemonProcess;

fs::path krelo_program() { return fs::path(KRELO_BINARY_DIR) / "krelo-cli" / "krelo"; }

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_script(const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
}

// Runs the `krelo` program with exactly this environment.
RunResult run_program(const fs::path& dir, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env) {
    const fs::path out = dir / "krelo.out", err = dir / "krelo.err";
    std::vector<std::string> argv_text{krelo_program().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "r", stdin) || !std::freopen(out.c_str(), "w", stdout) ||
            !std::freopen(err.c_str(), "w", stderr))
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    RunResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_text(out);
    r.err = read_text(err);
    return r;
}

std::string error_code_of(const std::string& json_text) {
    auto v = protocol::json::parse(json_text);
    if (!v || !v->is_object()) return "<not a JSON object>";
    const auto* error = v->find("error");
    if (!error || !error->is_object()) return "<no error>";
    const auto* code = error->find("code");
    return code && code->is_string() ? code->as_string() : "<no code>";
}

class RealDaemon : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(daemon.start()) << daemon.stderr_text(); }

    std::map<std::string, std::string> client_env() const {
        return {{"HOME", (daemon.root() / "home").string()},
                {"KRELO_LOCAL_PLATFORM_SUPPORT_DIR", daemon.support_dir().string()},
                {"KRELO_SERVICE_SOCKET", daemon.socket_path().string()},
                {"PATH", "/usr/bin:/bin"}};
    }
    RunResult krelo(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) const {
        auto env = client_env();
        for (auto& [k, v] : extra) env[k] = v;
        return run_program(daemon.root(), args, env);
    }

    DaemonProcess daemon;
};

// A command the daemon serves answers 0; one it does not serve in this
// build answers its documented internal error, exit 70. Either way the
// answer came from the daemon, never from a transport failure.
void expect_daemon_answer(const RunResult& r, bool json) {
    if (r.status == 0) return;
    EXPECT_EQ(r.status, 70) << r.out << r.err;
    if (json) {
        EXPECT_EQ(error_code_of(r.out), "internal") << r.out;
    }
    EXPECT_NE((r.out + r.err).find("is not available in this build"), std::string::npos) << r.out << r.err;
}

TEST_F(RealDaemon, CommandsReachTheDaemonAndEndWithTheirExitStatus) {
    struct Case {
        std::vector<std::string> args;
        bool json;
    };
    const std::vector<Case> cases = {
        {{"account"}, false},          {{"account", "--json"}, true}, {{"doctor"}, false},
        {{"doctor", "--json"}, true},  {{"status"}, false},           {{"status", "--json"}, true},
        {{"status", "--json", "--watch"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.json ? " --json" : ""));
        auto r = krelo(c.args);
        expect_daemon_answer(r, c.json);
        EXPECT_EQ(r.out.find("unavailable"), std::string::npos) << r.out;
    }
}

TEST_F(RealDaemon, CallerErrorsMapToTheirExitStatus) {
    const fs::path empty_support = daemon.root() / "no-token-here";
    fs::create_directories(empty_support);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string code;
    };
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
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(r.out.find(token), std::string::npos);
    EXPECT_EQ(r.err.find(token), std::string::npos);
}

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
    write_script(tools / "pkill", "echo \"$@\" >> '" + (tools / "pkill.log").string() + "'\nexit 1\n");
    write_script(tools / "security", "echo 'The specified item could not be found in the keychain.' >&2\nexit 44\n");
    core::ScopedToolPath pkill(core::Tool::Pkill, (tools / "pkill").string());
    core::ScopedToolPath security(core::Tool::Security, (tools / "security").string());
    core::ScopedToolPath launchctl(core::Tool::Launchctl, std::string(KRELO_TEST_DIR) + "/tools/launchctl");
    ::setenv("KRELO_FAKE_LAUNCHCTL_LOG", (tools / "launchctl.log").c_str(), 1);
    ::setenv("KRELO_SERVICE_SECRET_FALLBACK_DIR", (home / "secrets").c_str(), 1);
    const fs::path root = home / "root";
    auto saved = uninstall_hooks();
    uninstall_hooks().root = root;

    const std::vector<fs::path> present = {
        home / "Library/Application Support/Krelo/control-token", home / "Library/Logs/Krelo/krelo.log",
        home / ".krelo/bin/krelo", home / "Library/LaunchAgents/local.krelo.service.plist",
        root / "Applications/Krelo.app/Contents/Info.plist"};
    for (const auto& p : present) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    const fs::path outside = root / "Applications/Other.app";
    fs::create_directories(outside);

    auto r = h.run({"uninstall", "--json"});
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
    EXPECT_NE(read_text(tools / "pkill.log").find("-x krelo-service"), std::string::npos);
    EXPECT_NE(read_text(tools / "launchctl.log").find("disable\tgui/501/local.krelo.service"), std::string::npos);
}

// No daemon is running; the LaunchAgent's property list names the real
// daemon, and the launchctl stand-in starts it when the client asks. On a
// first run there is no control token yet: the daemon creates it, and the
// client must read it before repeating the request.
TEST(RealAutostart, StatusStartsTheDaemonThroughLaunchctl) {
    for (bool token_exists : {true, false}) {
        SCOPED_TRACE(token_exists ? "control token from an earlier run" : "first run, no control token yet");
        CliHarness h;
        const fs::path home = h.home.path();
        const fs::path plist = home / "Library/LaunchAgents/local.krelo.service.plist";
        const fs::path socket = core::default_socket_path();
        ASSERT_EQ(socket, home / "Library/Application Support/Krelo/krelo-service.sock");
        fs::create_directories(plist.parent_path());
        fs::create_directories(socket.parent_path());
        if (token_exists) {
            const fs::path token_file = socket.parent_path() / "control-token";
            std::ofstream(token_file) << std::string(64, 'a') << "\n";
            ::chmod(token_file.c_str(), 0600);
        }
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
        core::ScopedToolPath launchctl(core::Tool::Launchctl, std::string(KRELO_TEST_DIR) + "/tools/launchctl");
        autostart_hooks().run_launchctl = default_launchctl_runner();
        autostart_hooks().sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

        auto r = h.run({"status", "--json"});

        // Stop whatever the stand-in started, then check.
        const fs::path state = home / "launchctl-state" / "gui_501_local.krelo.service";
        std::ifstream in(state);
        pid_t pid = 0;
        if (in >> pid && pid > 0) ::killpg(pid, SIGKILL);
        ::unsetenv("KRELO_FAKE_LAUNCHCTL_LOG");

        const std::string calls = read_text(log);
        EXPECT_NE(calls.find("bootstrap\tgui/501\t" + plist.string()), std::string::npos) << calls;
        EXPECT_NE(calls.find("kickstart\t-k\tgui/501/local.krelo.service"), std::string::npos) << calls;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("\"protocol_version\": 15"), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace krelo::cli::testing
