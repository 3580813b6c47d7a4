// Every folder reads HOME through one rule: an empty or relative HOME counts
// as unset, so that nothing the daemon trusts, runs or rewrites is resolved
// against its working directory.
#include <gtest/gtest.h>

#include <algorithm>

#include "krelo-core/lifecycle.h"
#include "krelo-core/support_paths.h"
#include "krelo-service/collect/command_env.h"
#include "krelo-service/sources/smoke_prompt.h"
#include "krelo-service/state/caller_auth.h"
#include "support/scoped_env.h"

namespace krelo::service {
namespace {

namespace fs = std::filesystem;

bool all_absolute(const std::vector<fs::path>& paths) {
    return std::all_of(paths.begin(), paths.end(), [](const fs::path& p) { return p.is_absolute(); });
}

TEST(HomeRule, EmptyOrRelativeHomeAddsNothingRelative) {
    krelo::testing::ScopedEnv env;
    env.set("KRELO_COMPANION_TRUSTED_PATH", std::nullopt);
    env.set("KRELO_COMMAND_SEARCH_PATH", std::nullopt);
    env.set("PATH", "/usr/bin");
    for (const char* home : {"", "home", ".", "ada/../ada"}) {
        SCOPED_TRACE(std::string("HOME=\"") + home + "\"");
        env.set("HOME", home);
        EXPECT_TRUE(all_absolute(trusted_companion_locations())) << "a companion under the working directory";
        EXPECT_TRUE(all_absolute(executable_search_dirs())) << "tools searched under the working directory";
        // HOME is written "~" in a diagnostic only where it is a home.
        EXPECT_EQ(read_command_diagnostic_with_flags("see home . ada", "").text, "see home . ada");
        EXPECT_FALSE(core::local_lifecycle_home_dir());
        EXPECT_TRUE(core::home_path(".claude/projects").is_absolute());
    }
    env.set("HOME", "/h");
    auto companions = trusted_companion_locations();
    EXPECT_NE(std::find(companions.begin(), companions.end(), fs::path("/h/Applications/Krelo.app")), companions.end());
    auto dirs = executable_search_dirs();
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), fs::path("/h/.local/bin")), dirs.end());
    EXPECT_EQ(read_command_diagnostic_with_flags("failed in /h now", "").text, "failed in ~ now");
}

}  // namespace
}  // namespace krelo::service
