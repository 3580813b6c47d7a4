/*
 * Runs the local uninstall against a temporary home and root, a Keychain kept in files, and shell
 * scripts in place of pkill, security and launchctl. The fixture's scripts append their arguments
 * to one log, from which a case reads which tools ran, how often and in what order. The uninstall
 * goes on after a failure and returns a report with its status, removed and missing paths, failed
 * operations and warnings. A tool override holds only while its ScopedToolPath lives, so it has to
 * be in place before the run starts.
 */
#include "krelo-core/uninstall.h"

#include <algorithm>
#include <sstream>

#include <gmock/gmock.h>

#include "core/core_fixture.h"
#include "krelo-core/lifecycle.h"
#include "krelo-core/platform/keychain.h"
#include "krelo-core/tool_paths.h"

namespace krelo::core {
namespace {

using ::testing::ElementsAre;

// Sets up a home, a root, a Keychain and tools that find nothing to remove or stop. Cases then add
// files or swap in tools that behave differently.
struct UninstallFixture : ::testing::Test {
    test::TempDir dir;
    test::EnvGuard env;
    std::filesystem::path home = dir.path() / "home";
    std::filesystem::path root = dir.path() / "root";
    std::filesystem::path log = dir.path() / "calls";
    std::shared_ptr<platform::FileKeychain> kc = std::make_shared<platform::FileKeychain>(dir.path() / "kc");
    platform::ScopedKeychain scoped_kc{kc};
    // Optional, because the scripts need the log path and are written in SetUp, and because a case
    // can replace one tool in the middle of a test.
    std::optional<ScopedToolPath> pkill, security, launchctl;
    // The programs' bounds would make the runaway and unload cases wait out
    // 1024 tool runs and two seconds of polls.
    UninstallBounds fast{.max_telemetry_deletions = 5,
                         .unload_polls = 3,
                         .unload_poll_interval = std::chrono::milliseconds(1),
                         .tool_timeout = std::chrono::milliseconds(10'000)};
    // pkill is given the real user id, while the launchd targets take theirs from the UID
    // variable, which SetUp fixes at 501.
    const std::string uid = std::to_string(::getuid());

    void SetUp() override {
        std::filesystem::create_directories(home);
        env.set("UID", "501");
        env.set("HOME", home.string());
        env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", (dir.path() / "support").string());
        env.unset("KRELO_SERVICE_SECRET_FALLBACK_DIR");
        env.set("KRELO_FAKE_LAUNCHCTL_LOG", log.string());
        // Exit status 1 is how pkill says that no process matched.
        pkill.emplace(Tool::Pkill, test::write_script(dir.path() / "pkill", "echo \"pkill $*\" >> '" + log.string() + "'; exit 1").string());
        // Status 44 is read as "no such item", so deletions find nothing by default.
        set_security("exit 44");
        // Logs like the shared stand-in (arguments joined by tabs); nothing is loaded.
        launchctl.emplace(Tool::Launchctl,
                          test::write_script(dir.path() / "launchctl",
                                             "IFS=\"$(printf '\\t')\"; echo \"$*\" >> '" + log.string() +
                                                 "'; case $1 in print) exit 113;; esac; exit 0")
                              .string());
    }
    // The log line is written before the body runs, so a body that exits or hangs is still
    // counted. The body's exit status becomes the tool's.
    void set_security(const std::string& body) {
        security.reset();
        security.emplace(Tool::Security, test::write_script(dir.path() / "security",
                                                            "echo \"security $*\" >> '" + log.string() + "'\n" + body).string());
    }
    // Returns the matching log lines in call order; an empty prefix returns all of them. Lines
    // from pkill and security start with the tool's name, those from launchctl with the
    // subcommand.
    std::vector<std::string> calls(const std::string& prefix) {
        std::vector<std::string> out;
        std::istringstream in(test::read_text(log));
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(prefix)) out.push_back(line);
        return out;
    }
};

TEST_F(UninstallFixture, PlanRows) {
    // Planning works from the path text and the UID variable; this home does not have to exist.
    auto plan = plan_local_uninstall("/Users/ada");
    EXPECT_EQ(plan.launchd_target, "gui/501/local.krelo.service");
    ASSERT_EQ(plan.actions.size(), 23u);
    EXPECT_EQ(plan.actions[2].target, "gui/501/local.krelo.locald");
    EXPECT_EQ(plan.actions[5].target, "local.krelo.service/control-token");
    EXPECT_EQ(plan.actions[13].target, "local.krelo.locald/relay-device-secret");
    EXPECT_EQ(plan.actions[14].target, "/Users/ada/Library/LaunchAgents/local.krelo.service.plist");
    EXPECT_EQ(plan.actions[14].kind, "file");
    EXPECT_EQ(plan.actions[18].target, "/Applications/Krelo.app");
    EXPECT_EQ(plan.actions[20].target, "/Users/ada/Library/Application Support/Krelo");
    EXPECT_EQ(plan.actions[22].target, "/Users/ada/.krelo");
    EXPECT_EQ(plan.actions[22].kind, "directory");
    for (std::size_t i = 0; i < 23; ++i) {
        EXPECT_TRUE(plan.actions[i].requires_confirmation);
        // Rows 0 to 4 are not destructive; from row 5, the first of the credential rows checked
        // above, to row 22 all are.
        EXPECT_EQ(plan.actions[i].destructive, i >= 5) << i;
    }
    EXPECT_EQ(plan.warnings.size(), 1u);
    EXPECT_EQ(plan, plan_local_uninstall("/Users/ada"));
}

TEST_F(UninstallFixture, CleanMachineWithDeferredStops) {
    // The two flags ask for the companion and the daemon to be stopped. With both false, each stop
    // is deferred and leaves a warning instead of a pkill run.
    auto r = execute_local_uninstall(home, false, false, root, fast);
    EXPECT_EQ(r.status, "uninstalled");
    EXPECT_EQ(r.credential_status, "removed_or_absent");
    // Nine cleanup targets, all absent. Absence is not a failure, so the status is still
    // "uninstalled".
    EXPECT_EQ(r.missing_paths.size(), 9u);
    EXPECT_TRUE(r.removed_paths.empty());
    EXPECT_TRUE(r.failed_operations.empty());
    EXPECT_THAT(r.warnings, ElementsAre("Companion process stop was deferred because uninstall was invoked through krelo-service",
                                        "Daemon process stop was deferred until after the typed uninstall response",
                                        r.plan.warnings[0]));
    EXPECT_TRUE(calls("pkill").empty());
    // A service that is not loaded is disabled, never booted out.
    EXPECT_THAT(calls("disable"), ElementsAre("disable\tgui/501/local.krelo.service", "disable\tgui/501/local.krelo.locald"));
    EXPECT_TRUE(calls("bootout").empty());
    EXPECT_THAT(calls("security"),
                ElementsAre("security delete-generic-password -s local.krelo.locald -a control-token",
                            "security delete-generic-password -s local.krelo.locald -a setup-run-token",
                            "security delete-generic-password -s local.krelo.locald -a relay-device-secret",
                            "security delete-generic-password -s krelo-telemetry-key-codex",
                            "security delete-generic-password -s krelo-telemetry-key-claude_code",
                            "security delete-generic-password -s krelo.telemetry.device-secret"));
}

TEST_F(UninstallFixture, FullRunRemovesEverythingAndStopsProcessesInOrder) {
    // Creates every target in its own form, directories with nested content so that removal has to
    // be recursive.
    for (const auto& t : uninstall_cleanup_targets(home, root)) {
        if (t.directory)
            test::write_text(t.path / "inner" / "f", "x");
        else
            test::write_text(t.path, "x");
    }
    ASSERT_EQ(kc->add_generic_password("local.krelo.service", "setup-run-token", "s"), 0);
    test::write_text(dir.path() / "support" / "secrets" / "setup-run-token", "s");
    // Three codex telemetry items, then none.
    set_security("case \"$*\" in *krelo-telemetry-key-codex) n=$(cat '" + (dir.path() / "n").string() +
                 "' 2>/dev/null || echo 0); [ $n -lt 3 ] && { echo $((n+1)) > '" + (dir.path() / "n").string() +
                 "'; exit 0; };; esac; echo 'The specified item could not be found in the keychain.' >&2; exit 1");
    auto r = execute_local_uninstall(home, true, true, root, fast);
    EXPECT_EQ(r.status, "uninstalled") << ::testing::PrintToString(r.failed_operations);
    // Nine cleanup paths plus one line for the telemetry items, which are summed up per service.
    EXPECT_EQ(r.removed_paths.size(), 10u);
    EXPECT_EQ(r.removed_paths[0], "keychain://krelo-telemetry-key-codex (3 telemetry key item(s))");
    EXPECT_TRUE(r.missing_paths.empty());
    for (const auto& t : uninstall_cleanup_targets(home, root)) EXPECT_FALSE(std::filesystem::exists(t.path)) << t.path;
    EXPECT_EQ(kc->find_generic_password("local.krelo.service", "setup-run-token").status, platform::kKeychainItemNotFound);
    // Deleting a credential has to take its file mirror along with the Keychain item.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "support" / "secrets" / "setup-run-token"));
    // Three deletions that succeed and a fourth that reports nothing left. The script counts in a
    // file because each run is a new process.
    EXPECT_EQ(calls("security delete-generic-password -s krelo-telemetry-key-codex").size(), 4u);
    auto all = calls("");
    auto first_disable = std::find_if(all.begin(), all.end(), [](auto& l) { return l.starts_with("disable"); });
    auto pk = calls("pkill");
    // Only the caller's own processes are signalled.
    ASSERT_THAT(pk, ElementsAre("pkill -U " + uid + " -x Krelo", "pkill -U " + uid + " -x krelo-service",
                                "pkill -U " + uid + " -x krelo-locald"));
    EXPECT_EQ(all.front(), "pkill -U " + uid + " -x Krelo");
    // The order is companion, then launchd disable, then daemon. A daemon stopped while launchd
    // still manages it could be started again.
    EXPECT_LT(first_disable - all.begin(),
              std::find(all.begin(), all.end(), "pkill -U " + uid + " -x krelo-service") - all.begin());
}

TEST_F(UninstallFixture, FailuresAreRecordedAndTheRunGoesOn) {
    // Codex deletions never end; every other run fails with an empty stderr.
    set_security("case \"$*\" in *krelo-telemetry-key-codex) exit 0;; *locald*) echo ' out text '; exit 9;; esac; exit 2");
    // The script sends SIGTERM to itself, so the tool ends by a signal and has no exit status.
    auto pk = test::write_script(dir.path() / "pkill2", "kill -TERM $$");
    ScopedToolPath p(Tool::Pkill, pk.string());
    test::write_text(home / ".krelo" / "f", "x");
    auto r = execute_local_uninstall(home, true, false, root, fast);
    EXPECT_EQ(r.status, "uninstall_incomplete");
    EXPECT_EQ(r.credential_status, "failed");
    // A failed process stop is a warning; it does not enter failed_operations.
    EXPECT_EQ(r.warnings[0], "pkill -x Krelo exited with signal: 15 (SIGTERM)");
    // The message takes the trimmed stdout when stderr is empty, and the exit status when both
    // are. The codex loop ends at the bound of 5 deletions.
    EXPECT_THAT(r.failed_operations,
                ElementsAre("delete legacy keychain item local.krelo.locald/control-token: out text",
                            "delete legacy keychain item local.krelo.locald/setup-run-token: out text",
                            "delete legacy keychain item local.krelo.locald/relay-device-secret: out text",
                            "purge telemetry keychain service krelo-telemetry-key-codex: stopped after removing 5 items "
                            "from krelo-telemetry-key-codex (possible runaway)",
                            "purge telemetry keychain service krelo-telemetry-key-claude_code: security exited with status exit status: 2",
                            "purge telemetry keychain service krelo.telemetry.device-secret: security exited with status exit status: 2"));
    // The bound is tested after the fifth success, so no sixth run starts.
    EXPECT_EQ(calls("security delete-generic-password -s krelo-telemetry-key-codex").size(), 5u);
    // The directory is removed although the earlier steps failed. The five deleted codex items are
    // not listed, because that purge ended in an error.
    EXPECT_EQ(r.removed_paths, std::vector<std::string>{(home / ".krelo").string()});
}

TEST_F(UninstallFixture, TheProgramsBounds) {
    // The runs in the other cases pass shortened bounds, so the defaults are checked here: 20
    // polls of 100 ms make up the two seconds.
    const UninstallBounds programs;
    EXPECT_EQ(programs.max_telemetry_deletions, 1024);
    EXPECT_EQ(programs.unload_polls, 20);
    EXPECT_EQ(programs.unload_poll_interval, std::chrono::milliseconds(100));
    EXPECT_EQ(programs.tool_timeout, std::chrono::seconds(10));
}

TEST_F(UninstallFixture, HungToolsAreStoppedAndReportedAsFailures) {
    // exec replaces the shell with sleep, so the process that gets stopped is the sleeping one and
    // no child is left behind.
    set_security("exec sleep 30");
    pkill.reset();
    pkill.emplace(Tool::Pkill, test::write_script(dir.path() / "pkill3", "exec sleep 30").string());
    UninstallBounds bounds = fast;
    bounds.tool_timeout = std::chrono::milliseconds(50);
    auto r = execute_local_uninstall(home, true, false, root, bounds);
    EXPECT_EQ(r.status, "uninstall_incomplete");
    EXPECT_EQ(r.credential_status, "failed");
    EXPECT_EQ(r.warnings[0], "pkill -x Krelo failed: pkill timed out after 50 milliseconds");
    // Three legacy items and three telemetry services: each fails once at its own time limit, and
    // a timed-out purge is not repeated. The pkill timeout stays a warning.
    ASSERT_EQ(r.failed_operations.size(), 6u);
    EXPECT_EQ(r.failed_operations[0],
              "delete legacy keychain item local.krelo.locald/control-token: security timed out after 50 milliseconds");
    EXPECT_EQ(r.failed_operations[5], "purge telemetry keychain service krelo.telemetry.device-secret: security timed "
                                      "out after 50 milliseconds");
}

TEST_F(UninstallFixture, ServiceThatStaysLoaded) {
    auto lc = test::write_script(dir.path() / "launchctl2", "echo \"$*\" >> '" + log.string() +
                                                                "'; case $1 in print) exit 0;; bootout) exit 5;; esac");
    // In this script print succeeds, meaning the service is loaded, and bootout fails. It does not
    // set IFS, so its log lines are joined by spaces, not tabs.
    ScopedToolPath l(Tool::Launchctl, lc.string());
    CleanupReport report;
    unload_launch_agent(report, home, "local.krelo.service", fast);
    EXPECT_THAT(report.failed_operations, ElementsAre("launchctl bootout did not unload gui/501/local.krelo.service"));
    // The plist is missing, so the failed bootout is not retried with the path form.
    EXPECT_THAT(calls("bootout"), ElementsAre("bootout gui/501/local.krelo.service"));
    // One print to see whether the service is loaded, then one for each poll after the bootout: 1
    // + 3 = 4.
    EXPECT_EQ(calls("print").size(), 1u + fast.unload_polls);
}

TEST_F(UninstallFixture, MissingReportedByExitOrPhrase) {
    // The arguments are whether the tool exited normally, its exit status and its output. Status
    // 44 counts only after a normal exit, as the false case below shows.
    EXPECT_TRUE(keychain_delete_reports_missing(true, 44, ""));
    EXPECT_TRUE(keychain_delete_reports_missing(true, 1, "X COULD NOT BE FOUND"));
    // The phrase is enough by itself, without a normal exit and with a byte in the output that is
    // not UTF-8.
    EXPECT_TRUE(keychain_delete_reports_missing(false, 0, "item not found\xff"));
    EXPECT_FALSE(keychain_delete_reports_missing(false, 44, ""));
    EXPECT_FALSE(keychain_delete_reports_missing(true, 1, "denied"));
}

}  // namespace
}  // namespace krelo::core
