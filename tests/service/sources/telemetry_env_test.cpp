// The files telemetry control writes: the Claude Code environment file with
// its .zshrc line, and the Codex block, applied and removed.
#include "krelo-service/sources/telemetry_env.h"

#include <sys/wait.h>

#include "service/sources/sources_fixture.h"

namespace krelo::service::testing {
namespace {

using protocol::SourceKind;

// Drives the telemetry apply and remove calls against real files under a per-test home and
// compares the results byte for byte. Managed text sits between `# krelo:start` and `# krelo:end`.
// Applying adds that fenced text and removing takes it out, while lines outside the markers must
// survive both. Each case seeds files, calls through the one `daemon` handle, then checks the
// returned outcome as well as the disk.
class TelemetryFiles : public SourcesHome {
protected:
    fs::path env_file() const { return home() / ".krelo" / "claude-telemetry.env"; }
    fs::path zshrc() const { return home() / ".zshrc"; }
    LocalDaemon daemon{config_machine(), "token", "2026-01-01T00:00:00Z"};
};

TEST_F(TelemetryFiles, ExportBlockQuotesEveryValue) {
    EXPECT_EQ(render_export_block({}), "");
    // Inside single quotes `$x` stays literal. A quote in the value closes the string, adds a
    // double-quoted `'`, and reopens it, so `it's` becomes `'it'"'"'s'`.
    EXPECT_EQ(render_export_block({{"A", "it's"}, {"B", "$x"}}), "export A='it'\"'\"'s'\nexport B='$x'");
    // A shell reads the values back unchanged.
    write_bytes(root() / "e.sh", render_export_block({{"A", "it's \"x\" $HOME `y`"}}) + "\nprintf '%s' \"$A\"\n");
    std::string cmd = "/bin/sh " + root().string() + "/e.sh > " + root().string() + "/e.out";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(read_bytes(root() / "e.out"), "it's \"x\" $HOME `y`");
}

TEST_F(TelemetryFiles, ClaudeApplyWritesTheEnvFileAndTheSourcingLineThenNothing) {
    auto outcome = apply_telemetry_config(daemon, SourceKind::ClaudeCode);
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_EQ(*outcome, (ConfigPatchOutcome{true, true, false}));
    const std::string exports = render_export_block(
        claude_code_relay_env_with_base(config_machine().machine_id, "http://127.0.0.1:43119"));
    EXPECT_EQ(read_bytes(env_file()), "# krelo:start\n" + exports + "\n# krelo:end\n");
    // Newlines only separate the exports, so 11 of them means 12 variables. The expected text
    // above comes from the same renderer, so this count is what catches a dropped variable.
    EXPECT_EQ(std::count(exports.begin(), exports.end(), '\n'), 11);
    EXPECT_EQ(mode_of(env_file()), 0600u);
    EXPECT_EQ(read_bytes(zshrc()), "# krelo:start\n" + std::string(kZshrcSourcingLine) + "\n# krelo:end\n");
    // The file was compared with this same constant, so the fixed length catches an accidental
    // edit of the constant itself.
    EXPECT_EQ(kZshrcSourcingLine.size(), 83u);

    ::chmod(env_file().c_str(), 0640);
    EXPECT_EQ(*apply_telemetry_config(daemon, SourceKind::ClaudeCode), ConfigPatchOutcome{});
    // The loosened mode survives, which shows that an apply with nothing to change leaves the
    // file's permissions alone too.
    EXPECT_EQ(mode_of(env_file()), 0640u);
    EXPECT_FALSE(fs::exists(support() / "config-backups"));
}

TEST_F(TelemetryFiles, ExistingZshrcKeepsEveryLineAndIsBackedUp) {
    write_bytes(zshrc(), "export PATH=\"$HOME/bin:$PATH\"\nalias ll='ls -l'\n");
    auto outcome = apply_telemetry_config(daemon, SourceKind::ClaudeCode);
    EXPECT_EQ(*outcome, (ConfigPatchOutcome{true, true, true}));
    EXPECT_EQ(read_bytes(zshrc()), "# krelo:start\n" + std::string(kZshrcSourcingLine) +
                                       "\n# krelo:end\nexport PATH=\"$HOME/bin:$PATH\"\nalias ll='ls -l'\n");
    // Two files were written but only `.zshrc` existed before, so there is one copy.
    EXPECT_EQ(count_in(backups("claude_code")), 1u);
}

TEST_F(TelemetryFiles, SwitchedOffApplyWritesNothingButRemovalStillRemoves) {
    ASSERT_TRUE(apply_telemetry_config(daemon, SourceKind::ClaudeCode));
    write_bytes(zshrc(), read_bytes(zshrc()) + "alias x=y\n");
    env.set("KRELO_PATCH_CLAUDE_CODE_DISABLED", "1");
    // With the file gone, an apply that ignored the switch would have to recreate it, so the empty
    // outcome below proves something.
    fs::remove(env_file());
    EXPECT_EQ(*apply_telemetry_config(daemon, SourceKind::ClaudeCode), ConfigPatchOutcome{});
    EXPECT_FALSE(fs::exists(env_file()));
    // The body is not what apply would render: removal goes by the markers, not by the text
    // between them.
    write_bytes(env_file(), "# krelo:start\nexport A='1'\n# krelo:end\n");
    EXPECT_EQ(*remove_telemetry_config(daemon, SourceKind::ClaudeCode), (ConfigPatchOutcome{true, false, false}));
    // Nothing stood outside the markers, so the file itself goes rather than staying behind empty.
    EXPECT_FALSE(fs::exists(env_file()));
    EXPECT_EQ(read_bytes(zshrc()), "alias x=y\n");
}

TEST_F(TelemetryFiles, RemovalKeepsUserLinesAndIsANoOpWithoutFiles) {
    EXPECT_EQ(*remove_telemetry_config(daemon, SourceKind::ClaudeCode), ConfigPatchOutcome{});
    // Removal must not create the folder just to look inside it.
    EXPECT_FALSE(fs::exists(env_file().parent_path()));
    write_bytes(env_file(), "export MINE=1\n# krelo:start\nexport A='1'\n# krelo:end\n");
    EXPECT_TRUE(remove_telemetry_config(daemon, SourceKind::ClaudeCode)->changed);
    EXPECT_EQ(read_bytes(env_file()), "export MINE=1\n");
}

TEST_F(TelemetryFiles, CodexIsTheRelayBlockAppliedAndRemoved) {
    write_bytes(codex_config(), "model = \"o3\"\n");
    EXPECT_EQ(*apply_telemetry_config(daemon, SourceKind::Codex), (ConfigPatchOutcome{true, false, true}));
    EXPECT_EQ(*remove_telemetry_config(daemon, SourceKind::Codex), (ConfigPatchOutcome{true, false, false}));
    EXPECT_EQ(read_bytes(codex_config()), "model = \"o3\"\n");
    // A file with `otel` of its own is edited in place, and taken back the same way.
    write_bytes(codex_config(), "model = \"o3\"\n[otel]\nenvironment = \"dev\"\n");
    EXPECT_TRUE(apply_telemetry_config(daemon, SourceKind::Codex)->changed);
    EXPECT_EQ(*remove_telemetry_config(daemon, SourceKind::Codex), (ConfigPatchOutcome{true, false, false}));
    // The whole `[otel]` table goes, including the `environment` key that was there before the
    // apply.
    EXPECT_EQ(read_bytes(codex_config()), "model = \"o3\"\n");
    // The second end marker has no start, so the managed range is ambiguous and removal must
    // answer with an error instead of choosing one.
    write_bytes(codex_config(), "# krelo:start\n# krelo:end\n# krelo:end\n");
    auto refused = remove_telemetry_config(daemon, SourceKind::Codex);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), LocalApiErrorKind::ManualFenceReviewRequired);
}

}  // namespace
}  // namespace krelo::service::testing
