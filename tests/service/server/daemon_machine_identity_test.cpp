// Machine and installation identifiers and the host name.
#include <gtest/gtest.h>

#include "krelo-service/server/machine_identity.h"

namespace {

using namespace krelo::service;

TEST(DaemonMachineIdentity, StableIdentifiers) {
    // The published SHA-256 of "abc" begins ba7816bf8f01cfea414140de5dae2223.
    EXPECT_EQ(stable_machine_id_from_seed("abc"), "krm_ba7816bf8f01cfea414140de5dae2223");
    // The fallback seed puts a fixed "macos:arm64:" before the host name, so changing that prefix
    // changes the id of a host that relies on it.
    EXPECT_EQ(fallback_machine_id("host"), stable_machine_id_from_seed("macos:arm64:host"));
    // The identifier is hashed in its given case: lowercasing "AbC-1" first would yield another
    // id.
    EXPECT_EQ(platform_machine_id_from(std::string("AbC-1")), stable_machine_id_from_seed("macos:AbC-1"));
    // No identifier gives no id, not a hash of the bare prefix, which would be equal on all such
    // machines.
    EXPECT_EQ(platform_machine_id_from(std::nullopt), std::nullopt);
    auto platform = platform_machine_id();
    if (platform) {
        // "krm_" is 4 characters and the 32 hex digits make 36.
        EXPECT_EQ(platform->size(), 36u);
    }
}

TEST(DaemonMachineIdentity, InstallationIds) {
    std::string a = fallback_installation_id();
    std::string b = fallback_installation_id();
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a.rfind("kri_", 0), 0u);
    // Two calls in one process must differ, so the id cannot be derived from the host alone.
    EXPECT_NE(a, b);
    EXPECT_TRUE(installation_id_may_be_saved(a));
    // This fixed text has the prefix too, so the prefix alone does not make an id fit to save.
    EXPECT_FALSE(installation_id_may_be_saved("kri_local_generation_failed"));
}

TEST(DaemonMachineIdentity, HostName) {
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::optional<std::string> system;
        std::string expected;
    };
    // Only the system name is trimmed in the result; blankness is judged after trimming, so "\n"
    // falls through to "localhost".
    const Case cases[] = {
        {"environment as set, untrimmed", std::string(" mac "), std::string("sys"), " mac "},
        {"blank environment ignored", std::string("   "), std::string(" sys\n"), "sys"},
        {"system name only a line feed", std::nullopt, std::string("\n"), "localhost"},
        {"nothing known", std::nullopt, std::nullopt, "localhost"},
    };
    for (const auto& c : cases) EXPECT_EQ(hostname_from(c.env, c.system), c.expected) << c.name;
    EXPECT_FALSE(local_hostname().empty());
}

}  // namespace
