#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/cli_harness.h"
#include "krelo-core/tool_paths.h"

namespace krelo::cli::testing {
namespace {

// The real spawn path: launchctl from the tool table, a script standing in.
TEST(LaunchctlStandIn, KickstartRunsTheToolWithItsArguments) {
    CliHarness h;
    const auto log = h.home.path() / "launchctl.log";
    const auto script = h.home.path() / "launchctl";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << log.string() << "'\n"
                          << "case \"$1\" in print) exit 1;; kickstart) exit 7;; esac\nexit 0\n";
    ::chmod(script.c_str(), 0755);
    core::ScopedToolPath tool(core::Tool::Launchctl, script.string());
    // Put back the program's own runner (the harness replaced it).
    autostart_hooks().run_launchctl = default_launchctl_runner();
    auto r = h.run({"status", "--json"});
    EXPECT_EQ(r.status, 10);
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "enable gui/501/local.krelo.service\nprint gui/501/local.krelo.service\n"
                        "kickstart -k gui/501/local.krelo.service\n");
    EXPECT_NE(r.out.find("failed with exit status: 7"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace krelo::cli::testing
