// Copies of an agent's file that a writer left under Krelo's temporary name
// and did not live to remove: the daemon's sweep removes one only when a
// file or a backup holds its bytes, and keeps any other among the source's
// backups, so that a save a killed writer had taken out is never lost.
#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>

#include "krelo-core/atomic_file.h"
#include "krelo-core/clock.h"
#include "krelo-core/stale_temp_files.h"
#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/sources/config_backups.h"
#include "krelo-service/sources/config_files.h"
#include "service/sources/sources_fixture.h"

using ::testing::HasSubstr;

namespace krelo::service::testing {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000LL;

// A pid no process holds: a child that has ended and been reaped.
pid_t dead_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// Krelo's temporary files beside `file`.
std::vector<fs::path> copies_beside(const fs::path& file) {
    std::vector<fs::path> out;
    for (const auto& name : names_in(file.parent_path()))
        if (auto parsed = core::parse_atomic_temp_name(name); parsed && parsed->target == file.filename())
            out.push_back(file.parent_path() / name);
    return out;
}

// Each backup of a source and its bytes.
std::map<fs::path, std::string> backup_texts(const fs::path& dir) {
    std::map<fs::path, std::string> out;
    for (const auto& name : names_in(dir)) out[dir / name] = read_bytes(dir / name);
    return out;
}

class StaleCopies : public SourcesHome {
protected:
    // One sweep as the daemon makes it, a minute and more after the copies
    // were last written.
    core::StaleTempSweep sweep() {
        for (const auto& copy : copies_beside(codex_config())) {
            timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
            ::utimensat(AT_FDCWD, copy.c_str(), old, AT_SYMLINK_NOFOLLOW);
        }
        return core::StaleTempSweeper().sweep(
            core::StaleTempPlaces{core::daemon_file_directories(support()), managed_agent_files(),
                                  agent_file_copies(support())},
            core::now_epoch_nanos());
    }
};

TEST_F(StaleCopies, ACopyGoesOnlyWhenAFileOrABackupHoldsItsBytes) {
    const std::string before = "model = \"o3\"\n";
    struct Case {
        const char* name;
        std::function<std::string(const std::string& in_place)> copy;
        bool into_backups;
    };
    const std::vector<Case> cases = {
        {"Krelo's text, the file in place", [](const std::string& in_place) { return in_place; }, false},
        {"the newest backup's bytes", [&](const std::string&) { return before; }, false},
        {"bytes found nowhere else", [](const std::string&) { return std::string("model = \"o4\"\n"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(codex_config(), before, 0640);
        // The fix leaves Krelo's text in place and what it replaced in a backup.
        ASSERT_TRUE(patch_codex_config_with_relay_base(kBase));
        const std::string in_place = read_bytes(codex_config());
        const auto backups_before = backup_texts(backups("codex"));
        ASSERT_EQ(backups_before.size(), 1u);
        ASSERT_EQ(backups_before.begin()->second, before);
        const fs::path copy = core::users_file_temp_path(codex_config(), dead_pid(), 7, 0);
        const std::string bytes = c.copy(in_place);
        write_bytes(copy, bytes, 0644);

        auto swept = sweep();
        EXPECT_EQ(swept.removed, 1u);
        EXPECT_TRUE(copies_beside(codex_config()).empty());
        EXPECT_EQ(read_bytes(codex_config()), in_place);
        auto after = backup_texts(backups("codex"));
        const std::vector<std::string> lines = core::stale_temp_sweep_lines(swept);
        if (!c.into_backups) {
            EXPECT_EQ(after, backups_before);
            EXPECT_EQ(lines, std::vector<std::string>{"removed 1 stale temporary files"});
        } else {
            ASSERT_EQ(after.size(), 2u);
            for (const auto& [path, text] : backups_before) after.erase(path);
            const auto& [kept, text] = *after.begin();
            EXPECT_EQ(text, bytes);
            EXPECT_EQ(mode_of(kept), 0600u);
            EXPECT_THAT(kept.filename().string(), ::testing::StartsWith("codex_config_"));
            EXPECT_THAT(lines, ::testing::Contains("kept " + copy.string() + ", a copy of " + codex_config().string() +
                                                   " left by a writer that is gone, as the backup " + kept.string()));
        }
        fs::remove_all(home());
        fs::create_directories(home());
        fs::remove_all(support());
    }
}

// The writer's test seam, in a forked child: an editor's save lands in the
// instant before the swap, and the writer is killed right after the first
// exchange, with that save under the temporary name.
void save_then_die(const fs::path& target, core::SwapInstant instant) {
    if (instant == core::SwapInstant::BeforeSwap) {
        write_bytes(target.string() + ".editor-copy", "model = \"o4\"\n", 0640);
        fs::rename(target.string() + ".editor-copy", target);
        return;
    }
    ::raise(SIGKILL);
}

TEST_F(StaleCopies, ASaveAKilledWriterTookOutEndsInABackup) {
    write_bytes(codex_config(), "model = \"o3\"\n", 0640);
    const pid_t writer = ::fork();
    if (writer == 0) {
        core::set_around_swap_for_testing(save_then_die);
        (void)patch_codex_config_with_relay_base(kBase);
        ::_exit(3);  // the seam never came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // The save is in no file but the writer's temporary one.
    const auto left = copies_beside(codex_config());
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(read_bytes(left[0]), "model = \"o4\"\n");
    EXPECT_EQ(codex_config_relay_port(read_bytes(codex_config())), 43119);

    auto swept = sweep();
    EXPECT_TRUE(copies_beside(codex_config()).empty());
    std::vector<fs::path> holding_the_save;
    for (const auto& [path, text] : backup_texts(backups("codex")))
        if (text == "model = \"o4\"\n") holding_the_save.push_back(path);
    ASSERT_EQ(holding_the_save.size(), 1u);
    EXPECT_EQ(mode_of(holding_the_save[0]), 0600u);
    EXPECT_THAT(core::stale_temp_sweep_lines(swept),
                ::testing::Contains("kept " + left[0].string() + ", a copy of " + codex_config().string() +
                                    " left by a writer that is gone, as the backup " + holding_the_save[0].string()));
}

// An editor saving in the instants of the swap: in the one before it and
// again before the first save could go back, so that the first is taken out.
struct TwoSaves {
    static inline int calls = 0;
    static void save(const fs::path& target, core::SwapInstant) {
        if (calls > 1) return;
        write_bytes(target.string() + ".editor-copy", "model = \"save " + std::to_string(++calls) + "\"\n", 0640);
        fs::rename(target.string() + ".editor-copy", target);
    }
};

// A save taken out whose backup cannot be written stays under the temporary
// name, which the refusal names; once the backups can be written again, the
// sweep keeps it there instead of deleting it.
TEST_F(StaleCopies, ASaveTakenOutThatCouldNotBeBackedUpIsNamedAndLaterKept) {
    const std::string fenced = "# krelo:start\n" + render_codex_relay_toml_block_for_base(kBase) + "\n# krelo:end\n";
    write_bytes(codex_config(), fenced + "model = \"o3\"\n", 0640);
    // The backups' folder cannot be made: a file stands in its place.
    write_bytes(support() / "config-backups", "in the way");
    std::expected<bool, LocalApiError> removed;
    {
        TwoSaves::calls = 0;
        const auto previous = core::set_around_swap_for_testing(TwoSaves::save);
        removed = remove_codex_relay_config();
        core::set_around_swap_for_testing(previous);
    }
    ASSERT_FALSE(removed) << "answered success";
    const auto left = copies_beside(codex_config());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(read_bytes(left[0]), "model = \"save 1\"\n");
    EXPECT_EQ(read_bytes(codex_config()), "model = \"save 2\"\n");
    EXPECT_THAT(removed.error().to_string(),
                HasSubstr("the version saved meanwhile is left in " + left[0].string() + " ("));

    fs::remove(support() / "config-backups");
    auto swept = sweep();
    EXPECT_TRUE(copies_beside(codex_config()).empty());
    std::vector<std::string> texts;
    for (const auto& [path, text] : backup_texts(backups("codex"))) texts.push_back(text);
    EXPECT_EQ(texts, std::vector<std::string>{"model = \"save 1\"\n"});
    EXPECT_EQ(read_bytes(codex_config()), "model = \"save 2\"\n");
}

}  // namespace
}  // namespace krelo::service::testing
