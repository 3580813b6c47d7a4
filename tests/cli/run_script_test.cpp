// scripts/run's lines for the second terminal, printed without installing,
// building or starting anything (KRELO_RUN_PRINT_ONLY=1), run from a folder
// of the caller's: every path in them is absolute and names what the caller
// meant, though the script changes folder first.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "cli/fake_daemon.h"
#include "support/daemon_process.h"

using ::testing::HasSubstr;

namespace krelo::cli::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kClone = fs::path(KRELO_TEST_DIR).parent_path();

// scripts/run started from `cwd` with exactly `env` (plus the print-only
// switch). Its PATH holds `dirname` alone: a script that ignored the switch
// fails at once for want of `bash`, and never installs, builds or serves.
krelo::testing::ProgramRun run_script_from(const fs::path& cwd, std::map<std::string, std::string> env,
                                           const fs::path& out_dir) {
    const fs::path bin = out_dir / "only-dirname";
    if (!fs::exists(bin / "dirname")) {
        fs::create_directories(bin);
        fs::create_symlink("/usr/bin/dirname", bin / "dirname");
    }
    env["KRELO_RUN_PRINT_ONLY"] = "1";
    env["PATH"] = bin.string();
    return krelo::testing::run_program("/bin/sh",
                                       {"-c", "cd \"$1\" && exec /bin/bash \"$2\"", "sh", cwd.string(),
                                        (kClone / "scripts" / "run").string()},
                                       env, out_dir);
}

TEST(RunScript, PrintsAbsolutePathsForTheSecondTerminal) {
    TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    const fs::path home = root / "home";
    const fs::path caller = root / "work" / "here";
    fs::create_directories(home);
    fs::create_directories(caller);
    // %q's form of the default support folder, whose name has a space.
    const std::string quoted_support = (home / "Library/Application\\ Support/Krelo").string();

    struct Case {
        const char* name;
        std::optional<std::string> socket, support;  // as set; none: unset
        std::string want_socket, want_support;        // as printed by %q
    };
    const std::string c = caller.string(), h = home.string();
    const Case cases[] = {
        {"a relative socket", "sub/krelo.sock", std::nullopt, c + "/sub/krelo.sock", quoted_support},
        {"a socket in this folder", "./krelo.sock", std::nullopt, c + "/krelo.sock", quoted_support},
        {"a socket above this folder", "../krelo.sock", std::nullopt, c + "/../krelo.sock", quoted_support},
        {"a socket under HOME", "~/krelo.sock", std::nullopt, h + "/krelo.sock", quoted_support},
        {"an absolute socket", "/run/x/krelo.sock", std::nullopt, "/run/x/krelo.sock", quoted_support},
        {"a relative support folder", std::nullopt, "support", quoted_support + "/krelo-service.sock",
         c + "/support"},
        {"a support folder under HOME", "s.sock", "~/support", c + "/s.sock", h + "/support"},
        {"empty settings", "", "", quoted_support + "/krelo-service.sock", quoted_support},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::map<std::string, std::string> env{{"HOME", h}};
        if (k.socket) env["KRELO_SERVICE_SOCKET"] = *k.socket;
        if (k.support) env["KRELO_LOCAL_PLATFORM_SUPPORT_DIR"] = *k.support;
        const auto run = run_script_from(caller, env, root);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        // The first line names the socket unquoted.
        std::string plain_socket = k.want_socket;
        for (auto at = plain_socket.find("\\ "); at != std::string::npos; at = plain_socket.find("\\ "))
            plain_socket.erase(at, 1);
        EXPECT_THAT(run.out, HasSubstr("krelo-service control socket: " + plain_socket + "\n"));
        EXPECT_THAT(run.out, HasSubstr("\n  export HOME=" + h + "\n"));
        EXPECT_THAT(run.out, HasSubstr("\n  export KRELO_LOCAL_PLATFORM_SUPPORT_DIR=" + k.want_support + "\n"));
        EXPECT_THAT(run.out, HasSubstr("\n  export KRELO_SERVICE_SOCKET=" + k.want_socket + "\n"));
        EXPECT_THAT(run.out, HasSubstr("\n  export PATH=" + (kClone / "build/release/krelo-cli").string() + ":"));
    }
}

// A HOME the programs take as unset (none, empty, relative) is said in one
// line, and nothing is printed to paste: those lines would name folders no
// client or daemon uses.
TEST(RunScript, StopsOnAHomeThatIsNotAnAbsolutePath) {
    TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    const fs::path caller = root / "work";
    fs::create_directories(caller / "home");
    struct Case {
        std::optional<std::string> home;  // none: unset
        std::string says;
    };
    const Case cases[] = {
        {std::nullopt, "HOME is not set"},
        {"", "HOME is empty"},
        {"home", "HOME is home, a relative path"},
        {"./home", "HOME is ./home, a relative path"},
        {"my home", "HOME is my\\ home, a relative path"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.says);
        std::map<std::string, std::string> env;
        if (k.home) env["HOME"] = *k.home;
        const auto run = run_script_from(caller, env, root);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "scripts/run: " + k.says + "; set it to your home folder's absolute path\n");
    }
}

}  // namespace
}  // namespace krelo::cli::testing
