#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "cli/cli_harness.h"
#include "krelo-core/local_service.h"
#include "krelo-core/tool_paths.h"

using ::testing::HasSubstr;

namespace krelo::cli::testing {
namespace {

void write_script(const std::filesystem::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
}

// Autostart runs the "launchctl" found through PATH. The tool table's
// absolute launchctl belongs to the uninstall and is never run here.
TEST(LaunchctlOnPath, AutostartRunsTheProgramFoundThroughPath) {
    CliHarness h;
    const auto table_log = h.home.path() / "table.log";
    write_script(h.home.path() / "table-launchctl", "echo \"$@\" >> '" + table_log.string() + "'\n");
    core::ScopedToolPath tool(core::Tool::Launchctl, (h.home.path() / "table-launchctl").string());
    h.launchctl_exit["print"] = 1;
    h.launchctl_exit["kickstart"] = 7;
    auto r = h.run({"status", "--json"});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(h.launchctl_calls,
              (std::vector<std::string>{"enable gui/501/local.krelo.service", "print gui/501/local.krelo.service",
                                        "kickstart -k gui/501/local.krelo.service"}));
    EXPECT_FALSE(std::filesystem::exists(table_log));
    EXPECT_THAT(r.out, HasSubstr("failed with exit status: 7")) << r.out;
}

// How a failed launchctl run ends is told in the process runner's words.
TEST(LaunchctlOnPath, FailureTexts) {
    struct Case {
        const char* name;
        std::string kickstart;  // what the stand-in does for "kickstart"
        std::chrono::milliseconds bound;
        std::string autostart_error;
    };
    // The bound of the hang is still many times what the stand-in's quick
    // runs (enable, print) take.
    const std::vector<Case> cases = {
        {"ended by a signal", "kill -TERM $$", core::kToolTimeout,
         "launchctl kickstart -k gui/501/local.krelo.service failed with signal: 15 (SIGTERM)"},
        {"hung past its bound", "exec sleep 120", std::chrono::seconds(3),
         "launchctl kickstart -k gui/501/local.krelo.service timed out after 3 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CliHarness h;
        const auto program = h.home.path() / "custom-launchctl";
        write_script(program, "case \"$1\" in print) exit 1;; kickstart) " + c.kickstart + ";; esac\nexit 0\n");
        h.launchctl_program = program;
        const auto saved = core::launchctl_timeout();
        core::set_launchctl_timeout(c.bound);
        auto r = h.run({"status", "--json"});
        core::set_launchctl_timeout(saved);
        EXPECT_EQ(r.status, 10);
        EXPECT_THAT(r.out, HasSubstr("\"autostart_error\": \"" + c.autostart_error + "\"")) << r.out;
    }
    // No launchctl at all: the start failure names the run.
    CliHarness h;
    h.launchctl_program = h.home.path() / "missing";
    auto r = h.run({"status", "--json"});
    EXPECT_EQ(r.status, 10);
    EXPECT_THAT(r.out, HasSubstr("\"autostart_error\": \"run launchctl enable gui/501/local.krelo.service\""))
        << r.out;
}

}  // namespace
}  // namespace krelo::cli::testing
