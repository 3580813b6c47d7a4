// What the programs create is never writable by another user, whatever the
// umask: another account sharing the user's group (or any account, with a
// umask of 000) must not be able to append to a new `.zshrc`, rename its own
// file into `~/.krelo`, or swap the support folder. Existing files and
// folders keep their modes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/sources/telemetry_env.h"
#include "krelo-service/state/daemon_state.h"
#include "service/sources/sources_fixture.h"
#include "support/daemon_process.h"

namespace krelo::service::testing {
namespace {

constexpr mode_t kUmasks[] = {000, 002, 022, 077};

// A path the programs create, and the widest mode it may have before the umask.
struct Created {
    fs::path path;
    mode_t widest;
};

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

void expect_modes(const std::vector<Created>& created, mode_t umask) {
    for (const auto& c : created) {
        ASSERT_TRUE(fs::exists(c.path)) << c.path;
        EXPECT_EQ(octal(mode_of(c.path)), octal(c.widest & ~umask)) << c.path;
    }
}

class CreatedModes : public SourcesHome {};

TEST_F(CreatedModes, TheAgentsFilesAndFoldersKrelosEnableCreates) {
    for (mode_t umask : kUmasks) {
        SCOPED_TRACE("umask " + octal(umask));
        fs::remove_all(home());
        fs::remove_all(support());
        fs::create_directories(home());
        // The user's own settings file: its backup folders are Krelo's.
        write_bytes(claude_settings(), "{\"model\": \"opus\"}", 0600);
        {
            ScopedUmask scoped(umask);
            LocalDaemon daemon{config_machine(), "token", "2026-01-01T00:00:00Z"};
            ASSERT_TRUE(apply_telemetry_config(daemon, protocol::SourceKind::ClaudeCode));
            ASSERT_TRUE(patch_codex_config_with_relay_base(kBase));
            ASSERT_TRUE(patch_claude_code_settings_with_relay_base(kMachine, kBase));
        }
        expect_modes({{home() / ".zshrc", 0644},
                      {home() / ".krelo", 0700},
                      {home() / ".krelo" / "claude-telemetry.env", 0600},
                      {home() / ".codex", 0755},
                      {codex_config(), 0644},
                      {support() / "config-backups", 0755},
                      {backups("claude_code"), 0755}},
                     umask);
        EXPECT_EQ(octal(mode_of(claude_settings())), "0600") << "a rewritten file keeps its mode";
        EXPECT_EQ(octal(mode_of(home() / ".claude")), "0755") << "a folder the user made keeps its mode";
    }
}

TEST(CreatedModesOfThePrograms, TheSupportFolderAndTheLaunchAgentFolders) {
    for (mode_t umask : kUmasks) {
        SCOPED_TRACE("umask " + octal(umask));
        const auto library_tree = [](const fs::path& home) {
            return std::vector<Created>{{home / "Library", 0755},
                                        {home / "Library" / "Application Support", 0755},
                                        {home / "Library" / "Application Support" / "Krelo", 0700}};
        };
        // The first start of the daemon, on the default support folder.
        krelo::testing::DaemonProcess started;
        started.env().erase("KRELO_LOCAL_PLATFORM_SUPPORT_DIR");
        ASSERT_EQ(started.run({"status"}, umask), 0) << started.stderr_text();
        expect_modes(library_tree(started.root() / "home"), umask);

        // write-launch-agent before any daemon has run: the support folder
        // it makes for the socket is private from the start.
        krelo::testing::DaemonProcess written;
        written.env().erase("KRELO_LOCAL_PLATFORM_SUPPORT_DIR");
        ASSERT_EQ(written.run({"service", "write-launch-agent", "--executable", "/opt/k/krelo-service"}, umask), 0)
            << written.stderr_text();
        const fs::path home = written.root() / "home";
        auto created = library_tree(home);
        created.insert(created.end(), {{home / "Library" / "LaunchAgents", 0755},
                                       {home / "Library" / "Logs", 0755},
                                       {home / "Library" / "Logs" / "Krelo", 0755}});
        expect_modes(created, umask);
    }
}

}  // namespace
}  // namespace krelo::service::testing
