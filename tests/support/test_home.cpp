// Every test program starts with a fresh temporary HOME and none of the
// daemon's own environment settings, so no test can read or change the real
// user's support directory, sockets or secrets by accident. Tests that need a
// setting put it back themselves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class TemporaryHome : public ::testing::Environment {
public:
    void SetUp() override {
        for (const char* name :
             {"KRELO_API_BASE_URL", "KRELO_BOOT_ID", "KRELO_COMMAND_SEARCH_PATH", "KRELO_COMPANION_CODE_REQUIREMENT",
              "KRELO_COMPANION_TEAM_ID", "KRELO_COMPANION_TRUSTED_PATH", "KRELO_CONFIG_BACKUP_RETENTION",
              "KRELO_DISABLE_PERIODIC_SYNC", "KRELO_LOCAL_PLATFORM_SUPPORT_DIR", "KRELO_PATCH_CODEX_DISABLED",
              "KRELO_PATCH_CLAUDE_CODE_DISABLED",
              "KRELO_RELEASE_CHANNEL", "KRELO_RELEASE_MANIFEST_URL", "KRELO_SCAN_THREADS",
              "KRELO_SERVICE_CONTROL_TOKEN", "KRELO_SERVICE_SECRET_FALLBACK_DIR", "KRELO_SERVICE_SOCKET",
              "KRELO_SESSION_ID", "KRELO_TELEMETRY_KEY_STORE_DIR", "KRELO_XPC_SERVICE_DIR", "PI_CODING_AGENT_DIR",
              "CODEX_HOME", "CLAUDE_CONFIG_DIR"})
            ::unsetenv(name);
        std::string pattern = (std::filesystem::temp_directory_path() / "krelo-test-home-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        root_ = pattern;
        ::setenv("HOME", root_.c_str(), 1);
        // A daemon a test starts binds its loopback relay on any free port,
        // never on the real ports of a daemon running on this machine.
        ::setenv("KRELO_RELAY_PORTS", "0", 1);
    }
    void TearDown() override {
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }

private:
    std::filesystem::path root_;
};

// Registered before main runs; its set-up runs before the first test.
[[maybe_unused]] ::testing::Environment* const kTemporaryHome =
    ::testing::AddGlobalTestEnvironment(new TemporaryHome);

}  // namespace
