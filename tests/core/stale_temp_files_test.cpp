// Temporary files left by killed writers: which names are ours, and which
// files go at start-up (only those whose writer is certainly gone).
#include "krelo-core/stale_temp_files.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>

#include "core/core_fixture.h"
#include "krelo-core/atomic_file.h"
#include "krelo-core/clock.h"
#include "krelo-core/platform/process_info.h"

namespace krelo::core {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSecond = 1'000'000'000LL;

TEST(AtomicTempName, ParsesOnlyTheWritersOwnNames) {
    // What the atomic writer makes is read back exactly: for its own files
    // and beside a user's file.
    for (auto make : {atomic_temp_path, users_file_temp_path}) {
        auto made = make("/h/.claude/settings.json", 4242, 1700000000123456789LL, 3).filename().string();
        auto parsed = parse_atomic_temp_name(made);
        ASSERT_TRUE(parsed) << made;
        EXPECT_EQ(parsed->target, "settings.json");
        EXPECT_EQ(parsed->pid, 4242);
        EXPECT_EQ(parsed->nanos, 1700000000123456789LL);
        EXPECT_EQ(parsed->attempt, 3u);
    }
    EXPECT_EQ(parse_atomic_temp_name(".a.tmp.b.tmp.7.0.16")->target, "a.tmp.b");
    EXPECT_EQ(parse_atomic_temp_name("..zshrc.krelo-tmp-7-0-16")->target, ".zshrc");
    EXPECT_EQ(parse_atomic_temp_name(".my-file.krelo-tmp-7-0-0")->target, "my-file");

    for (const char* other : {
             "machine.json",                // the target itself
             "machine.json.tmp.1.2.0",      // no leading dot
             "..tmp.1.2.0",                 // no target name
             ".x.tmp.0.2.0",                // pid 0
             ".x.tmp.-1.2.0",               // signs are not digits
             ".x.tmp.+1.2.0",
             ".x.tmp.1.2.17",               // the writer never makes a 18th attempt
             ".x.tmp.1.2",                  // a field short
             ".x.tmp.1.2.0.",               // a field too many
             ".x.tmq.1.2.0",
             ".x.tmp.1.2.0a",
             ".x.tmp.99999999999999999999.2.0",  // no pid that large
             ".x.tmp.1.99999999999999999999.0",
             "claude-code-rate-limits.json.tmp.12",  // another writer's pattern
             "config.toml.krelo-tmp-1-2-0",          // no leading dot
             ".krelo-tmp-1-2-0",                     // no target name
             ".x.krelo-tmp-0-2-0",                   // pid 0
             ".x.krelo-tmp--1-2-0",
             ".x.krelo-tmp-1-2-17",
             ".x.krelo-tmp-1-2",
             ".x.krelo-tmp-1-2-0-",
             ".x.krelo-tmp-x",
             ".x.krelo-tmp.1.2.0",                   // the two forms do not mix
             ".x.tmp.1-2-0",
         })
        EXPECT_FALSE(parse_atomic_temp_name(other)) << other;
}

// A pid that no process holds: a child that has ended and been reaped.
pid_t dead_pid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

void set_mtime(const fs::path& p, std::int64_t epoch_nanos) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = epoch_nanos / kSecond;
    times[0].tv_nsec = times[1].tv_nsec = epoch_nanos % kSecond;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A writer's temporary file in `where` for each case, by its pid and stamped
// with its mtime, in the cases' order.
template <class Case, std::size_t N>
std::vector<fs::path> plant_temp_files(const fs::path& where, const Case (&cases)[N]) {
    fs::create_directories(where);
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < N; ++i) {
        files.push_back(atomic_temp_path(where / ("f" + std::to_string(i) + "-state.json"), cases[i].pid, 7, 0));
        test::write_text(files.back(), "partial");
        set_mtime(files.back(), cases[i].mtime);
    }
    return files;
}

TEST(StaleTempSweep, RemovesOnlyFilesWhoseWriterIsCertainlyGone) {
    test::TempDir dir;
    const pid_t gone = dead_pid();
    ASSERT_FALSE(platform::process_running(gone));
    const pid_t self = ::getpid();
    auto started = platform::process_start_epoch_nanos(self);
    ASSERT_TRUE(started);
    const std::int64_t real_now = now_epoch_nanos();
    ASSERT_LE(*started, real_now);
    ASSERT_GT(*started, real_now - 24 * 3600 * kSecond) << "a start time read from the system";
    // "Now" for the sweep: just past the minimum age after this test's start,
    // so that a file written since the start is old enough to be judged.
    const std::int64_t now = *started + 2 * kSecond + kStaleTempMinAge.count() * kSecond + kSecond;

    struct Case {
        const char* what;
        pid_t pid;
        std::int64_t mtime;
        bool removed;
    };
    const Case cases[] = {
        {"writer gone, untouched for an hour", gone, now - 3600 * kSecond, true},
        {"writer gone, but written a moment ago (a writer the pid cannot show)", gone, now - kSecond, false},
        {"writer alive and started before the file", self, *started + 2 * kSecond, false},
        {"writer alive, started within the second the start time may be early", self, *started - kSecond / 2, false},
        {"pid reused by a process started after the file", self, *started - 3600 * kSecond, true},
    };
    const fs::path where = dir.path() / "sources";
    const std::vector<fs::path> files = plant_temp_files(where, cases);
    // Never touched, whatever their age: other names, other kinds of file,
    // and directories not listed.
    const fs::path other_name = where / ".f-state.json.tmp.x";
    const fs::path link = atomic_temp_path(where / "link", gone, 7, 0);
    const fs::path in_a_directory = atomic_temp_path(where / "sub" / "f", gone, 7, 0);
    const fs::path unlisted = atomic_temp_path(dir.path() / "elsewhere" / "f", gone, 7, 0);
    test::write_text(other_name, "x");
    fs::create_symlink(other_name, link);
    test::write_text(in_a_directory, "x");
    test::write_text(unlisted, "x");
    for (const auto& p : {other_name, link, in_a_directory, unlisted}) set_mtime(p, now - 3600 * kSecond);
    // Another user's file with our name is theirs to remove.
    const fs::path foreign = atomic_temp_path(where / "foreign", gone, 7, 0);
    if (::geteuid() == 0) {
        test::write_text(foreign, "x");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        set_mtime(foreign, now - 3600 * kSecond);
    }

    auto sweep = remove_stale_temp_files({where, dir.path() / "missing"}, now);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(!fs::exists(files[i]), cases[i].removed) << cases[i].what;
    EXPECT_EQ(sweep.removed, 2u);
    EXPECT_EQ(sweep.kept, 3u);
    for (const auto& p : {other_name, link, in_a_directory, unlisted})
        EXPECT_NE(fs::symlink_status(p).type(), fs::file_type::not_found) << p;
    if (::geteuid() == 0) {
        EXPECT_TRUE(fs::exists(foreign));
    }
}

// A restart right after a kill finds the copies too young for the start-up
// sweep; the sweeps go on while the daemon runs, each when the earliest kept
// copy is due, until none is kept. The clock is the test's: each wait moves it
// to the moment waited for.
TEST(StaleTempSweep, SweepsAgainWhileTheDaemonRunsUntilNoCopyIsKept) {
    test::TempDir dir;
    const pid_t gone = dead_pid();
    const std::int64_t start = now_epoch_nanos();
    std::int64_t clock_now = start;
    ScopedClock clock([&clock_now] { return clock_now; });

    struct Case {
        const char* what;
        pid_t pid;
        std::int64_t mtime;
        std::int64_t gone_at;  // after the start, or -1 when it stays until its writer renames it
    };
    const Case cases[] = {
        {"writer gone, untouched for an hour", gone, start - 3600 * kSecond, 0},
        {"writer gone, written 10 s before the start", gone, start - 10 * kSecond, 50 * kSecond},
        // A clock that ran ahead a day when it was written: it ages from the
        // first sweep that saw it.
        {"writer gone, stamped a day ahead", gone, start + 24 * 3600 * kSecond, 60 * kSecond},
        {"writer alive", ::getpid(), start, -1},
    };
    const fs::path where = dir.path() / "sources";
    const std::vector<fs::path> files = plant_temp_files(where, cases);
    const auto places = [&] { return StaleTempPlaces{{where}, {}, {}}; };
    std::vector<std::size_t> removed;
    const auto report = [&](const StaleTempSweep& sweep) { removed.push_back(sweep.removed); };
    const auto check_files = [&](const char* when) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const bool due = cases[i].gone_at >= 0 && clock_now - start >= cases[i].gone_at;
            EXPECT_EQ(!fs::exists(files[i]), due) << cases[i].what << ", " << when << " "
                                                  << (clock_now - start) / kSecond << " s";
        }
    };

    StaleTempSweeper sweeper;
    StaleTempSweep first = sweeper.sweep(places(), start);
    report(first);
    check_files("at the start");
    ASSERT_TRUE(first.next_due_epoch_nanos);
    std::vector<std::int64_t> waits;  // seconds after the start
    run_later_stale_temp_sweeps(sweeper, places, report, first.next_due_epoch_nanos, [&](std::int64_t until) {
        check_files("before the wait to");
        waits.push_back((until - start) / kSecond);
        clock_now = until;
        // The live writer renames its file away two minutes in; and a sweep
        // that never lets a copy go ends here too.
        if (clock_now - start >= 120 * kSecond) fs::remove(files.back());
        if (waits.size() > 10) fs::remove_all(where);
    });
    EXPECT_EQ(waits, (std::vector<std::int64_t>{50, 60, 120}));
    EXPECT_EQ(removed, (std::vector<std::size_t>{1, 1, 1, 0}));
}

// Beside a user's file a dead writer's copy may be a save of the user's that
// the writer's swap took out: it goes only when its bytes are the file's or
// a backup's, is otherwise handed to the keeper (and goes once kept), and
// stays where it is when there is no keeper or keeping fails. Through a link
// the copies beside the file it names are judged the same way.
TEST(StaleTempSweep, ACopyBesideAUsersFileGoesOnlyWhenItsBytesAreKeptElsewhere) {
    test::TempDir dir;
    const pid_t gone = dead_pid();
    const std::int64_t now = now_epoch_nanos();
    const fs::path listed = dir.path() / "home" / ".codex" / "config.toml";
    const fs::path linked_file = dir.path() / "dotfiles" / "kept.toml";
    enum class Keeper { None, Keeps, Fails };
    struct Case {
        const char* name;
        bool through_link;
        std::string copy;
        Keeper keeper;
        bool removed;
        std::optional<std::string> line;  // after the copy's path
    };
    const std::string in_place = "krelo's text\n";
    const std::string backed_up = "the version planned from\n";
    const std::string save = "the user's save\n";
    const std::vector<Case> cases = {
        {"the file's own bytes", false, in_place, Keeper::Keeps, true, std::nullopt},
        {"a backup's bytes", false, backed_up, Keeper::Keeps, true, std::nullopt},
        {"bytes found nowhere else, kept", false, save, Keeper::Keeps, true,
         ", a copy of " + listed.string() + " left by a writer that is gone, as the backup /backups/1"},
        {"bytes found nowhere else, keeping failed", false, save, Keeper::Fails, false,
         ", a copy of " + listed.string() + " left by a writer that is gone, where it is: the disk is full"},
        {"bytes found nowhere else, no keeper", false, save, Keeper::None, false,
         ", a copy of " + listed.string() + " left by a writer that is gone, where it is: no backups are kept for this file"},
        {"through a link, the file's own bytes", true, in_place, Keeper::Keeps, true, std::nullopt},
        {"through a link, bytes found nowhere else", true, save, Keeper::Keeps, true,
         ", a copy of " + listed.string() + " left by a writer that is gone, as the backup /backups/1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path() / "home");
        fs::remove_all(dir.path() / "dotfiles");
        const fs::path file = c.through_link ? linked_file : listed;
        test::write_text(file, in_place, 0640);
        fs::create_directories(listed.parent_path());
        if (c.through_link) fs::create_symlink(linked_file, listed);
        const fs::path copy = users_file_temp_path(file, gone, 7, 0);
        test::write_text(copy, c.copy, 0640);
        set_mtime(copy, now - 2 * kStaleTempMinAge.count() * kSecond);

        std::vector<std::pair<fs::path, std::string>> kept;
        UsersFileCopies copies;
        copies.backed_up = [&](const fs::path& f, std::string_view bytes) { return f == listed && bytes == backed_up; };
        if (c.keeper != Keeper::None)
            copies.keep = [&](const fs::path& f, std::string_view bytes) -> std::expected<fs::path, std::string> {
                kept.emplace_back(f, std::string(bytes));
                if (c.keeper == Keeper::Fails) return std::unexpected(std::string("the disk is full"));
                return fs::path("/backups/1");
            };
        auto sweep = StaleTempSweeper().sweep(StaleTempPlaces{{}, {listed}, copies}, now);

        EXPECT_EQ(!fs::exists(copy), c.removed);
        EXPECT_EQ(sweep.removed, c.removed ? 1u : 0u);
        EXPECT_EQ(test::read_text(file), in_place);
        const bool handed = c.copy == save && c.keeper != Keeper::None;
        using Handed = std::vector<std::pair<fs::path, std::string>>;
        const Handed expected_handed = handed ? Handed{{listed, save}} : Handed{};
        EXPECT_EQ(kept, expected_handed);
        std::vector<std::string> lines = stale_temp_sweep_lines(sweep);
        std::vector<std::string> expected;
        if (c.removed) expected.push_back("removed 1 stale temporary files");
        if (c.line) expected.push_back((c.removed ? "kept " : "left ") + copy.string() + *c.line);
        EXPECT_EQ(lines, expected);
        // A copy left stays as it was.
        if (!c.removed) {
            EXPECT_EQ(test::read_text(copy), c.copy);
        }
    }
}

TEST(StaleTempSweep, DaemonDirectoriesCoverWhereTheDaemonWrites) {
    test::TempDir dir;
    test::EnvGuard env;
    env.unset("KRELO_SERVICE_SECRET_FALLBACK_DIR");
    env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", (dir.path() / "s").string());
    const fs::path s = dir.path() / "s";
    for (const char* sub : {"config-backups/codex", "config-backups/pi", "telemetry-keys/krelo-telemetry-key-codex"})
        fs::create_directories(s / sub);
    test::write_text(s / "config-backups" / "not-a-dir", "x");
    auto dirs = daemon_file_directories(s);
    std::sort(dirs.begin(), dirs.end());
    std::vector<fs::path> want{s,
                               s / "config-backups/codex",
                               s / "config-backups/pi",
                               s / "detected_uses",
                               s / "keychain",
                               s / "secrets",
                               s / "snapshots",
                               s / "sources",
                               s / "telemetry-keys/krelo-telemetry-key-codex"};
    EXPECT_EQ(dirs, want);
    env.set("KRELO_SERVICE_SECRET_FALLBACK_DIR", (dir.path() / "fallback").string());
    dirs = daemon_file_directories(s);
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), dir.path() / "fallback"), dirs.end());
    EXPECT_EQ(std::find(dirs.begin(), dirs.end(), s / "secrets"), dirs.end());
}

}  // namespace
}  // namespace krelo::core
