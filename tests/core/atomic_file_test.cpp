/*
 * Exercises atomic file replacement on a real filesystem: each test writes into a temporary
 * directory, then checks the bytes, modes, links, leftover entries and the step an error reports.
 * Obstacles are either laid out before the write, such as links, pipes and foreign owners, or
 * injected in the middle of it through hooks for the clock, fsync, the moment before the rename,
 * the swap and the name exchange. Hook callbacks share static state with the test that installs
 * them, so such tests must not run side by side in one process, and each hook must be put back
 * before the next test. Checked edits also pass the text they were planned from, and the tests
 * prove that a save made meanwhile survives.
 */
#include "krelo-core/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

#include "core/core_fixture.h"
#include "krelo-core/clock.h"
#include "krelo-core/platform/name_exchange.h"
#include "support/posix_acl.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::core {
namespace {

using test::file_mode;
using test::read_text;
using test::TempDir;

// Counts direct children, dot files included, so a temporary file left behind raises the count.
std::size_t entries(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

TEST(AtomicFile, ReplacesTargetWithOwnerOnlyMode) {
    TempDir dir;
    auto target = dir.path() / "control-token";
    // Starts at 0644 so that the 0600 below can only come from the writer and not from the file it
    // replaced.
    test::write_text(target, "old", 0644);
    ASSERT_TRUE(write_secret_file_0600(target, "new"));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(file_mode(target), 0600u);
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, KeepsExistingModeUnlessGiven) {
    TempDir dir;
    auto target = dir.path() / "config.toml";
    test::write_text(target, "a", 0640);
    // With no mode given the replaced file's 0640 carries over; the explicit 0600 further down
    // overrides it.
    ASSERT_TRUE(write_file_atomic(target, "b"));
    EXPECT_EQ(file_mode(target), 0640u);
    ASSERT_TRUE(write_file_atomic(target, "c", 0600));
    EXPECT_EQ(file_mode(target), 0600u);
}

TEST(AtomicFile, TempNameFollowsThePattern) {
    // The three numbers are the process id, the clock reading and the attempt, as the collision
    // test below relies on. A path ending in a slash has no file name, so "secret" stands in for
    // it here and "config" in the user's-file form.
    EXPECT_EQ(atomic_temp_path("/d/device.json", 42, 7, 3), std::filesystem::path("/d/.device.json.tmp.42.7.3"));
    EXPECT_EQ(atomic_temp_path("/d/", 1, 2, 0), std::filesystem::path("/d/.secret.tmp.1.2.0"));
    // Beside a user's file the name says it is Krelo's.
    EXPECT_EQ(users_file_temp_path("/h/.zshrc", 42, 7, 3), std::filesystem::path("/h/..zshrc.krelo-tmp-42-7-3"));
    EXPECT_EQ(users_file_temp_path("/h/", 1, 2, 0), std::filesystem::path("/h/.config.krelo-tmp-1-2-0"));
}

TEST(AtomicFile, RetriesCollisionsAndGivesUpAfterSeventeenAttempts) {
    TempDir dir;
    auto target = dir.path() / "s";
    // Freezing the clock makes the temporary names predictable: with the process id fixed too,
    // only the attempt number varies.
    ScopedClock clock([] { return std::int64_t{1000}; });
    // One taken name costs one retry.
    test::write_text(atomic_temp_path(target, ::getpid(), 1000, 0), "");
    // Attempt 0 is taken, so attempt 1 is used and then renamed onto the target, which frees that
    // name again.
    ASSERT_TRUE(write_secret_file_0600(target, "x"));
    EXPECT_EQ(read_text(target), "x");
    // The file planted for attempt 0 is still there, so adding 1 to 16 takes all seventeen names
    // and the next write has none left to try.
    for (unsigned a = 1; a < 17; ++a) test::write_text(atomic_temp_path(target, ::getpid(), 1000, a), "");
    auto r = write_secret_file_0600(target, "y");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("File exists"));
    EXPECT_EQ(read_text(target), "x");
}

TEST(AtomicFile, FailedRenameLeavesNoTempAndTargetUntouched) {
    TempDir dir;
    auto target = dir.path() / "t";
    std::filesystem::create_directories(target / "child");  // a non-empty directory cannot be replaced
    // The temporary file can be created beside the target, but the rename cannot replace the
    // directory; the single entry counted below shows that the temporary was removed.
    EXPECT_FALSE(write_secret_file_0600(target, "data"));
    EXPECT_TRUE(std::filesystem::is_directory(target / "child"));
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, MissingDirectoryIsAnError) {
    TempDir dir;
    auto r = write_secret_file_0600(dir.path() / "no" / "file", "x");
    ASSERT_FALSE(r);
    // Error 2 is ENOENT: the writer does not create missing parent directories.
    EXPECT_THAT(r.error().message(), HasSubstr("os error 2"));
}

// The umask of the process for the test's duration.
class ScopedUmask {
public:
    // umask can only be read by setting it, so one call both installs the new mask and yields the
    // old one. The mask belongs to the whole process, hence the restore in the destructor.
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }

private:
    mode_t saved_;
};

// Options for files in the user's own folders: a new file gets 0644 less the umask, and a symbolic
// link at the target is written through instead of being replaced.
constexpr AtomicWriteOptions kThroughLinks{.umask_mode_for_new_file = true, .follow_final_link = true};

TEST(AtomicFile, WritesThroughFinalLinksAndTheLinksStay) {
    TempDir dir;
    const auto dotfiles = dir.path() / "dotfiles";
    const auto home = dir.path() / "home";
    std::filesystem::create_directories(dotfiles / "nested");
    std::filesystem::create_directories(home);
    struct Case {
        const char* name;
        std::filesystem::path file;                 // the file the links finally name
        std::vector<std::filesystem::path> links;   // link at the target first, each naming the next
        std::vector<std::filesystem::path> values;  // what each link holds
    };
    // Relative values resolve from the folder that holds the link. In the chain, home/c.toml leads
    // to dotfiles/nested/c-link, whose "../c.toml" is then dotfiles/c.toml, not a file in home.
    const std::vector<Case> cases = {
        {"absolute", dotfiles / "a.toml", {home / "a.toml"}, {dotfiles / "a.toml"}},
        {"relative", dotfiles / "nested/b.toml", {home / "b.toml"}, {"../dotfiles/nested/b.toml"}},
        {"a chain", dotfiles / "c.toml", {home / "c.toml", dotfiles / "nested/c-link"}, {"../dotfiles/nested/c-link", "../c.toml"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_text(c.file, "old", 0640);
        for (std::size_t i = 0; i < c.links.size(); ++i) std::filesystem::create_symlink(c.values[i], c.links[i]);
        // Compares file identity, not spelling, because a path resolved through relative links may
        // still contain "..".
        ASSERT_TRUE(std::filesystem::equivalent(resolve_final_link(c.links.front()).value(), c.file));
        auto written = write_file_atomic(c.links.front(), "new", kThroughLinks);
        ASSERT_TRUE(written) << written.error().message();
        // Every link of a chain must survive with its stored text unchanged, not only the first.
        for (std::size_t i = 0; i < c.links.size(); ++i) {
            EXPECT_TRUE(std::filesystem::is_symlink(c.links[i]));
            EXPECT_EQ(std::filesystem::read_symlink(c.links[i]), c.values[i]);
        }
        EXPECT_EQ(read_text(c.file), "new");
        EXPECT_EQ(file_mode(c.file), 0640u);
        // Leftovers are looked for beside the final file here; the count of home below covers the
        // side where the links are.
        for (const auto& e : std::filesystem::directory_iterator(c.file.parent_path()))
            EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp."))) << e.path();
    }
    // One link for each of the three cases, and nothing else.
    EXPECT_EQ(entries(home), 3u);
    // Without following, the link itself is replaced, as for the daemon's own files.
    ASSERT_TRUE(write_file_atomic(home / "a.toml", "own"));
    EXPECT_FALSE(std::filesystem::is_symlink(home / "a.toml"));
    // The linked file keeps the text of the earlier write, since "own" went into a new regular
    // file in home.
    EXPECT_EQ(read_text(dotfiles / "a.toml"), "new");
}

TEST(AtomicFile, LinksThatCannotBeWrittenThroughAreRefusedAndNamed) {
    TempDir dir;
    const auto d = dir.path();
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directories(d / "folder");
    std::filesystem::create_symlink(d / "gone", d / "dangling");
    std::filesystem::create_symlink(d / "fifo", d / "to-fifo");
    std::filesystem::create_symlink("folder", d / "to-folder");
    // The two links name each other, so following them never reaches a file.
    std::filesystem::create_symlink("loop-b", d / "loop-a");
    std::filesystem::create_symlink("loop-a", d / "loop-b");
    struct Case {
        const char* link;
        std::string message;
    };
    // An obstacle found through a link is named by its own path, since the caller only knows the
    // link. The pipe given directly needs no such prefix, and a loop has no final file to name.
    const std::vector<Case> cases = {
        {"dangling", "dangling symbolic link to " + (d / "gone").string()},
        {"to-fifo", (d / "fifo").string() + ": not a regular file"},
        {"to-folder", (d / "folder").string() + ": Is a directory (os error 21)"},
        {"loop-a", "Too many levels of symbolic links (os error 40)"},
        {"fifo", "not a regular file"},
    };
    for (const auto& c : cases) {
        auto written = write_file_atomic(d / c.link, "x", kThroughLinks);
        ASSERT_FALSE(written) << c.link;
        EXPECT_EQ(written.error().message(), c.message) << c.link;
        // The refusal comes while resolving the target, before anything is created, which the
        // unchanged contents and count below confirm.
        EXPECT_TRUE(written.error().is(AtomicWriteStep::ResolveTarget)) << c.link;
    }
    EXPECT_FALSE(std::filesystem::exists(d / "gone"));
    EXPECT_TRUE(std::filesystem::is_fifo(d / "fifo"));
    EXPECT_TRUE(std::filesystem::is_empty(d / "folder"));
    // The pipe, the folder and five links: no temporary file and no file made at the dangling
    // link's end.
    EXPECT_EQ(entries(d), 7u);
}

TEST(AtomicFile, ALinkToAnotherUsersFileIsRefusedNamingTheFile) {
    TempDir dir;
    const auto d = dir.path();
    // Picks an id that differs from the process's own even when the test already runs as 65534.
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    test::write_text(d / "theirs", "their text", 0644);
    // Giving a file away needs privilege, so an ordinary user skips this test.
    if (::chown((d / "theirs").c_str(), other, other) != 0) GTEST_SKIP() << "only root can give a file away";
    test::write_text(d / "mine", "my text", 0644);
    std::filesystem::create_symlink("theirs", d / "to-theirs");
    std::filesystem::create_symlink("to-theirs", d / "chain-to-theirs");
    std::filesystem::create_symlink("mine", d / "to-mine");
    for (const char* link : {"to-theirs", "chain-to-theirs"}) {
        SCOPED_TRACE(link);
        auto written = write_file_atomic(d / link, "ours", kThroughLinks);
        ASSERT_FALSE(written);
        // For the chain too, the message names the file at the end and not the link in between.
        EXPECT_EQ(written.error().message(),
                  (d / "theirs").string() + ": owned by another user (uid " + std::to_string(other) + ")");
        EXPECT_TRUE(written.error().is(AtomicWriteStep::ResolveTarget));
        EXPECT_TRUE(std::filesystem::is_symlink(d / link));
    }
    struct stat st{};
    ASSERT_EQ(::lstat((d / "theirs").c_str(), &st), 0);
    // A replacement would belong to this process, so the unchanged owner shows the file was not
    // swapped for a new one.
    EXPECT_EQ(st.st_uid, other);
    EXPECT_EQ(read_text(d / "theirs"), "their text");
    // A link to the user's own file is written through as before.
    ASSERT_TRUE(write_file_atomic(d / "to-mine", "ours", kThroughLinks));
    EXPECT_EQ(read_text(d / "mine"), "ours");
    // Two files and three links.
    EXPECT_EQ(entries(d), 5u);
}

TEST(AtomicFile, NewFilesTakeTheUmaskWhenAskedButNeverWiderThan0644) {
    TempDir dir;
    for (mode_t mask : {mode_t{000}, mode_t{022}, mode_t{077}, mode_t{002}}) {
        ScopedUmask umask(mask);
        const auto target = dir.path() / ("new-" + std::to_string(mask));
        ASSERT_TRUE(write_file_atomic(target, "x", kThroughLinks));
        // Mask 077 gives 0600; masks 000, 022 and 002 all give 0644, since 0644 has no group or
        // other write bit for them to clear.
        EXPECT_EQ(file_mode(target), 0644u & ~mask) << mask;
        // A rewritten file keeps its mode whatever the umask.
        ::chmod(target.c_str(), 0604);
        ASSERT_TRUE(write_file_atomic(target, "y", kThroughLinks));
        // None of these masks turns 0644 into 0604, so seeing it here means the mode was copied
        // from the replaced file.
        EXPECT_EQ(file_mode(target), 0604u);
        const auto fixed = dir.path() / ("fixed-" + std::to_string(mask));
        // Without the umask option even mask 077 leaves a new file at 0644, so the writer must set
        // the mode itself and not rely on how the file was created.
        ASSERT_TRUE(write_file_atomic(fixed, "x"));
        EXPECT_EQ(file_mode(fixed), 0644u) << "the default form keeps its fixed mode";
    }
}

// Fails the way the system call does, through errno, because the expected error text is built from
// EIO, number 5.
int failing_fsync(int) {
    errno = EIO;
    return -1;
}

TEST(AtomicFile, AFailingFsyncFailsTheWriteUnlessTheRenameDecides) {
    TempDir dir;
    const auto target = dir.path() / "state.json";
    test::write_text(target, "old");
    // The results are collected first and asserted only after the hook is back, because a failing
    // ASSERT returns at once and would leave the broken fsync installed for later tests.
    FsyncFunction previous = set_fsync_for_testing(failing_fsync);
    auto strict = write_file_atomic(target, "new");
    // Has to be read between the two writes, as the relaxed one then replaces the text.
    auto relaxed_failed_first = read_text(target);
    // Here a failed fsync is ignored, and the write succeeds if the rename does.
    auto relaxed = write_file_atomic(target, "new", AtomicWriteOptions{.ignore_fsync_failure = true});
    set_fsync_for_testing(previous);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message(), "Input/output error (os error 5)");
    EXPECT_EQ(relaxed_failed_first, "old");
    ASSERT_TRUE(relaxed) << relaxed.error().message();
    EXPECT_EQ(read_text(target), "new");
    // The strict write failed after creating its temporary file, so this also proves that it
    // cleaned up.
    EXPECT_EQ(entries(dir.path()), 1u);
}

// What the before-rename seam does to the target, once per write.
std::function<void(const std::filesystem::path&)>& before_rename_action() {
    // Keeps the closure outside the hook, so that a function without captures can be installed and
    // still run a different action for each case.
    static std::function<void(const std::filesystem::path&)> action;
    return action;
}
void run_before_rename_action(const std::filesystem::path& target) {
    // An empty action means nobody interferes, which is how the undisturbed cases run.
    if (before_rename_action()) before_rename_action()(target);
}

// Installs the forwarding hook together with its action for one scope. Keep only one alive at a
// time: the action is a single shared slot, and the destructor clears it without bringing back an
// earlier one.
class ScopedBeforeRename {
public:
    explicit ScopedBeforeRename(std::function<void(const std::filesystem::path&)> action)
        : previous_(set_before_rename_for_testing(run_before_rename_action)) {
        before_rename_action() = std::move(action);
    }
    ~ScopedBeforeRename() {
        set_before_rename_for_testing(previous_);
        before_rename_action() = nullptr;
    }

private:
    BeforeRenameFunction previous_;
};

// A save landing between an edit's read and its rename is never overwritten:
// the write fails with TargetChanged and leaves the other writer's bytes.
TEST(AtomicFile, ACheckedWriteRenamesOnlyOverWhatItWasPlannedFrom) {
    TempDir dir;
    const auto d = dir.path();
    const auto editor_save = [](const std::filesystem::path& target) {
        // As an editor saves: a copy beside the file, renamed over it.
        test::write_text(target.string() + ".swp", "the user's save");
        std::filesystem::rename(target.string() + ".swp", target);
    };
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        std::optional<std::string> planned;
        std::function<void(const std::filesystem::path&)> meanwhile;
        bool written;
        std::optional<std::string> after;
    };
    // "odd" is as long as "old", so comparing sizes would miss it; "old!" begins with the planned
    // text, so comparing only the planned length would miss that one. In the last case nobody
    // interferes: the plan was already stale when the write began.
    const std::vector<Case> cases = {
        {"unchanged", "old", "old", nullptr, true, "new"},
        {"still missing", std::nullopt, std::nullopt, nullptr, true, "new"},
        {"saved meanwhile", "old", "old", editor_save, false, "the user's save"},
        {"same size, other bytes", "old", "old", [](const auto& t) { test::write_text(t, "odd"); }, false, "odd"},
        {"grew by a byte", "old", "old", [](const auto& t) { test::write_text(t, "old!"); }, false, "old!"},
        {"made meanwhile", std::nullopt, std::nullopt, editor_save, false, "the user's save"},
        {"removed meanwhile", "old", "old", [](const auto& t) { std::filesystem::remove(t); }, false, std::nullopt},
        {"planned from other bytes", "old", "older", nullptr, false, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = d / "config.toml";
        // Each case starts without the file. The case that removes it itself is no trouble, as
        // remove merely returns false for a missing file.
        std::filesystem::remove(target);
        if (c.before) test::write_text(target, *c.before, 0640);
        ScopedBeforeRename seam(c.meanwhile);
        AtomicWriteOptions options = kThroughLinks;
        options.users_file = true;
        // The flag tells a missing file from an empty one, as both have empty text. The text is
        // passed as a view into the case, which outlives the write.
        options.planned_from = PlannedFrom{c.planned.has_value(), c.planned ? std::string_view(*c.planned) : ""};
        auto written = write_file_atomic(target, "new", options);
        EXPECT_EQ(written.has_value(), c.written);
        if (!written) {
            EXPECT_TRUE(written.error().is(AtomicWriteStep::TargetChanged));
            EXPECT_EQ(written.error().message(), "the file changed while Krelo was editing it");
        }
        // Existence is checked on its own because a file removed meanwhile must stay removed and
        // not be brought back by the write.
        EXPECT_EQ(std::filesystem::exists(target), c.after.has_value());
        if (c.after) {
            EXPECT_EQ(read_text(target), *c.after);
        }
        // With users_file set, temporary names contain "krelo-tmp" in place of ".tmp.", so that is
        // the pattern to look for.
        for (const auto& e : std::filesystem::directory_iterator(d))
            EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("krelo-tmp"))) << e.path();
    }

    // Through a link the file it names is compared, and the link stays.
    test::write_text(d / "dotfiles.toml", "linked", 0600);
    std::filesystem::create_symlink("dotfiles.toml", d / "link.toml");
    // The hook is handed the resolved file, not the link. Given the link's path, this save would
    // have renamed its copy over the link, and the last check would fail.
    ScopedBeforeRename seam(editor_save);
    AtomicWriteOptions options = kThroughLinks;
    options.planned_from = PlannedFrom{true, "linked"};
    auto written = write_file_atomic(d / "link.toml", "new", options);
    ASSERT_FALSE(written);
    // The path comes before the reason only because a link was followed; the direct edits above
    // got the bare message.
    EXPECT_EQ(written.error().message(),
              (d / "dotfiles.toml").string() + ": the file changed while Krelo was editing it");
    EXPECT_EQ(read_text(d / "dotfiles.toml"), "the user's save");
    EXPECT_TRUE(std::filesystem::is_symlink(d / "link.toml"));
}

// An editor acting on the target at chosen calls of the around-swap seam
// (counted from 0 within one write): saving a new text each time ("save 1",
// "save 2", ...) as editors do, a copy renamed over the file, or removing it.
struct SwapSeamEditor {
    // Static because the hook receives only the path and the instant. The values are call numbers
    // within one write, so {0, 2} acts on the first and third calls and lets the second pass.
    static inline std::vector<int> act_at;
    static inline bool removes = false;
    static inline int calls = 0;
    static inline int saves = 0;
    static inline std::vector<SwapInstant> seen;
    static void act(const std::filesystem::path& target, SwapInstant instant) {
        // Recorded before deciding whether to act, so the list shows every instant the writer
        // announced and thereby the path it took.
        seen.push_back(instant);
        // The counter advances on every call, acting or not; otherwise later call numbers would
        // shift.
        if (std::find(act_at.begin(), act_at.end(), calls++) == act_at.end()) return;
        if (removes) {
            std::filesystem::remove(target);
            return;
        }
        // Numbered texts show which of two saves ended up in the target and which was handed back.
        // The 0640 is checked again on the version handed back.
        test::write_text(target.string() + ".swp", "save " + std::to_string(++saves), 0640);
        std::filesystem::rename(target.string() + ".swp", target);
    }
};

class ScopedSwapSeamEditor {
public:
    // Resets the shared counters as well as installing the hook, so build a new one for each
    // write; call numbers would otherwise run on from the previous case.
    ScopedSwapSeamEditor(std::vector<int> act_at, bool removes) : previous_(set_around_swap_for_testing(SwapSeamEditor::act)) {
        SwapSeamEditor::act_at = std::move(act_at);
        SwapSeamEditor::removes = removes;
        SwapSeamEditor::calls = 0;
        SwapSeamEditor::saves = 0;
        SwapSeamEditor::seen.clear();
    }
    ~ScopedSwapSeamEditor() { set_around_swap_for_testing(previous_); }

private:
    AroundSwapFunction previous_;
};

// A save landing after the comparison, in the instant before the swap, is
// never lost: what the swap took out is compared again, and a save found
// there goes back in place (the caller plans again from it) or, when the
// file changed yet again, is left at the name the writer hands back.
TEST(AtomicFile, ASaveInTheInstantOfTheSwapIsPutBackOrHandedBack) {
    TempDir dir;
    const auto target = dir.path() / "config.toml";
    using enum SwapInstant;
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        std::vector<int> act_at;
        bool removes;
        std::optional<AtomicWriteStep> failure;  // none: written
        std::optional<std::string> after;        // the target's text; none: no file
        std::optional<std::string> taken_out;    // what the writer hands back
        std::vector<SwapInstant> seen;
    };
    // With {0}, the swap takes out "save 1" instead of "old", so a second swap puts it back. With
    // {0, 1}, "save 2" has already replaced our text, so it stays and "save 1" is handed back.
    // With {0, 2}, "save 2" lands just before the swap back, which restores "save 1" and takes out
    // "save 2". A removed file leaves nothing to swap with, and a new file has nothing to take
    // out, so neither reaches AfterSwap.
    const std::vector<Case> cases = {
        {"nothing meanwhile", "old", {}, false, std::nullopt, "new", std::nullopt, {BeforeSwap, AfterSwap}},
        {"a save before the swap goes back", "old", {0}, false, AtomicWriteStep::TargetChanged, "save 1", std::nullopt,
         {BeforeSwap, AfterSwap, BeforeSwap}},
        {"saved again before it could go back", "old", {0, 1}, false, AtomicWriteStep::SaveTakenOut, "save 2", "save 1",
         {BeforeSwap, AfterSwap}},
        {"saved again in the instant of the swap back", "old", {0, 2}, false, AtomicWriteStep::SaveTakenOut, "save 1",
         "save 2", {BeforeSwap, AfterSwap, BeforeSwap}},
        {"removed before the swap", "old", {0}, true, AtomicWriteStep::TargetChanged, std::nullopt, std::nullopt,
         {BeforeSwap}},
        {"a new file", std::nullopt, {}, false, std::nullopt, "new", std::nullopt, {BeforeSwap}},
        {"made before the new file's rename", std::nullopt, {0}, false, AtomicWriteStep::TargetChanged, "save 1",
         std::nullopt, {BeforeSwap}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the folder because a version handed back in an earlier case would still be lying
        // there.
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        if (c.before) test::write_text(target, *c.before, 0640);
        std::filesystem::path taken_out;
        AtomicWriteOptions options = kThroughLinks;
        options.users_file = true;
        options.planned_from = PlannedFrom{c.before.has_value(), c.before ? std::string_view(*c.before) : ""};
        // The writer reports through this pointer where it left a save it could not put back, so
        // the path must outlive the write.
        options.taken_out = &taken_out;
        ScopedSwapSeamEditor editor(c.act_at, c.removes);
        auto written = write_file_atomic(target, "new", options);
        // Two cases can end with the same error by different routes; the sequence of instants
        // tells them apart.
        EXPECT_EQ(SwapSeamEditor::seen, c.seen);
        EXPECT_EQ(written.has_value(), !c.failure.has_value());
        if (!written) {
            EXPECT_TRUE(written.error().is(*c.failure));
            EXPECT_EQ(written.error().message(), "the file changed while Krelo was editing it");
        }
        EXPECT_EQ(std::filesystem::exists(target), c.after.has_value());
        if (c.after) {
            EXPECT_EQ(read_text(target), *c.after);
        }
        // Nothing of ours stays; a version handed back is beside the target.
        std::set<std::string> names;
        // Names are compared instead of counted, so a leftover of ours cannot pass for the version
        // handed back, whose own name is added from the reported path.
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
        std::set<std::string> expected;
        if (c.after) expected.insert("config.toml");
        if (c.taken_out) {
            EXPECT_EQ(taken_out.parent_path(), dir.path());
            EXPECT_THAT(taken_out.filename().string(), ::testing::StartsWith(".config.toml.krelo-tmp-"));
            EXPECT_EQ(read_text(taken_out), *c.taken_out);
            // The handed-back file is the editor's own, with the mode it was saved with.
            EXPECT_EQ(file_mode(taken_out), 0640u);
            expected.insert(taken_out.filename().string());
        }
        EXPECT_EQ(names, expected);
    }
}

// Answers as renameat2 does on a filesystem without support for the requested flag.
int exchange_unsupported(const char*, const char*, unsigned) {
    errno = EINVAL;
    return -1;
}

// A filesystem that cannot exchange names keeps the comparison and renames.
TEST(AtomicFile, WhereNamesCannotBeExchangedACheckedWriteRenamesAfterItsComparison) {
    TempDir dir;
    const auto target = dir.path() / "config.toml";
    struct Case {
        const char* name;
        std::optional<std::string> before;
        bool saved_before_comparison;
        bool written;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"an existing file", "old", false, true, "new"},
        {"a new file", std::nullopt, false, true, "new"},
        {"saved before the comparison", "old", true, false, "the user's save"},
    };
    // Put back by hand after the loop. The loop uses only EXPECT, which carries on after a
    // failure; an ASSERT in there would return with the stub still installed.
    const auto previous = platform::set_rename_with_flags_for_testing(exchange_unsupported);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(target);
        if (c.before) test::write_text(target, *c.before, 0640);
        // The empty function in the other branch leaves the write undisturbed.
        ScopedBeforeRename seam(c.saved_before_comparison ? [](const std::filesystem::path& t) {
            test::write_text(t, "the user's save", 0640);
        } : std::function<void(const std::filesystem::path&)>());
        AtomicWriteOptions options = kThroughLinks;
        options.users_file = true;
        options.planned_from = PlannedFrom{c.before.has_value(), c.before ? std::string_view(*c.before) : ""};
        auto written = write_file_atomic(target, "new", options);
        EXPECT_EQ(written.has_value(), c.written) << (written ? "" : written.error().message());
        EXPECT_EQ(read_text(target), c.after);
        // Only the target remains, so the fallback leaves no temporary file either on success or
        // on refusal.
        EXPECT_EQ(entries(dir.path()), 1u);
    }
    platform::set_rename_with_flags_for_testing(previous);
}

// A new file may not stand in for a user's file with a second name, one its
// user made read-only, or another user's: refused before anything is
// written, naming the file (after the link's path) and the reason.
TEST(AtomicFile, AUsersFileANewFileMayNotStandInForIsRefusedThroughALinkOrNot) {
    TempDir dir;
    const auto d = dir.path();
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    struct Case {
        const char* name;
        std::function<bool(const std::filesystem::path& file)> make;  // false: cannot be made here
        std::string reason;
    };
    // A rename would succeed in places where writing into the file would not be right. A second
    // hard link would keep the old text and drift apart from the new file; a 0444 file can be
    // replaced because rename checks the folder's permissions, not the file's; and a foreign file
    // would come back owned by this user.
    const std::vector<Case> cases = {
        {"two hard links",
         [&](const auto& f) {
             std::filesystem::create_hard_link(f, d / "second-name");
             return true;
         },
         "has 2 hard links"},
        {"read-only", [](const auto& f) { return ::chmod(f.c_str(), 0444) == 0; }, "not writable by its owner (mode 0444)"},
        {"another user's", [&](const auto& f) { return ::chown(f.c_str(), other, other) == 0; },
         "owned by another user (uid " + std::to_string(other) + ")"},
    };
    {
        // A file of this user's with one name and its write bit is rewritten.
        test::write_text(d / "mine.toml", "the user's text", 0644);
        EXPECT_TRUE(users_file_rewritable(d / "mine.toml"));
        // A missing file counts as rewritable, as there is nothing a new one could displace.
        EXPECT_TRUE(users_file_rewritable(d / "not-there.toml"));
        AtomicWriteOptions options = kThroughLinks;
        options.users_file = true;
        ASSERT_TRUE(write_file_atomic(d / "mine.toml", "ours", options));
        EXPECT_EQ(read_text(d / "mine.toml"), "ours");
    }
    for (const auto& c : cases) {
        for (bool linked : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (linked ? ", through a link" : ""));
            std::filesystem::remove_all(d);
            std::filesystem::create_directories(d);
            const auto file = d / "config.toml";
            test::write_text(file, "the user's text", 0644);
            // Skipping ends the whole test, not just this case. The case that needs root is last
            // in the table, so the others have already run by then.
            if (!c.make(file)) GTEST_SKIP() << "only root can give a file away";
            const auto at = linked ? d / "link.toml" : file;
            if (linked) std::filesystem::create_symlink("config.toml", at);
            struct stat before{};
            ASSERT_EQ(::lstat(file.c_str(), &before), 0);
            const std::string message = (linked ? file.string() + ": " : "") + c.reason;

            // The check on its own must give the same verdict and message as the write, so a
            // caller can ask before planning an edit.
            auto checked = users_file_rewritable(at);
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message(), message);
            AtomicWriteOptions options = kThroughLinks;
            options.users_file = true;
            // The planned text matches the file, so the refusal cannot come from the comparison
            // and must come from the file's own state.
            options.planned_from = PlannedFrom{true, "the user's text"};
            auto written = write_file_atomic(at, "ours", options);
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().message(), message);
            EXPECT_TRUE(written.error().is(AtomicWriteStep::ResolveTarget));

            struct stat after{};
            ASSERT_EQ(::lstat(file.c_str(), &after), 0);
            // Equal text alone would not rule out a replacement; the same inode does.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_nlink, before.st_nlink);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(read_text(file), "the user's text");
            // The file itself, plus the link when there is one, plus the second name in the hard
            // link case.
            EXPECT_EQ(entries(d), 1u + (linked ? 1u : 0u) + (before.st_nlink > 1 ? 1u : 0u));
        }
    }
}

// Each fsync the writer makes: whether it was of a directory, and what the
// target held at that moment.
struct SyncSeen {
    bool directory;
    std::string target_text;
};
// Static storage, because the fsync hook is given nothing but a descriptor and has no other way to
// reach the test's data.
std::vector<SyncSeen>& syncs_seen() {
    static std::vector<SyncSeen> seen;
    return seen;
}
std::filesystem::path& sync_target() {
    static std::filesystem::path target;
    return target;
}
int recording_fsync(int fd) {
    struct stat st{};
    ::fstat(fd, &st);
    // Reading the target at this moment shows on which side of the rename the call falls: "old"
    // before it, "new" after it.
    syncs_seen().push_back({S_ISDIR(st.st_mode), read_text(sync_target())});
    // Still performs the real call, so the write goes on as it normally would.
    return ::fsync(fd);
}

// A power loss after the write leaves the old file or the new one: the
// directory is synchronised once the rename has put the new file in place.
TEST(AtomicFile, TheDirectoryIsSynchronisedAfterTheRename) {
    TempDir dir;
    sync_target() = dir.path() / "config.toml";
    struct Case {
        const char* name;
        AtomicWriteOptions options;
    };
    // Adds the comparison and swap route, which puts the new file in place differently from a
    // plain rename but owes the same order of syncs.
    AtomicWriteOptions checked = kThroughLinks;
    checked.users_file = true;
    checked.planned_from = PlannedFrom{true, "old"};
    const std::vector<Case> cases = {
        {"the daemon's own file", AtomicWriteOptions{}},
        {"a user's file through its link", kThroughLinks},
        {"a cache", AtomicWriteOptions{.ignore_fsync_failure = true}},
        {"a checked edit, swapped in", checked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_text(sync_target(), "old");
        syncs_seen().clear();
        FsyncFunction previous = set_fsync_for_testing(recording_fsync);
        auto written = write_file_atomic(sync_target(), "new", c.options);
        // Restored before the assertions, which may return early.
        set_fsync_for_testing(previous);
        ASSERT_TRUE(written) << written.error().message();
        // Two calls in a fixed order. The file is synchronised while the target still reads "old",
        // so its data is down before the name points at it; the directory follows once the target
        // reads "new", so the change of name is down too. Ignoring fsync failures does not skip
        // either call.
        ASSERT_EQ(syncs_seen().size(), 2u);
        EXPECT_FALSE(syncs_seen()[0].directory);
        EXPECT_EQ(syncs_seen()[0].target_text, "old");
        EXPECT_TRUE(syncs_seen()[1].directory);
        EXPECT_EQ(syncs_seen()[1].target_text, "new");
    }
}

// The new file stands in for the old one with what the old one carried
// besides its bytes: its ACL, and none it did not have (a new file in a
// folder with a default ACL inherits one), under the mode the write sets.
TEST(AtomicFile, TheNewFileCarriesTheReplacedFilesAclAndNoOther) {
    TempDir dir;
    // An id other than the process's own, so that the entry is for someone besides the file's
    // owner.
    const uid_t reader = ::geteuid() == 65534 ? 65533 : 65534;
    using krelo::testing::kAclMask;
    using krelo::testing::kAclUser;
    struct Case {
        const char* name;
        bool file_acl;     // the file has an ACL granting `reader` read
        bool folder_acl;   // its folder gives new files one granting `reader` read and write
        std::optional<mode_t> mode;  // the mode the write sets
        std::optional<unsigned> reader_perm;  // the reader's entry after the write; none: no ACL at all
        std::optional<unsigned> mask;
        mode_t final_mode;
    };
    // With an ACL, the group bits of the mode show the mask, so a reader's 4 under mask 4 appears
    // as 0640 although the file was written as 0600. Setting 0600 brings the mask to 0: the
    // reader's entry still says 4 but grants nothing. In the last case the folder offers 6 and the
    // file has 4, so a 4 afterwards proves which of them was used.
    const std::vector<Case> cases = {
        {"an ACL kept with the mode kept", true, false, std::nullopt, 4u, 4u, 0640},
        {"an ACL kept under the mode the write sets", true, false, 0600, 4u, 0u, 0600},
        {"no ACL, none inherited from the folder", false, true, std::nullopt, std::nullopt, std::nullopt, 0600},
        {"the file's ACL, not the folder's", true, true, std::nullopt, 4u, 4u, 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = dir.path() / "folder";
        // Made afresh for each case, because a default ACL stays on the folder and would carry
        // into the next one.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        const auto target = folder / "settings.json";
        test::write_text(target, "old", 0600);
        if (c.file_acl && !krelo::testing::set_file_attribute(target, "system.posix_acl_access",
                                                              krelo::testing::posix_acl_bytes(0600, reader, 4)))
            GTEST_SKIP() << "no ACLs on this filesystem";
        // Set after the target was created, so the target does not inherit it; a temporary file
        // created later in this folder does, and the writer has to drop what it inherited.
        if (c.folder_acl && !krelo::testing::set_file_attribute(folder, "system.posix_acl_default",
                                                                krelo::testing::posix_acl_bytes(0700, reader, 6)))
            GTEST_SKIP() << "no ACLs on this filesystem";
        AtomicWriteOptions options{.mode = c.mode};
        ASSERT_TRUE(write_file_atomic(target, "new", options));
        EXPECT_EQ(read_text(target), "new");
        auto acl = krelo::testing::file_attribute(target, "system.posix_acl_access");
        // The attribute must be absent altogether when the old file had none, not merely be
        // without the reader's entry.
        EXPECT_EQ(acl.has_value(), c.reader_perm.has_value());
        if (acl) {
            EXPECT_EQ(krelo::testing::posix_acl_entry(*acl, kAclUser, reader), c.reader_perm);
            EXPECT_EQ(krelo::testing::posix_acl_entry(*acl, kAclMask), c.mask);
        }
        EXPECT_EQ(file_mode(target), c.final_mode);
    }
}

}  // namespace
}  // namespace krelo::core
