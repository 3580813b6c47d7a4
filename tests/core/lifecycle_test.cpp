/*
 * Checks the answers and error texts that local service management relies on: the launchd domain
 * and target names, who installed a program path, how launchctl failures read, which HOME is
 * accepted and what an uninstall removes. Shell scripts in a temporary folder stand in for id and
 * launchctl, and ScopedToolPath points the code at them before the call under test. Most
 * expectations are exact strings, so a change of wording in the code breaks them.
 */
#include <gmock/gmock.h>
#include "krelo-core/lifecycle.h"

#include "core/core_fixture.h"
#include "krelo-core/local_service.h"
#include "krelo-core/tool_paths.h"

using ::testing::HasSubstr;

namespace krelo::core {
namespace {

using protocol::InstallOwner;

struct LifecycleFixture : ::testing::Test {
    test::EnvGuard env;
    test::TempDir dir;
};

// UID counts only when the whole text is a number that fits 32 bits; otherwise the answer comes
// from the id script, here 777. So "+501" becomes 501, while a leading space or trailing newline
// falls back. 4294967295 still fits, and 4294967296 is one too many.
TEST_F(LifecycleFixture, DomainFromUidOrId) {
    auto id = test::write_script(dir.path() / "id", "echo 777");
    ScopedToolPath scoped(Tool::Id, id.string());
    struct Case {
        const char* uid;
        std::string domain;
    } cases[] = {{"501", "gui/501"},  {"+501", "gui/501"},        {" 501", "gui/777"}, {"501\n", "gui/777"},
                 {"-1", "gui/777"},   {"4294967296", "gui/777"}, {"", "gui/777"},     {"4294967295", "gui/4294967295"}};
    for (const auto& c : cases) {
        env.set("UID", c.uid);
        EXPECT_EQ(user_launchctl_domain(), c.domain) << c.uid;
    }
    env.unset("UID");
    // Rewrites the script at the path the override already names, so the next call meets a failing
    // id. With UID unset as well, the domain ends at gui/0, and a missing id gives the same
    // result.
    test::write_script(id, "exit 1");
    EXPECT_EQ(user_launchctl_domain(), "gui/0");
    ScopedToolPath missing(Tool::Id, (dir.path() / "none").string());
    EXPECT_EQ(user_launchctl_domain(), "gui/0");
    env.set("UID", "501");
    EXPECT_EQ(launchd_target(), "gui/501/local.krelo.service");
    EXPECT_EQ(macos_launch_agent_target(), launchd_target());
    EXPECT_EQ(launch_agent_path("/Users/ada"), std::filesystem::path("/Users/ada/Library/LaunchAgents/local.krelo.service.plist"));
}

// Ownership is read from the path text, so none of these files has to exist. An app bundle wins
// over the Homebrew prefix it sits in, and the match is case-sensitive.
TEST_F(LifecycleFixture, InstallOwner) {
    struct Case {
        const char* path;
        InstallOwner owner;
    } cases[] = {
        {"/Applications/Krelo.app/Contents/MacOS/krelo-service", InstallOwner::AppBundle},
        {"/Users/ada/.krelo/bin/krelo-service", InstallOwner::HostedInstaller},
        {"/opt/homebrew/bin/krelo-service", InstallOwner::Homebrew},
        {"/usr/local/Cellar/krelo/0.1.42/bin/krelo-service", InstallOwner::Homebrew},
        {"/Users/ada/src/target/debug/krelo-service", InstallOwner::Unknown},
        {"/opt/homebrew/X.app/Contents/krelo", InstallOwner::AppBundle},
        {"/OPT/HOMEBREW/bin/krelo-service", InstallOwner::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(install_owner_for_path(c.path), c.owner) << c.path;
}

TEST_F(LifecycleFixture, RunCommandFailureTexts) {
    auto log = dir.path() / "log";
    // The script logs its arguments, then fails by verb; a verb with no branch, such as enable,
    // falls out of the case and exits 0.
    auto tool = test::write_script(dir.path() / "launchctl",
                                   "echo \"$@\" >> '" + log.string() + "'\n"
                                   "case \"$1\" in bootout) echo 'Boot-out failed: 5: Input/output error' >&2; exit 5;;"
                                   " disable) printf '  \\n' >&2; exit 5;; print) exit 113;; esac");
    ScopedToolPath scoped(Tool::Launchctl, tool.string());
    EXPECT_EQ(run_command({"bootout", "gui/1/x"}).error(), "exit status: 5: Boot-out failed: 5: Input/output error");
    // Blank stderr adds nothing after the status, so no trailing colon is left.
    EXPECT_EQ(run_command({"disable", "gui/1/x"}).error(), "exit status: 5");
    EXPECT_TRUE(run_command({"enable", "gui/1/x"}));
    EXPECT_FALSE(launchd_service_loaded("gui/1/x"));
    // The log shows that the loaded check asks with print, and that each call ran launchctl once,
    // without a retry.
    EXPECT_EQ(test::read_text(log), "bootout gui/1/x\ndisable gui/1/x\nenable gui/1/x\nprint gui/1/x\n");
    ScopedToolPath missing(Tool::Launchctl, (dir.path() / "none").string());
    EXPECT_FALSE(launchd_service_loaded("gui/1/x"));
    EXPECT_EQ(run_command({"print", "x"}).error(), "No such file or directory (os error 2)");
}

// A launchctl that hangs is killed at the bound and reported as its failure.
TEST_F(LifecycleFixture, LaunchctlRunsAreBounded) {
    EXPECT_EQ(launchctl_timeout(), std::chrono::seconds(10));
    // With exec, sleep takes over the shell's process, so killing the script's pid ends the sleep
    // too and leaves no child holding stderr open.
    auto tool = test::write_script(dir.path() / "launchctl", "echo 'about to hang' >&2; exec sleep 30");
    ScopedToolPath scoped(Tool::Launchctl, tool.string());
    set_launchctl_timeout(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    auto failed = run_command({"bootout", "gui/1/x"});
    const bool loaded = launchd_service_loaded("gui/1/x");
    const auto took = std::chrono::steady_clock::now() - start;
    // The bound outlives this call, so it is put back before the first ASSERT, which would leave
    // the test early and keep 200 milliseconds for later tests.
    set_launchctl_timeout(std::chrono::seconds(10));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "timed out after 200 milliseconds: about to hang");
    EXPECT_FALSE(loaded);
    // Two runs of 200 milliseconds take about 0.4 seconds; the limit leaves room for a slow
    // machine yet stays below the default bound and the 30-second sleep.
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(LifecycleFixture, StandInLaunchctlStartsProgramOnBootstrap) {
    auto log = dir.path() / "calls";
    env.set("KRELO_FAKE_LAUNCHCTL_LOG", log.string());
    ScopedToolPath scoped(Tool::Launchctl, std::string(KRELO_TEST_DIR) + "/tools/launchctl");
    auto marker = dir.path() / "started";
    auto plist = dir.path() / "agent.plist";
    test::write_text(plist,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>Label</key><string>local.krelo.service</string><key>ProgramArguments</key><array>"
                     "<string>/bin/sh</string><string>-c</string><string>touch '" + marker.string() +
                         "'; sleep 30</string></array></dict></plist>\n");
    EXPECT_FALSE(launchd_service_loaded("gui/1/local.krelo.service"));
    ASSERT_TRUE(run_command({"bootstrap", "gui/1", plist.string()}));
    EXPECT_TRUE(launchd_service_loaded("gui/1/local.krelo.service"));
    // The program starts on its own time after bootstrap returns, so its marker is polled for up
    // to 100 × 20 ms, about 2 seconds.
    for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) ::usleep(20'000);
    EXPECT_TRUE(std::filesystem::exists(marker));
    ASSERT_TRUE(run_command({"bootout", "gui/1/local.krelo.service"}));
    EXPECT_FALSE(launchd_service_loaded("gui/1/local.krelo.service"));
    EXPECT_THAT(test::read_text(log), HasSubstr("bootstrap\tgui/1\t" + plist.string() + "\n"));
}

TEST_F(LifecycleFixture, HomeDirRefusesUnsetEmptyOrRelative) {
    for (const char* bad : {"", "relative/home", "."}) {
        env.set("HOME", bad);
        auto r = local_lifecycle_home_dir();
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "HOME is required for Krelo local lifecycle operations");
    }
    env.unset("HOME");
    EXPECT_FALSE(local_lifecycle_home_dir());
    // The trailing space must survive: HOME is taken as it stands, not trimmed.
    env.set("HOME", "/Users/ada ");
    EXPECT_EQ(local_lifecycle_home_dir().value(), std::filesystem::path("/Users/ada "));
}

TEST_F(LifecycleFixture, CleanupTargets) {
    auto t = uninstall_cleanup_targets("/Users/ada");
    // Stops the test on a wrong count, since the indexing below would read past the end of a
    // shorter list.
    ASSERT_EQ(t.size(), 9u);
    EXPECT_EQ(t[0], (CleanupTarget{"/Users/ada/Library/LaunchAgents/local.krelo.service.plist", false}));
    EXPECT_EQ(t[1], (CleanupTarget{"/Users/ada/Library/LaunchAgents/local.krelo.locald.plist", false}));
    EXPECT_EQ(t[4], (CleanupTarget{"/Applications/Krelo.app", true}));
    EXPECT_EQ(t[5], (CleanupTarget{"/Applications/Krelo Companion.app", true}));
    EXPECT_EQ(t[6], (CleanupTarget{"/Users/ada/Library/Application Support/Krelo", true}));
    EXPECT_EQ(t[8], (CleanupTarget{"/Users/ada/.krelo", true}));
    // The second argument moves the system-wide /Applications entries under another root, without
    // changing their place in the list.
    EXPECT_EQ(uninstall_cleanup_targets("/h", "/r")[4].path, std::filesystem::path("/r/Applications/Krelo.app"));
}

}  // namespace
}  // namespace krelo::core
