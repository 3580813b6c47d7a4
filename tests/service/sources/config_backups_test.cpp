// Backups before a rewrite with their retention, the patch switches, and
// home_path.
#include <gmock/gmock.h>
#include "krelo-service/sources/config_backups.h"

#include <signal.h>
#include <sys/resource.h>

#include <functional>

#include "krelo-core/clock.h"
#include "krelo-core/support_paths.h"
#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/sources/config_files.h"
#include "krelo-service/sources/telemetry_env.h"
#include "service/sources/sources_fixture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::service::testing {
namespace {

using protocol::SourceKind;

// Adds one shortcut to the shared fixture. Tests that expect an error call backup_existing_config
// directly, because the shortcut counts an error as a test failure.
class Backups : public SourcesHome {
protected:
    // Returns the new backup's id, which has no file extension. Nullopt comes back both when no
    // copy was needed and after an error, but the error has by then been recorded by the
    // EXPECT_TRUE.
    std::optional<std::string> backup(const fs::path& file, SourceKind source = SourceKind::Codex) {
        auto id = backup_existing_config(source, file, support());
        EXPECT_TRUE(id) << id.error().debug();
        return id ? *id : std::nullopt;
    }
};

// Having nothing to copy is a success, not an error, and the directory must not be created before
// there is a file to put in it.
TEST_F(Backups, MissingFileTakesNoBackupAndMakesNoDirectory) {
    EXPECT_EQ(backup(codex_config()), std::nullopt);
    EXPECT_FALSE(fs::exists(support() / "config-backups"));
}

TEST_F(Backups, CopyIsNamedFromSourceTimeAndExtensionAndKeepsTheMode) {
    // The clock counts nanoseconds while stamps are milliseconds, hence the factor of 1000000. The
    // product, about 1.77e18, still fits in a signed 64-bit integer.
    core::ScopedClock clock([] { return std::int64_t{1767225600123} * 1000000; });
    write_bytes(codex_config(), "token = \"sk-x\"\n", 0600);
    EXPECT_EQ(backup(codex_config()), "codex_config_1767225600123");
    const fs::path copy = backups("codex") / "codex_config_1767225600123.toml";
    EXPECT_EQ(read_bytes(copy), "token = \"sk-x\"\n");
    EXPECT_EQ(mode_of(copy), 0600u);
    // Only text after a dot that is not the leading one counts as an extension. A dotfile, a name
    // without a dot and a name that ends in one all fall back to "backup".
    for (auto [name, ext] : {std::pair{"settings.json", "json"}, {"claude-telemetry.env", "env"}, {".zshrc", "backup"},
                             {"noext", "backup"}, {"trailing.", "backup"}})
        EXPECT_EQ(backup_extension(name), ext) << name;
}

TEST_F(Backups, RetentionKeepsTheNewestAndPrunesByStamp) {
    // Milliseconds. The clock reads this variable by reference, so raising it gives the next copy
    // its own stamp and file name.
    std::int64_t now = 1000;
    core::ScopedClock clock([&] { return now * 1000000; });
    write_bytes(codex_config(), "a\n");
    // Takes copies stamped 1000 to 1009 and leaves now at 1010. Ten copies just fill the default
    // retention, so none is pruned yet.
    for (int i = 0; i < 10; ++i, ++now) backup(codex_config());
    ASSERT_EQ(count_in(backups("codex")), 10u);
    // The eleventh copy, stamped 1010, goes over the limit and pushes out the one stamped 1000.
    backup(codex_config());
    auto names = names_in(backups("codex"));
    EXPECT_EQ(names.size(), 10u);
    EXPECT_FALSE(names.count("codex_config_1000.toml"));
    EXPECT_TRUE(names.count("codex_config_1010.toml"));

    struct Case {
        std::optional<std::string> value;
        std::uint64_t retention;
    };
    // Outer spaces and a plus sign are accepted. Zero, a negative number, other text, an inner
    // space, a number too large to hold and an unset variable all give the default of 10, so a bad
    // setting cannot reduce the copies to none.
    for (const auto& c : std::vector<Case>{{" 3 ", 3}, {"+3", 3}, {"0", 10}, {"-3", 10}, {"three", 10}, {"", 10},
                                           {"3 4", 10}, {"99999999999999999999999", 10}, {std::nullopt, 10}}) {
        env.set("KRELO_CONFIG_BACKUP_RETENTION", c.value);
        EXPECT_EQ(backup_retention(), c.retention) << c.value.value_or("unset");
    }
    // Ten copies are left from above. With one more stamped 1011 there are eleven, and a single
    // call must prune eight of them, not just one.
    env.set("KRELO_CONFIG_BACKUP_RETENTION", "3");
    ++now;
    backup(codex_config());
    EXPECT_EQ(count_in(backups("codex")), 3u);
}

// A clock that once ran ahead leaves copies stamped later than now. They
// count as taken now: a repair keeps the copy it has just taken, and the
// oldest real copies go first.
TEST_F(Backups, ARepairNeverPrunesTheBackupItJustTook) {
    constexpr std::int64_t kNow = 1767225600000;
    constexpr std::int64_t kAhead = kNow + 86'400'000;  // a day ahead
    core::ScopedClock clock([] { return kNow * 1000000; });
    env.set("KRELO_CONFIG_BACKUP_RETENTION", "3");
    // Builds the file name of a copy from its stamp in milliseconds, both for the copies planted
    // beforehand and for those expected to remain.
    const auto name = [](std::int64_t ms) { return "codex_config_" + std::to_string(ms) + ".toml"; };
    struct Case {
        const char* name;
        std::vector<std::int64_t> stamps;  // the copies before the repair
        std::vector<std::int64_t> after;
    };
    // With three kept, the lowest stamps go first but the new copy stays. In the first case five
    // copies lose kAhead and kAhead + 1, although kNow is the smallest number among them. In the
    // third, 1001 and 1002 go, and the single copy from ahead stays beside 1003.
    const std::vector<Case> cases = {
        {"all ahead", {kAhead, kAhead + 1, kAhead + 2, kAhead + 3}, {kAhead + 2, kAhead + 3, kNow}},
        {"some ahead", {1001, 1002, kAhead, kAhead + 1, kAhead + 2}, {kAhead + 1, kAhead + 2, kNow}},
        {"fewer ahead than are kept", {1001, 1002, 1003, kAhead}, {1003, kAhead, kNow}},
        {"none ahead", {1001, 1002, 1003, 1004}, {1003, 1004, kNow}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::int64_t stamp : c.stamps) write_bytes(backups("codex") / name(stamp), "version " + std::to_string(stamp));
        write_bytes(codex_config(), "model = \"o3\"\n");
        // Goes through the real patch rather than the helper, so the order under test is the
        // writer's own: back up, prune, then write.
        auto repaired = patch_codex_config_with_relay_base(kBase);
        ASSERT_TRUE(repaired) << repaired.error().debug();
        EXPECT_TRUE(repaired->backup_created);
        std::set<std::string> expected;
        for (std::int64_t stamp : c.after) expected.insert(name(stamp));
        EXPECT_EQ(names_in(backups("codex")), expected);
        // The name alone would not show that the copy is whole, so its bytes are compared with the
        // config as it stood before the patch.
        EXPECT_EQ(read_bytes(backups("codex") / name(kNow)), "model = \"o3\"\n");
        // Clears the copies so that the next case starts from its own stamps. The config needs no
        // clearing, since each case writes it anew.
        fs::remove_all(support());
    }
}

TEST_F(Backups, StamplessFilesSortLastAndOnlyRegularFilesCount) {
    core::ScopedClock clock([] { return std::int64_t{5000} * 1000000; });
    // Three regular files will stand against a limit of two, so exactly one must go, and it is the
    // one without a stamp. The directory and the dangling link carry the low stamps 1 and 2 in
    // their names, yet they neither use up a place nor get removed.
    env.set("KRELO_CONFIG_BACKUP_RETENTION", "2");
    write_bytes(backups("codex") / "codex_config_abc.toml", "x");      // no stamp: goes first
    write_bytes(backups("codex") / "manual-copy.toml", "x");           // stamped by its mtime
    age(backups("codex") / "manual-copy.toml");
    fs::create_directories(backups("codex") / "codex_config_1.dir");    // not a file
    fs::create_symlink("/nonexistent", backups("codex") / "codex_config_2.toml");
    write_bytes(codex_config(), "a\n");
    backup(codex_config());
    EXPECT_EQ(names_in(backups("codex")), (std::set<std::string>{"codex_config_1.dir", "codex_config_2.toml",
                                                                  "codex_config_5000.toml", "manual-copy.toml"}));
    // A plus sign before the digits is allowed, but a sign without digits is no stamp. The last
    // value is 2^128, one more than an unsigned 128-bit integer can hold, and it yields no stamp
    // instead of wrapping to a small one.
    EXPECT_EQ(backup_stamp("x_config_+42.toml"), 42u);
    EXPECT_EQ(backup_stamp("x_config_+.toml"), std::nullopt);
    EXPECT_EQ(backup_stamp("x_config_340282366920938463463374607431768211456.toml"), std::nullopt);
}

// Retention counts copies per source, not per original file. The second .zshrc copy therefore
// pushes out the only copy of the settings file, stamped 1.
TEST_F(Backups, ClaudeFilesShareOneDirectoryAndOneRetention) {
    std::int64_t now = 1;
    core::ScopedClock clock([&] { return now * 1000000; });
    env.set("KRELO_CONFIG_BACKUP_RETENTION", "2");
    write_bytes(home() / ".zshrc", "z\n");
    write_bytes(claude_settings(), "{}");
    backup(claude_settings(), SourceKind::ClaudeCode);
    now = 2;
    backup(home() / ".zshrc", SourceKind::ClaudeCode);
    // The .zshrc has not changed since the last copy, yet a second one is taken: a backup does not
    // compare contents. The clock must move on, as the stamp is what tells the two names apart.
    now = 3;
    backup(home() / ".zshrc", SourceKind::ClaudeCode);
    EXPECT_EQ(names_in(backups("claude_code")),
              (std::set<std::string>{"claude_code_config_2.backup", "claude_code_config_3.backup"}));
}

// Every writer backs up first; a backup that cannot be taken ends it with
// the path and the reason, and nothing is written.
TEST_F(Backups, AFailedBackupNamesThePathAndTheReasonAndWritesNothing) {
    // A fixed time makes the name of each copy known in advance, so the full error message can be
    // compared.
    core::ScopedClock clock([] { return std::int64_t{1767225600123} * 1000000; });
    LocalDaemon daemon{config_machine(), "token", "2026-01-01T00:00:00Z"};
    using Write = std::function<std::expected<ConfigPatchOutcome, LocalApiError>()>;
    struct Writer {
        const char* name;
        fs::path file;
        std::string text;
        Write write;
        std::string copy;  // the backup's path below the support directory
    };
    // The text decides which way the Codex writer goes: an existing [otel] table is replaced in
    // place, and without one a fenced block is added. The .zshrc copy is filed under claude_code,
    // since the directory follows the source and not the file.
    const std::vector<Writer> writers = {
        {"codex in place", codex_config(), "model = \"o3\"\n[otel]\nenvironment = \"dev\"\n",
         [] { return patch_codex_config_with_relay_base(kBase); }, "config-backups/codex/codex_config_1767225600123.toml"},
        {"codex through the fence", codex_config(), "model = \"o3\"\n",
         [] { return patch_codex_config_with_relay_base(kBase); }, "config-backups/codex/codex_config_1767225600123.toml"},
        {"claude code settings", claude_settings(), "{\"model\": \"opus\"}",
         [] { return patch_claude_code_settings_with_relay_base(kMachine, kBase); },
         "config-backups/claude_code/claude_code_config_1767225600123.json"},
        {"telemetry control's .zshrc", home() / ".zshrc", "alias ll='ls -l'\n",
         [&] { return apply_telemetry_config(daemon, SourceKind::ClaudeCode); },
         "config-backups/claude_code/claude_code_config_1767225600123.backup"},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.name);
        write_bytes(w.file, w.text);
        const fs::path copy = support() / w.copy;
        // Reports by string instead of EXPECT because one of its two uses runs inside in_child,
        // which hands its result back as text. An empty string means that the write failed with
        // the right kind, code and message and was not marked retryable.
        auto check = [&](const std::expected<ConfigPatchOutcome, LocalApiError>& failed,
                         const std::string& message) -> std::string {
            if (failed) return "written without a backup";
            if (failed.error().kind() != LocalApiErrorKind::StatePoisoned) return "unexpected " + failed.error().debug();
            const protocol::CliError answered = map_local_api_error(failed.error());
            if (answered.code != protocol::CliErrorCode::Internal) return "unexpected code";
            if (answered.retryable) return "answered as retryable";
            if (answered.message != message) return "unexpected message " + answered.message;
            return "";
        };

        // A file where the backup directory belongs.
        write_bytes(support() / "config-backups", "a file");
        // The parent of the copy's directory is a plain file here, so creating the directory fails
        // with ENOTDIR, which is error 20.
        EXPECT_EQ(check(w.write(), "failed to create the backup directory " + copy.parent_path().string() +
                                       ": Not a directory (os error 20)"),
                  "");
        // The plain file has to go first, or the next failure would again be about the directory
        // instead of the copy.
        fs::remove(support() / "config-backups");

        // A full disk: no room for the copy.
        const std::string report = in_child([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            // Four bytes is less than any of the texts, so writing the copy fails with EFBIG.
            // SIGXFSZ is ignored because its default action would end the process before the error
            // is returned. The hard limit drops too, and an unprivileged process cannot raise it
            // again, hence the child.
            rlimit limit{4, 4};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
            return check(w.write(), "failed to write the backup " + copy.string() + ": File too large (os error 27)");
        });
        EXPECT_EQ(report, "");

        // Holds after both failures: the config is intact, no temporary file is left beside it, no
        // partial copy remains, and neither the wrapper nor ~/.krelo was created ahead of the
        // backup.
        EXPECT_EQ(read_bytes(w.file), w.text);
        for (const auto& name : names_in(w.file.parent_path())) EXPECT_THAT(name, Not(HasSubstr(".tmp."))) << name;
        EXPECT_EQ(count_in(copy.parent_path()), 0u);
        EXPECT_FALSE(fs::exists(wrapper()));
        EXPECT_FALSE(fs::exists(home() / ".krelo"));
        fs::remove(w.file);
        fs::remove_all(support());
    }
}

TEST_F(Backups, AClockBeforeTheEpochTakesNoBackup) {
    // Its stamp would sort as none and be the first copy pruned.
    core::ScopedClock clock([] { return std::int64_t{-5000} * 1000000; });
    write_bytes(codex_config(), "a\n");
    auto failed = backup_existing_config(SourceKind::Codex, codex_config(), support());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), LocalApiErrorKind::StatePoisoned);
    EXPECT_EQ(count_in(backups("codex")), 0u);
}

TEST_F(Backups, PatchSwitchesAndTheirMessage) {
    struct Case {
        std::optional<std::string> value;
        bool disabled;
    };
    // Spaces and case are ignored, but only 1, true, yes and on switch patching off. Near misses
    // such as "y" or "enabled" leave it on.
    for (const auto& c : std::vector<Case>{{"1", true}, {" TRUE ", true}, {"Yes", true}, {"on", true}, {"0", false},
                                           {"2", false}, {"y", false}, {"enabled", false}, {"", false},
                                           {std::nullopt, false}}) {
        env.set("KRELO_PATCH_CLAUDE_CODE_DISABLED", c.value);
        EXPECT_EQ(source_patch_disabled(SourceKind::ClaudeCode), c.disabled) << c.value.value_or("unset");
    }
    // Each source has its own switch, so turning Codex off leaves Pi alone.
    env.set("KRELO_PATCH_CODEX_DISABLED", "1");
    EXPECT_TRUE(source_patch_disabled(SourceKind::Codex));
    EXPECT_FALSE(source_patch_disabled(SourceKind::Pi));
    // The loop ended with this source's variable unset, so the message is built from the source
    // alone and does not check the switch.
    EXPECT_EQ(patch_disabled_message(SourceKind::ClaudeCode),
              (protocol::StableMessage{"patch_disabled",
                                       "Claude Code telemetry config patching is disabled by environment; Krelo will not "
                                       "inspect or repair local config."}));
}

TEST_F(Backups, HomePathJoinsBelowHome) {
    // An absolute argument replaces the home directory instead of being joined to it, as with the
    // / operator of std::filesystem::path.
    EXPECT_EQ(home_path(".zshrc"), home() / ".zshrc");
    EXPECT_EQ(home_path("/abs/x"), fs::path("/abs/x"));
    // An empty or relative HOME would put the agents' files below the
    // daemon's working directory: it counts as unset.
    for (const char* bad : {"", "home/ada"}) {
        // Both values must lead to the per-user temporary directory, which stands in for the home
        // directory.
        env.set("HOME", bad);
        EXPECT_EQ(home_path(".codex/config.toml"), core::per_user_temp_dir() / ".codex/config.toml");
    }
}

}  // namespace
}  // namespace krelo::service::testing
