// The backfill state file (its reading, its exact pretty form, its atomic
// replacement) and the backfill run over real session logs.
#include "krelo-service/uplink/backfill.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "service/uplink/uplink_fixture.h"

using ::testing::HasSubstr;

namespace krelo::service::uplink_test {
namespace {

using Backfill = UplinkTest;

TEST_F(Backfill, MissingOrInvalidFilesLoadAsTheEmptyState) {
    // The closing braces added below complete this into well-formed JSON, so the missing key is
    // the only thing wrong with that case.
    const std::string report =
        R"("claude_code_session_count":1,"codex_session_count":2,"pi_session_count":3,"claude_code_snapshot_count":4,)"
        R"("codex_snapshot_count":5,"completed_at":"t")";  // pi_snapshot_count missing
    const std::vector<std::pair<const char*, std::string>> invalid{
        {"not JSON", "{"},
        {"report lacking a key", R"({"completed_parser_versions":{},"last_report":{)" + report + "}}"},
        {"a key twice", R"({"last_completed_at":"a","last_completed_at":"b"})"},
        {"wrong type", R"({"completed_parser_versions":[]})"},
        {"trailing text", R"({} x)"},
        {"an array", "[]"},
    };
    // Loaded before anything is written, this call covers the missing file. The loop then
    // overwrites one file with each invalid text in turn.
    EXPECT_EQ(load_backfill_state(support()), BackfillState{});
    for (const auto& [name, text] : invalid) {
        SCOPED_TRACE(name);
        write_file(support() / kBackfillStateFileName, text);
        EXPECT_EQ(load_backfill_state(support()), BackfillState{});
        // A load that cannot use the file neither repairs nor deletes it. Only a save replaces it.
        EXPECT_EQ(read_file(support() / kBackfillStateFileName), text) << "left as it was";
    }
    // A FIFO in its place never blocks the read.
    fs::remove(support() / kBackfillStateFileName);
    // A plain open of a FIFO for reading waits until some writer opens the other end, and there is
    // none here, so a loader that opened it that way would hang the test. The last invalid file
    // had to be removed first, since mkfifo fails on a path that exists.
    ASSERT_EQ(::mkfifo((support() / kBackfillStateFileName).c_str(), 0600), 0);
    EXPECT_EQ(load_backfill_state(support()), BackfillState{});
}

TEST_F(Backfill, SaveWritesThePrettyFormAndKeepsUnknownSources) {
    ASSERT_TRUE(save_backfill_state(support(), BackfillState{}));
    // The comparison is byte for byte: two-space indents, both unset values written as null rather
    // than left out, and no newline at the end.
    EXPECT_EQ(read_file(support() / kBackfillStateFileName),
              "{\n  \"completed_parser_versions\": {},\n  \"last_completed_at\": null,\n  \"last_report\": null\n}");

    // The keys are out of order on purpose, and two of them are strangers: "extra" at the top
    // level and "cursor" among the versions. The expected text further down shows which of them
    // survives a save.
    write_file(support() / kBackfillStateFileName,
               R"({"extra":1,"completed_parser_versions":{"pi":"pi_jsonl:v7","cursor":"v1","codex":"codex_jsonl:v15"},)"
               R"("last_completed_at":null,"last_report":{"claude_code_session_count":1,"codex_session_count":2,)"
               R"("pi_session_count":3,"claude_code_snapshot_count":4,"codex_snapshot_count":5,)"
               R"("pi_snapshot_count":6,"completed_at":"t"}})");
    auto state = load_backfill_state(support());
    // The three sources cover the three cases: codex has an entry with another version,
    // claude_code has no entry at all, and pi has the version that counts as done.
    EXPECT_TRUE(backfill_due(state, protocol::SourceKind::Codex)) << "an older version is due too";
    EXPECT_TRUE(backfill_due(state, protocol::SourceKind::ClaudeCode));
    EXPECT_FALSE(backfill_due(state, protocol::SourceKind::Pi));
    state.completed_parser_versions["claude_code"] = "claude_code_jsonl:v8";
    state.last_completed_at = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(save_backfill_state(support(), state));
    // Versions come out sorted by key, so claude_code, added last, is first, and cursor is kept
    // although no source here uses it. The unknown top-level "extra" is dropped. The report keeps
    // a fixed field order of its own, and codex stays at v15 because a save does not bring
    // versions up to date.
    EXPECT_EQ(read_file(support() / kBackfillStateFileName),
              "{\n  \"completed_parser_versions\": {\n    \"claude_code\": \"claude_code_jsonl:v8\",\n"
              "    \"codex\": \"codex_jsonl:v15\",\n    \"cursor\": \"v1\",\n    \"pi\": \"pi_jsonl:v7\"\n  },\n"
              "  \"last_completed_at\": \"2026-01-01T00:00:00Z\",\n  \"last_report\": {\n"
              "    \"claude_code_session_count\": 1,\n    \"codex_session_count\": 2,\n    \"pi_session_count\": 3,\n"
              "    \"claude_code_snapshot_count\": 4,\n    \"codex_snapshot_count\": 5,\n"
              "    \"pi_snapshot_count\": 6,\n    \"completed_at\": \"t\"\n  }\n}");
    EXPECT_EQ(load_backfill_state(support()), state);
    // No temporary file is left beside it.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(support())) ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(Backfill, FailedSavesNameTheirStepAndKeepTheOldFile) {
    // The state file's place taken by a directory that is not empty: the
    // rename fails and the directory stays.
    const fs::path target = support() / kBackfillStateFileName;
    write_file(target / "keep", "x");
    BackfillState changed;
    changed.last_completed_at = "x";
    auto saved = save_backfill_state(support(), changed);
    ASSERT_FALSE(saved);
    // The front of the chain is the outermost context, the step that failed.
    EXPECT_EQ(saved.error().chain().front(), "rename backfill state into place " + target.string());
    EXPECT_EQ(read_file(target / "keep"), "x");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(support())) ++files;
    // The one entry counted is the directory standing in the state file's place. Its "keep" file
    // lies a level deeper and is not counted, so a second entry could only be a leftover.
    EXPECT_EQ(files, 1u) << "the temporary file is removed";

    // The directory cannot be made under a regular file.
    write_file(root_ / "plain", "");
    auto made = save_backfill_state(root_ / "plain" / "dir", changed);
    ASSERT_FALSE(made);
    // This step names the directory it tried to make, not the state file that would have gone into
    // it.
    EXPECT_EQ(made.error().chain().front(), "create backfill state dir " + (root_ / "plain" / "dir").string());
}

// The steps on the temporary file name the temporary file, not the state
// file; the rename (above) names the state file.
TEST_F(Backfill, FailuresOfTheTemporaryFileNameIt) {
    BackfillState changed;
    changed.last_completed_at = "x";
    // A directory where no file can be created, whoever runs the test.
    auto no_temp = save_backfill_state("/proc/self", changed);
    ASSERT_FALSE(no_temp);
    // Only the start is compared, because the name goes on after ".tmp." with a part that the test
    // does not fix.
    EXPECT_TRUE(no_temp.error().chain().front().starts_with(
        "create backfill temp /proc/self/.snapshot_backfill_state.json.tmp."))
        << no_temp.error().message();

    // Writing it meets a file-size limit (its signal ignored, as the daemon does).
    const fs::path dir = root_ / "limited";
    fs::create_directories(dir);
    // By default SIGXFSZ ends the process. With it ignored, a write past the limit fails with an
    // error that the save can report.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Eight bytes are fewer than even the empty state takes up, so the write cannot complete. Only
    // the soft limit is lowered: an unprivileged process may raise that again up to the hard
    // limit, but could not undo a lowered hard limit.
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto unwritten = save_backfill_state(dir, changed);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The limit and the signal handling belong to the whole process, so both are put back before
    // the result is checked. A failed ASSERT returns at once and would leave them in force for
    // later tests.
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(unwritten);
    EXPECT_TRUE(unwritten.error().chain().front().starts_with(
        "write backfill temp " + (dir / ".snapshot_backfill_state.json.tmp.").string()))
        << unwritten.error().message();
    EXPECT_TRUE(fs::is_empty(dir)) << "the temporary file is removed";
}

TEST_F(Backfill, RunScansTheWholeHistoryOfEachSourceInOrder) {
    // The two codex logs lie under different roots, one nested by date and one archived, and both
    // must be found for the count of 2 below.
    write_file(home() / ".codex/sessions/2025/01/01/rollout-a.jsonl", codex_log("codex-a"));
    write_file(home() / ".codex/archived_sessions/rollout-b.jsonl", codex_log("codex-b"));
    write_file(home() / ".claude/projects/p/c.jsonl", claude_log("claude-c", 3));
    const std::string now = "2026-03-01T00:00:00Z";

    auto run = run_backfill(home().string(), {protocol::SourceKind::Codex, protocol::SourceKind::ClaudeCode}, now, false);
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_EQ(run->items.size(), 3u);
    // Items follow the order of the sources asked for: two from codex take places 0 and 1, so the
    // claude session is at 2. The order of the codex pair is not checked.
    EXPECT_EQ(run->items[2].source_session_id, "claude-c");
    EXPECT_EQ(run->report.codex_snapshot_count, 2u);
    EXPECT_EQ(run->report.codex_session_count, 2u);
    EXPECT_EQ(run->report.claude_code_snapshot_count, 1u);
    EXPECT_EQ(run->report.pi_snapshot_count, 0u);
    EXPECT_EQ(run->report.completed_at, now);
    EXPECT_FALSE(fs::exists(support() / "snapshots")) << "no scan index file is written";

    // With no source to scan the run still succeeds, and its report carries the completion time
    // with every count at its default.
    auto empty = run_backfill(home().string(), {}, now, false);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->items.empty());
    EXPECT_EQ(empty->report, BackfillReport{.completed_at = now});
}

TEST_F(Backfill, AFailingScanDropsEverythingGathered) {
    // Codex is scanned first and has a good log, so there is something gathered to lose when pi
    // fails after it. The caller gets the error alone, not a partial run.
    write_file(home() / ".codex/sessions/rollout-a.jsonl", codex_log("codex-a"));
    write_file(home() / ".pi/agent/sessions", "a file where the root should be");
    auto run = run_backfill(home().string(), {protocol::SourceKind::Codex, protocol::SourceKind::Pi}, "now", false);
    ASSERT_FALSE(run) << "the pi root cannot be listed";
    EXPECT_THAT(run.error().message(), HasSubstr("read directory")) << run.error().message();
}

}  // namespace
}  // namespace krelo::service::uplink_test
