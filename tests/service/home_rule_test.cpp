// Every folder reads HOME through one rule: an empty or relative HOME counts
// as unset, so that nothing the daemon trusts, runs or rewrites is resolved
// against its working directory. The same holds for the tool search path
// (empty and relative entries are skipped) and for the directories a user
// names (a relative one is refused, naming its variable).
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "krelo-core/account_store.h"
#include "krelo-core/lifecycle.h"
#include "krelo-core/support_paths.h"
#include "krelo-core/token_store.h"
#include "krelo-service/collect/command_env.h"
#include "krelo-service/server/xpc_mach.h"
#include "krelo-service/sources/smoke_prompt.h"
#include "krelo-service/state/caller_auth.h"
#include "support/daemon_process.h"
#include "support/scoped_env.h"

using ::testing::HasSubstr;

namespace krelo::service {
namespace {

namespace fs = std::filesystem;
using krelo::testing::DaemonProcess;
using krelo::testing::ProgramRun;
using krelo::testing::run_program;

bool all_absolute(const std::vector<fs::path>& paths) {
    return std::all_of(paths.begin(), paths.end(), [](const fs::path& p) { return p.is_absolute(); });
}

// The entries of a PATH value.
std::vector<fs::path> path_entries(const std::string& value) {
    std::vector<fs::path> out;
    std::size_t start = 0;
    for (std::size_t colon; (colon = value.find(':', start)) != std::string::npos; start = colon + 1)
        out.emplace_back(value.substr(start, colon - start));
    out.emplace_back(value.substr(start));
    return out;
}

TEST(HomeRule, NothingIsResolvedAgainstTheWorkingDirectory) {
    struct Case {
        const char* variable;
        const char* value;
        bool refused;  // a named directory: the daemon does not start
    };
    const Case cases[] = {
        {"HOME", "", false},
        {"HOME", "home", false},
        {"HOME", ".", false},
        {"HOME", "ada/../ada", false},
        {"PATH", ":/usr/bin:/bin", false},
        {"PATH", "/usr/bin:/bin:", false},
        {"PATH", "/usr/bin::/bin", false},
        {"PATH", ".:/usr/bin", false},
        {"PATH", "bin:./tools:../up:/usr/bin", false},
        {"KRELO_COMMAND_SEARCH_PATH", "", false},
        {"KRELO_COMMAND_SEARCH_PATH", ".", false},
        {"KRELO_COMMAND_SEARCH_PATH", "bin::/opt/tools", false},
        {"KRELO_LOCAL_PLATFORM_SUPPORT_DIR", "support", true},
        {"KRELO_LOCAL_PLATFORM_SUPPORT_DIR", "./support", true},
        {"KRELO_SERVICE_SECRET_FALLBACK_DIR", "secrets", true},
        {"KRELO_XPC_SERVICE_DIR", "xpc", true},
        {"XDG_RUNTIME_DIR", "run", false},
    };
    krelo::testing::ScopedEnv env;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=\"" + c.value + "\"");
        env.set("KRELO_COMPANION_TRUSTED_PATH", std::nullopt);
        env.set("KRELO_COMMAND_SEARCH_PATH", std::nullopt);
        env.set("PATH", "/usr/bin");
        env.set("HOME", "/h");
        for (const char* named : {core::kSupportDirVariable, core::kSecretFallbackDirVariable,
                                  core::kXpcServiceDirVariable, "XDG_RUNTIME_DIR"})
            env.set(named, std::nullopt);
        env.set(c.variable, c.value);

        EXPECT_TRUE(all_absolute(trusted_companion_locations())) << "a companion under the working directory";
        EXPECT_TRUE(all_absolute(executable_search_dirs())) << "tools searched under the working directory";
        auto handed = path_env();
        ASSERT_TRUE(handed);
        if (!handed->empty()) {
            EXPECT_TRUE(all_absolute(path_entries(*handed))) << "PATH handed to a tool: " << *handed;
        }
        EXPECT_TRUE(core::home_path(".claude/projects").is_absolute());
        EXPECT_TRUE(core::default_support_dir().is_absolute());
        EXPECT_TRUE(core::file_secret_path(core::kSetupRunTokenAccount).is_absolute());
        EXPECT_TRUE(xpc_service_dir().is_absolute());

        auto refused = core::check_named_directories();
        if (c.refused) {
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message(),
                      "refusing " + std::string(c.variable) + " " + c.value + ": not an absolute path");
        } else {
            EXPECT_TRUE(refused) << refused.error().message();
        }
        if (std::string_view(c.variable) == "HOME") {
            // HOME is written "~" in a diagnostic only where it is a home.
            EXPECT_EQ(read_command_diagnostic_with_flags("see home . ada", "").text, "see home . ada");
            EXPECT_FALSE(core::local_lifecycle_home_dir());
        }
    }
    env.set("HOME", "/h");
    env.set("PATH", "/usr/bin");
    auto companions = trusted_companion_locations();
    EXPECT_NE(std::find(companions.begin(), companions.end(), fs::path("/h/Applications/Krelo.app")), companions.end());
    auto dirs = executable_search_dirs();
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), fs::path("/h/.local/bin")), dirs.end());
    EXPECT_EQ(read_command_diagnostic_with_flags("failed in /h now", "").text, "failed in ~ now");
}

// One environment variable's value in a table of cases.
struct Setting {
    const char* variable;
    const char* value;
};

// A working directory of the test's own for the programs it starts; it must
// stay empty.
class WorkingDirectoryRule : public ::testing::Test {
protected:
    DaemonProcess daemon;  // its root, environment and binaries
    fs::path cwd = daemon.root() / "cwd";

    void SetUp() override { fs::create_directories(cwd); }

    // The program run with `cwd` as its working directory. One that is
    // still running once `served` appears (a daemon that went on to serve)
    // or after a minute is killed, and its status is then that of the signal.
    ProgramRun run_in_cwd(const fs::path& program, std::vector<std::string> args,
                          const std::map<std::string, std::string>& env, const fs::path& served = {}) {
        args.insert(args.begin(), {"-C", cwd.string(), program.string()});
        auto started = krelo::testing::start_program("/usr/bin/env", args, env, daemon.root(),
                                                     program.filename().string());
        siginfo_t info{};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (started.pid > 0 && ::waitid(P_PID, started.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0 && std::chrono::steady_clock::now() < deadline &&
               (served.empty() || !fs::exists(served)))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (started.pid > 0 && info.si_pid == 0) ::kill(started.pid, SIGKILL);
        return krelo::testing::finish_program(started);
    }
    std::vector<std::string> left_in_cwd() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(cwd)) names.push_back(e.path().filename().string());
        return names;
    }
};

TEST_F(WorkingDirectoryRule, BothProgramsRefuseARelativeNamedDirectory) {
    const std::string socket = (daemon.root() / "krelo-service.sock").string();
    const Setting cases[] = {
        {"KRELO_LOCAL_PLATFORM_SUPPORT_DIR", "support"},
        {"KRELO_LOCAL_PLATFORM_SUPPORT_DIR", "./s/t"},
        {"KRELO_SERVICE_SECRET_FALLBACK_DIR", "secrets"},
        {"KRELO_XPC_SERVICE_DIR", "xpc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        auto env = daemon.env();
        env[c.variable] = c.value;
        env["KRELO_SERVICE_SOCKET"] = socket;
        const std::string refusal = std::string("refusing ") + c.variable + " " + c.value + ": not an absolute path";

        for (const char* mode : {"serve", "serve-xpc"}) {
            SCOPED_TRACE(mode);
            ProgramRun service = run_in_cwd(krelo::testing::krelo_service_program(), {mode, "--socket", socket}, env, socket);
            EXPECT_EQ(service.status, 1) << service.err;
            EXPECT_THAT(service.err, HasSubstr("Error: " + refusal)) << service.err;
            EXPECT_EQ(left_in_cwd(), std::vector<std::string>{});
            EXPECT_FALSE(fs::exists(socket));
            fs::remove(socket);
        }
        // The client reads its token and the status-line cache from the
        // support directory alone.
        if (std::string_view(c.variable) != core::kSupportDirVariable) continue;
        ProgramRun status = run_in_cwd(krelo::testing::krelo_client_program(), {"status"}, env);
        EXPECT_EQ(status.status, 2) << status.err;
        EXPECT_EQ(status.err, refusal + "\n");
        ProgramRun statusline =
            run_in_cwd(krelo::testing::krelo_client_program(), {"claude-code-statusline", "--json"}, env);
        EXPECT_EQ(statusline.status, 70) << statusline.err;
        EXPECT_THAT(statusline.out, HasSubstr(refusal)) << statusline.out;
        EXPECT_EQ(left_in_cwd(), std::vector<std::string>{});
    }
}

// An agent tool the daemon's working directory holds under the tool's name,
// directly and in a subdirectory, is never run, whichever PATH entries would
// name those places.
TEST_F(WorkingDirectoryRule, TheDaemonNeverRunsAToolFromItsWorkingDirectory) {
    const fs::path ran = daemon.root() / "ran";
    for (const fs::path& place : {cwd / "codex", cwd / "bin" / "codex"}) {
        fs::create_directories(place.parent_path());
        std::ofstream(place) << "#!/bin/sh\necho \"$0 $*\" >> '" << ran.string() << "'\n";
        fs::permissions(place, fs::perms::owner_all);
    }
    const Setting cases[] = {
        {"PATH", ":/usr/bin:/bin"},
        {"PATH", "/usr/bin:/bin:"},
        {"PATH", ".:/usr/bin:/bin"},
        {"PATH", "bin:/usr/bin:/bin"},
        {"KRELO_COMMAND_SEARCH_PATH", ""},
        {"KRELO_COMMAND_SEARCH_PATH", "bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=\"" + c.value + "\"");
        DaemonProcess started;
        started.env()[c.variable] = c.value;
        if (std::string_view(c.variable) == "PATH") started.env().erase("KRELO_COMMAND_SEARCH_PATH");
        // The daemon inherits the working directory it is started in.
        const int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(back, 0);
        ASSERT_EQ(::chdir(cwd.c_str()), 0);
        const bool up = started.start();
        EXPECT_EQ(::fchdir(back), 0);
        ::close(back);
        ASSERT_TRUE(up) << started.stderr_text();

        ProgramRun asked = run_program(krelo::testing::krelo_client_program(), {"agent-status", "--app", "codex", "--json"},
                                       {{"HOME", started.env()["HOME"]},
                                        {"KRELO_LOCAL_PLATFORM_SUPPORT_DIR", started.support_dir().string()},
                                        {"KRELO_SERVICE_SOCKET", started.socket_path().string()}},
                                       started.root());
        EXPECT_EQ(asked.status, 0) << asked.out << asked.err << started.stderr_text();
        EXPECT_THAT(asked.out, HasSubstr(R"("status": "not_installed")")) << asked.out;
        EXPECT_FALSE(fs::exists(ran)) << krelo::testing::read_text(ran);
        started.stop();
        fs::remove(ran);
    }
}

}  // namespace
}  // namespace krelo::service
