/*
 * Builds small session trees under a throwaway home directory, runs the snapshot scanner over them
 * and checks which files were found, parsed, skipped or rejected. A scan updates the ScanIndex it
 * is given, so calling it again with the same index shows what is reused, while a new index makes
 * it parse from nothing. Modification times are often set by hand, because they decide the time
 * window, the cap and the reuse. Other tests save and reload the index, call the directory walk
 * and the line reader directly, and compare the exact JSON text of a snapshot item.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "krelo-service/scan/snapshots.h"

using ::testing::HasSubstr;

using namespace krelo::service;
namespace fs = std::filesystem;
using krelo::protocol::Result;

namespace {

// Owns one unique directory for the length of a test. Hand it on by reference, as the helpers do:
// a copy would delete the directory when the copy goes out of scope.
struct TempHome {
    fs::path dir;
    TempHome() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and gets
        // the string's own storage.
        std::string tmpl = (fs::temp_directory_path() / "krelo-scan-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
    }
    // Both calls report file errors through `ec` instead of throwing, since this can run while a
    // failed test is unwinding. Permissions are added to the top directory only, so a test that
    // locks a subdirectory has to unlock it.
    ~TempHome() {
        std::error_code ec;
        fs::permissions(dir, fs::perms::all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }
    // Creates missing parent directories and replaces an existing file. `rel` must be relative,
    // because joining an absolute path would discard `dir`. Binary mode keeps bytes such as "\r\n"
    // as given, and the temporary stream closes at the end of its statement, so the content is on
    // disk before the path is returned.
    fs::path write(const fs::path& rel, const std::string& content) {
        fs::path p = dir / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

// Sets access and modification time to the same whole second. On a symbolic link, utimes changes
// the target.
void set_mtime(const fs::path& p, time_t when) {
    struct timeval tv[2] = {{when, 0}, {when, 0}};
    ::utimes(p.c_str(), tv);
}

// Gives the whole file as raw bytes for exact comparison, or an empty string if it cannot be
// opened.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One complete log line with 10 input tokens and 1 output token, ending in a newline. The text SID
// is a slot that claude_session fills.
const char* kClaudeLine =
    R"({"sessionId":"SID","timestamp":"2025-01-01T10:00:00Z","message":{"id":"msg_1","model":"m","usage":{"input_tokens":10,"output_tokens":1}}})"
    "\n";

// The search is case sensitive, so it passes over the key "sessionId" and hits the value. The id
// goes in unescaped and must therefore be valid inside a JSON string.
std::string claude_session(const std::string& id) {
    std::string l = kClaudeLine;
    l.replace(l.find("SID"), 3, id);
    return l;
}

// Uses a fixed timestamp so that the output of two scans can be compared as text. The index is
// read and changed by the call, and `days` is the width of the window counted back from now.
Result<SourceScanResult> scan(SnapshotSource s, const TempHome& h, ScanIndex& index, std::uint64_t days = 730) {
    return scan_source_roots_with_artifacts(s, default_roots(s, h.dir.string()), index, "2026-01-01T00:00:00Z", days,
                                            false);
}



}  // namespace

// Three passes over one tree: the first fills the index, the second runs from a saved and reloaded
// index and parses nothing, the third parses just the file whose time changed.
TEST(SessionScan, UnchangedTreeIsSkippedAndTouchedFileReparsed) {
    TempHome h;
    h.write(".claude/projects/p/a.jsonl", claude_session("a"));
    auto b = h.write(".claude/projects/p/b.jsonl", claude_session("b"));
    h.write(".claude/projects/p/notes.jsonl", "{\"x\":1}\n");
    // The suffix must be lower case, stand at the very end and follow at least one other
    // character. Each of these files holds a valid session, so admitting one would push the counts
    // below past 3 files and 2 items.
    for (const char* skipped : {"x.JSONL", "x.jsonl.bak", "jsonl", ".jsonl"})
        h.write(fs::path(".claude/projects/p") / skipped, claude_session("z"));
    ScanIndex index;
    auto first = scan(SnapshotSource::ClaudeCode, h, index);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->discovered_file_count, 3u);
    EXPECT_EQ(first->scanned_file_count, 3u);
    EXPECT_EQ(first->items.size(), 2u);
    EXPECT_EQ(index.files.size(), 3u);  // the file without usage gets an entry too
    auto index_path = h.dir / "support/snapshots/claude_code-scan-index.json";
    ASSERT_TRUE(index.save(index_path.string()));
    std::string saved = read(index_path);

    auto reloaded = ScanIndex::load(index_path.string());
    ASSERT_TRUE(reloaded);
    auto second = scan(SnapshotSource::ClaudeCode, h, *reloaded);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->scanned_file_count, 0u);
    EXPECT_TRUE(second->items.empty());
    ASSERT_TRUE(reloaded->save(index_path.string()));
    // Byte equality shows that a scan with nothing to parse leaves the index content alone and
    // that load followed by save loses nothing.
    EXPECT_EQ(read(index_path), saved);

    // The size stays the same, so the changed time alone has to cause the new parse.
    set_mtime(b, ::time(nullptr) - 10);
    auto third = scan(SnapshotSource::ClaudeCode, h, *reloaded);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->scanned_file_count, 1u);
    ASSERT_EQ(third->items.size(), 1u);
    EXPECT_EQ(third->items[0].source_session_id, "b");
}

// The first scan uses a one-day window and a file full of lines that must be dropped before its
// single good line. The second checks the upper limit of the window.
TEST(SessionScan, WindowLimitAndLineRules) {
    TempHome h;
    auto now = ::time(nullptr);
    auto old = h.write(".claude/projects/old.jsonl", claude_session("old"));
    // 3 * 86400 seconds is three days, outside the one-day window but inside the 730-day one.
    set_mtime(old, now - 3 * 86400);
    // One byte over the limit is the smallest line that counts as too long.
    std::string big(kMaxLineBytes + 1, ' ');
    // In order: an empty line, a line of spaces, bytes that are not valid UTF-8, two JSON values
    // on one line, and the overlong line. None may yield usage or stop the reading of the lines
    // after it.
    std::string lines = "\n  \n" + std::string("\xff\xfe") + "\n" + R"({"a":1} {"b":2})" + "\n" + big + "\n";
    std::string crlf = claude_session("rules");
    // The "\r" goes in front of the final "\n", and the pop then removes that "\n". The file thus
    // ends in a bare carriage return, so the good line must parse with a trailing "\r" and without
    // a line end.
    crlf.insert(crlf.size() - 1, "\r");
    crlf.pop_back();  // last line without newline
    h.write(".claude/projects/rules.jsonl", lines + crlf);
    ScanIndex index;
    auto r = scan(SnapshotSource::ClaudeCode, h, index, 1);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->discovered_file_count, 1u);
    ASSERT_EQ(r->items.size(), 1u);
    EXPECT_EQ(r->items[0].source_session_id, "rules");
    EXPECT_EQ(r->items[0].input_tokens, 10u);
    ScanIndex fresh;
    // A request for 5000 days is cut to 730, and the result reports the value used. The
    // three-day-old file now falls inside, which makes the count 2.
    auto wide = scan(SnapshotSource::ClaudeCode, h, fresh, 5000);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->backfill_window_days, 730u);
    EXPECT_EQ(wide->discovered_file_count, 2u);
}

// Of the three entries with a matching name, just the link to a regular file counts. Opening the
// FIFO for reading would block for want of a writer, and /dev/zero would never reach an end.
TEST(SessionScan, FifosDevicesAndLinksAreSafe) {
    TempHome h;
    fs::create_directories(h.dir / ".claude/projects");
    ASSERT_EQ(::mkfifo((h.dir / ".claude/projects/pipe.jsonl").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", h.dir / ".claude/projects/zero.jsonl");
    // The target ends in .txt, so it is the name of the link, not that of the target, that has to
    // match the suffix.
    auto target = h.write("elsewhere/real.txt", claude_session("linked"));
    fs::create_symlink(target, h.dir / ".claude/projects/linked.jsonl");
    ScanIndex index;
    auto r = scan(SnapshotSource::ClaudeCode, h, index);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->discovered_file_count, 1u);
    ASSERT_EQ(r->items.size(), 1u);
    EXPECT_EQ(r->items[0].source_session_id, "linked");
    // The link counts with its target's size.
    EXPECT_EQ(index.files.begin()->second.size_bytes, fs::file_size(target));
}

// Runs the scan on another thread; a scan still blocked after ten seconds
// fails the test, and every FIFO under `fifos` is opened for writing so the
// blocked open returns and the thread can be joined.
Result<SourceScanResult> scan_within_bound(SnapshotSource s, const TempHome& h, ScanIndex& index,
                                           const std::vector<fs::path>& fifos) {
    // The worker holds references to this promise and to the arguments, so it must be joined
    // before the function returns. That is why the timeout path first frees a blocked scan instead
    // of returning early.
    std::promise<Result<SourceScanResult>> done;
    auto result = done.get_future();
    std::thread worker([&] { done.set_value(scan(s, h, index)); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the scan hangs";
        for (const auto& f : fifos) {
            // Without O_NONBLOCK this open could itself block. With it, the call fails at once if
            // nobody is reading, and otherwise it wakes the blocked reader, which sees end of file
            // after the close.
            int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
    }
    worker.join();
    return result.get();
}

// Tries three side files in three irregular forms, nine cases in all. In each one the session log
// must still give its item with 5 input tokens, so a bad side file costs no usage data.
TEST(SessionScan, CodexSideFilesThatAreNoRegularFilesAreSkipped) {
    const std::string rollout =
        R"({"timestamp":"2025-01-01T10:00:00Z","payload":{"info":{"total_token_usage":{"input_tokens":5}}}})" "\n";
    for (const char* name : {"config.toml", "session_index.jsonl", "state_5.sqlite"}) {
        for (const char* kind : {"fifo", "/dev/zero link", "directory"}) {
            SCOPED_TRACE(std::string(name) + " as a " + kind);
            // A new home for each case keeps the side file of one case from affecting the next.
            TempHome h;
            h.write(".codex/sessions/rollout-2025-01-01T00-00-00-11111111-1111-1111-1111-111111111111.jsonl", rollout);
            const fs::path side = h.dir / ".codex" / name;
            std::vector<fs::path> fifos;
            if (std::string(kind) == "fifo") {
                ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0);
                fifos.push_back(side);
            } else if (std::string(kind) == "directory") {
                fs::create_directories(side);
            } else {
                fs::create_symlink("/dev/zero", side);
            }
            ScanIndex index;
            auto r = scan_within_bound(SnapshotSource::Codex, h, index, fifos);
            ASSERT_TRUE(r) << r.error().message();
            ASSERT_EQ(r->items.size(), 1u);
            EXPECT_EQ(r->items[0].input_tokens, 5u);
        }
    }
}

// Two lines name the same session, the first too long and the second short. The title must come
// from the second, which requires the reader to find the next line start after dropping the long
// one.
TEST(SessionScan, SessionIndexLinesPastTheCapAreDroppedAndReadingGoesOn) {
    TempHome h;
    const std::string id = "11111111-1111-1111-1111-111111111111";
    h.write(".codex/sessions/rollout-2025-01-01T00-00-00-" + id + ".jsonl",
            R"({"timestamp":"2025-01-01T10:00:00Z","payload":{"info":{"total_token_usage":{"input_tokens":5}}}})" "\n");
    // The title alone is kMaxLineBytes long, so the JSON around it takes the line over the cap.
    h.write(".codex/session_index.jsonl", R"({"id":")" + id + R"(","thread_name":")" +
                                              std::string(kMaxLineBytes, 'x') + "\"}\n" + R"({"id":")" + id +
                                              R"(","thread_name":"After the long line"})" "\n");
    ScanIndex index;
    auto r = scan(SnapshotSource::Codex, h, index);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->items.size(), 1u);
    EXPECT_EQ(r->items[0].session_display_name, "After the long line");
}

// Calls the parser directly, because the directory walk would already leave a FIFO out. This
// stands for a path that was a regular file when listed and has changed since.
TEST(SessionScan, ALogSwappedForAFifoAfterTheWalkIsSkipped) {
    TempHome h;
    fs::create_directories(h.dir / "logs");
    const fs::path pipe = h.dir / "logs/swapped.jsonl";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto parsed = parse_jsonl_file(pipe.string(), "2026-01-01T00:00:00Z", "fp", SnapshotSource::ClaudeCode,
                                   line_parser_for(SnapshotSource::ClaudeCode), nullptr, false);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // There are two levels here: the Result succeeded, but the optional inside it is empty, which
    // means skipped. A path that does not exist is an error instead, as the next call shows.
    EXPECT_FALSE(parsed->has_value());
    auto missing = parse_jsonl_file((h.dir / "logs/gone.jsonl").string(), "2026-01-01T00:00:00Z", "fp",
                                    SnapshotSource::ClaudeCode, line_parser_for(SnapshotSource::ClaudeCode), nullptr,
                                    false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "open JSONL " + (h.dir / "logs/gone.jsonl").string() + ": No such file or directory");
}

// A root that does not exist is a normal state and gives an empty result, while a directory that
// exists but cannot be read fails the whole scan. Root ignores permission bits, so the second half
// could not fail for that user.
TEST(SessionScan, UnreadableDirectoryFailsAndMissingRootDoesNot) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
    TempHome h;
    ScanIndex index;
    auto empty = scan(SnapshotSource::ClaudeCode, h, index);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->discovered_file_count, 0u);
    fs::create_directories(h.dir / ".claude/projects/locked");
    fs::permissions(h.dir / ".claude/projects/locked", fs::perms::none);
    auto r = scan(SnapshotSource::ClaudeCode, h, index);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("read directory "));
    // TempHome adds permissions to the top directory only, so this one is opened again for the
    // cleanup.
    fs::permissions(h.dir / ".claude/projects/locked", fs::perms::owner_all);
}

// The variable names the agent directory, to which "sessions" is appended. Blank counts as unset,
// surrounding spaces are trimmed and a leading "~" becomes the home passed in, so "~/custom" gives
// home + "/custom/sessions".
TEST(SessionScan, PiRootFollowsAgentDirectory) {
    TempHome h;
    std::string home = h.dir.string();
    struct Case {
        const char* env;  // null: unset
        std::string root;
    } cases[] = {
        {nullptr, home + "/.pi/agent/sessions"},
        {"   ", home + "/.pi/agent/sessions"},
        {"~/custom", home + "/custom/sessions"},
        {" /abs/dir ", "/abs/dir/sessions"},
    };
    // The environment belongs to the whole process, so the variable is cleared after the loop. The
    // scan below would otherwise look in the directory of the last case.
    for (const auto& c : cases) {
        if (c.env) ::setenv("PI_CODING_AGENT_DIR", c.env, 1); else ::unsetenv("PI_CODING_AGENT_DIR");
        EXPECT_EQ(default_roots(SnapshotSource::Pi, home), std::vector<std::string>{c.root}) << (c.env ? c.env : "unset");
    }
    ::unsetenv("PI_CODING_AGENT_DIR");
    // A Pi file without usage gets no entry and is parsed again.
    h.write(".pi/agent/sessions/x/none.jsonl", R"({"type":"session","session_id":"p"})" "\n");
    ScanIndex index;
    ASSERT_TRUE(scan(SnapshotSource::Pi, h, index));
    auto again = scan(SnapshotSource::Pi, h, index);
    ASSERT_TRUE(again);
    // The same index was used twice, so an entry from the first scan would have made this 0, as it
    // does for a Claude log without usage.
    EXPECT_EQ(again->scanned_file_count, 1u);
    EXPECT_TRUE(index.files.empty());
}

// One session has a log as well as side data, the other exists in the database alone. The test
// checks how the sources are merged, then what a second scan reuses, then what a touched side file
// does.
TEST(SessionScan, CodexSideDataStateItemsAndSideFileChange) {
    TempHome h;
    const std::string covered = "11111111-1111-1111-1111-111111111111";
    const std::string only_db = "22222222-2222-2222-2222-222222222222";
    h.write(".codex/sessions/2025/rollout-2025-01-01T00-00-00-" + covered + ".jsonl",
            R"({"timestamp":"2025-01-01T10:00:00Z","payload":{"info":{"total_token_usage":{"input_tokens":5}}}})" "\n");
    // The Windows line end must not become part of the value, which is expected to be exactly
    // "flex".
    h.write(".codex/config.toml", "service_tier = \"flex\"\r\n");
    // The id is padded with spaces and has to be trimmed before it can match the log. Its title is
    // also expected to win over 'Db title' from the database.
    h.write(".codex/session_index.jsonl", "{\"id\":\" " + covered + " \",\"thread_name\":\"Index title\"}\n");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((h.dir / ".codex/state_5.sqlite").c_str(), &db), SQLITE_OK);
    // The first row belongs to the session with a log, the second has no log and becomes an item
    // of its own, and the third has zero tokens and gives none. That makes two items in total.
    std::string sql = "CREATE TABLE threads (id TEXT, title TEXT, tokens_used INTEGER, created_at INTEGER, updated_at INTEGER);"
                      "INSERT INTO threads VALUES ('" + covered + "', 'Db title', 9, 1700000000, 1700000000);"
                      "INSERT INTO threads VALUES ('" + only_db + "', 'Only in db', 70, 1700000000, 1700003600);"
                      "INSERT INTO threads VALUES ('zero', 't', 0, 1, 1);";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    ScanIndex index;
    auto r = scan(SnapshotSource::Codex, h, index);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->items.size(), 2u);
    const auto& file_item = r->items[0];
    EXPECT_EQ(file_item.source_session_id, covered);
    EXPECT_EQ(file_item.session_display_name, "Index title");
    // The database total of 9 is kept in the provenance beside the counts taken from the log.
    EXPECT_EQ(file_item.provenance.state_total_tokens, 9u);
    EXPECT_EQ(file_item.model_usage[0].selector_context.at("service_tier"), "flex");
    EXPECT_EQ(file_item.model_usage[0].selector_sources.at("service_tier"), "codex.config.service_tier");
    const auto& state = r->items[1];
    EXPECT_EQ(state.source_session_id, only_db);
    EXPECT_EQ(state.unattributed_total_tokens, 70u);
    EXPECT_EQ(state.provenance.collector, "codex_state_sqlite");
    // created_at 1700000000 is 22:13:20 UTC on 14 November 2023. updated_at is 3600 seconds later,
    // 23:13:20, and cut to the hour it gives the 23:00 bucket expected next, so usage is placed by
    // the update time.
    EXPECT_EQ(state.source_started_at, "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(state.usage_buckets[0].bucket_start, "2023-11-14T23:00:00Z");
    EXPECT_EQ(state.session_display_name, "Only in db");

    // Unchanged: nothing parsed, the state item still comes from the database.
    auto again = scan(SnapshotSource::Codex, h, index);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->scanned_file_count, 0u);
    // The one item is the database session. The covered session must not come back as a second
    // state item merely because its log was not parsed this time.
    EXPECT_EQ(again->items.size(), 1u);
    // A changed side file re-parses every Codex log.
    set_mtime(h.dir / ".codex/config.toml", ::time(nullptr) - 100);
    auto touched = scan(SnapshotSource::Codex, h, index);
    ASSERT_TRUE(touched);
    EXPECT_EQ(touched->scanned_file_count, 1u);
    // The database stays as it was: opened read-only, never created.
    EXPECT_FALSE(fs::exists(h.dir / ".codex/state_5.sqlite-journal"));
}

// A missing index file loads as an empty index, but a file that exists and is empty is a parse
// error, so the two must be kept apart.
TEST(ScanIndexFile, LoadSaveAndCorruptFiles) {
    TempHome h;
    auto missing = ScanIndex::load((h.dir / "none.json").string());
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->files.empty());
    auto empty = h.write("empty.json", "");
    auto bad = ScanIndex::load(empty.string());
    ASSERT_FALSE(bad);
    // rfind with position 0 can match at the start only, so this tests a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(bad.error().message().rfind("parse scan index " + empty.string(), 0), 0u);
    ScanIndex idx;
    // The last member is absent in one entry and set in the other, so the round trip covers both
    // forms of the optional.
    idx.files["z"] = {1, 2, "f", std::nullopt};
    idx.files["a"] = {3, 4, "g", "h"};
    // Neither parent directory exists yet, and save has to create them.
    auto target = h.dir / "snapshots/new/x.json";
    ASSERT_TRUE(idx.save(target.string()));
    auto back = ScanIndex::load(target.string());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, idx);
    // Exactly one entry means that save leaves no helper file beside the index.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{}), 1);
    // A regular file stands where a directory is needed, so creating the parent directory fails
    // before the index itself is opened.
    auto file = h.write("plain", "x");
    auto fail = idx.save((file / "x.json").string());
    ASSERT_FALSE(fail);
    EXPECT_EQ(fail.error().message().rfind("create scan index directory ", 0), 0u);
    // A file that cannot be created is a create error, not a write error.
    fs::create_directories(h.dir / "snapshots/taken.json");
    auto taken = idx.save((h.dir / "snapshots/taken.json").string());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(),
              "create scan index " + (h.dir / "snapshots/taken.json").string() + ": Is a directory (os error 21)");
}

TEST(ScanIndexFile, UnchangedIndexIsNotRewritten) {
    TempHome h;
    ScanIndex idx;
    idx.files["a"] = {3, 4, "g", "h"};
    auto target = h.dir / "idx.json";
    ASSERT_TRUE(idx.save(target.string()));
    struct stat first {};
    ASSERT_EQ(::stat(target.c_str(), &first), 0);
    ASSERT_TRUE(idx.save(target.string()));
    struct stat same {};
    ASSERT_EQ(::stat(target.c_str(), &same), 0);
    // A new file renamed over the old one would have another inode number, so equal numbers show
    // that the second save did not replace the file.
    EXPECT_EQ(same.st_ino, first.st_ino);
    // A different index on disk, even a corrupt one, is replaced.
    h.write("idx.json", "{\n  \"files\": {}\n}x");
    // The trailing x makes the file on disk invalid JSON. Save must treat that as different
    // content and write, not fail on it.
    ASSERT_TRUE(idx.save(target.string()));
    auto back = ScanIndex::load(target.string());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, idx);
    idx.files["b"] = {5, 6, "i", std::nullopt};
    ASSERT_TRUE(idx.save(target.string()));
    back = ScanIndex::load(target.string());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, idx);
}

// Scans one tree with one thread and with four and requires identical items in identical order,
// plus identical index text. Mixed line lengths and repeated modification times make differences
// in block handling or ordering show up.
TEST(SessionScan, WorkerThreadsGiveTheSameResult) {
    TempHome h;
    auto now = ::time(nullptr);
    // Some logs carry lines longer than a read block, each read whole.
    const std::string large = R"({"pad":")" + std::string(kLineBlockBytes + 1000, 'p') + "\"}\n";
    // Grows to at least 3 MiB as a single valid JSON line that carries no usage, so it adds
    // reading work without changing the item.
    std::string huge = R"({"pad":[1)";
    while (huge.size() < (3u << 20)) huge += ",1";
    huge += "]}\n";
    for (int i = 0; i < 24; ++i) {
        std::string content = i == 7 ? std::string("{}\n") : claude_session("s" + std::to_string(i));
        // Files 1, 5, 9 and so on get a long line before and after the session line, and files 2,
        // 8, 14 and 20 end in the huge one. File 7 meets neither condition and stays a plain "{}".
        if (i % 4 == 1) content = large + content + large;
        if (i % 6 == 2) content += huge;
        auto p = h.write(".claude/projects/p" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".jsonl", content);
        set_mtime(p, now - (i % 5));  // equal times must keep the walk order
    }
    // Each run starts from an empty index, since a shared one would let the second run skip every
    // file. The thread setting is removed again right after the scan.
    auto run_with = [&](const char* threads) {
        ::setenv("KRELO_SCAN_THREADS", threads, 1);
        ScanIndex index;
        auto r = scan(SnapshotSource::ClaudeCode, h, index);
        ::unsetenv("KRELO_SCAN_THREADS");
        EXPECT_TRUE(r);
        std::vector<std::string> ids;
        for (const auto& item : r->items) ids.push_back(to_wire_json(item));
        return std::pair{ids, index.to_text()};
    };
    auto one = run_with("1");
    // 24 files less number 7, which has no usage.
    EXPECT_EQ(one.first.size(), 23u);
    EXPECT_EQ(run_with("4"), one);
}

// Hidden files and directories are walked like others, and .x.jsonl counts because something
// precedes its suffix. A link whose target is missing is passed over without an error.
TEST(SessionScan, WalkBuildsPathsAndEntersOnlyRealDirectories) {
    TempHome h;
    const fs::path root = h.dir / "root";
    const std::string r = root.string();
    h.write("root/top.jsonl", "{}\n");
    h.write("root/.hidden/h.jsonl", "{}\n");
    h.write("root/.x.jsonl", "{}\n");
    h.write("root/a/b/c/deep.jsonl", "{}\n");
    h.write("root/a/notes.txt", "{}\n");
    h.write("outside/o.jsonl", "{}\n");
    fs::create_symlink(h.dir / "outside", root / "a" / "dirlink");       // a link is never walked into
    fs::create_symlink(h.dir / "outside", root / "a" / "dirlink.jsonl");  // nor counted when it names a directory
    fs::create_symlink(h.dir / "missing", root / "dangling.jsonl");
    const std::vector<std::string> expected = {r + "/.hidden/h.jsonl", r + "/.x.jsonl", r + "/a/b/c/deep.jsonl",
                                               r + "/top.jsonl"};
    // The root is given with and without a trailing slash. Paths serve as index keys and feed the
    // fingerprint, so both forms must give the same strings without a double slash.
    for (const std::string& given : {r, r + "/"}) {
        std::vector<CandidateFile> found;
        auto walked = collect_recent_jsonl_files(SnapshotSource::Pi, given, found, "ctx", 730);
        ASSERT_TRUE(walked) << walked.error().message();
        std::vector<std::string> paths;
        for (const auto& c : found) {
            paths.push_back(c.path);
            EXPECT_EQ(c.size_bytes, fs::file_size(c.path));
            // Recomputing the fingerprint from the reported path, size, time, parser version and
            // context shows that the walk uses the same inputs as the public helper.
            EXPECT_EQ(c.source_file_fingerprint,
                      source_file_fingerprint_with_context(c.path, c.size_bytes, c.modified_unix_seconds,
                                                           parser_version(SnapshotSource::Pi), "ctx"));
        }
        // Directory entries come in no fixed order, so the paths are sorted before they are
        // compared.
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, expected) << given;
    }
    // A root that is a regular file is an error, while a missing or empty path succeeds with
    // nothing found. The output list must stay empty either way.
    struct Failing {
        std::string root;
        std::string message;  // empty: success with nothing found
    } roots[] = {
        {r + "/top.jsonl", "read directory " + r + "/top.jsonl: Not a directory"},
        {(h.dir / "nowhere").string(), ""},
        {"", ""},
    };
    for (const auto& f : roots) {
        std::vector<CandidateFile> found;
        auto walked = collect_recent_jsonl_files(SnapshotSource::Pi, f.root, found, "", 730);
        if (f.message.empty()) {
            EXPECT_TRUE(walked) << f.root;
        } else {
            ASSERT_FALSE(walked) << f.root;
            EXPECT_EQ(walked.error().message(), f.message);
        }
        EXPECT_TRUE(found.empty()) << f.root;
    }
}

// Writes one file more than the cap, each a second older than the one before, so exactly the last
// one written must be dropped. Removing it then tests the boundary from the other side.
TEST(SessionScan, CapKeepsTheNewestTenThousand) {
    TempHome h;
    const auto now = ::time(nullptr);
    const std::size_t total = kCandidateCap + 1;
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < total; ++i) {
        // Indexes 0, 1000, ..., 10000 give eleven files with usage. The last of them is also the
        // oldest file, which leaves ten items.
        files.push_back(h.write(".claude/projects/p" + std::to_string(i % 16) + "/f" + std::to_string(i) + ".jsonl",
                                i % 1000 == 0 ? claude_session("s" + std::to_string(i)) : "{}\n"));
        // The oldest file lies 10000 seconds back, under three hours, so the cap and not the time
        // window removes it.
        set_mtime(files.back(), now - static_cast<time_t>(i));  // the last written is the oldest
    }
    ScanIndex index;
    auto r = scan(SnapshotSource::ClaudeCode, h, index);
    ASSERT_TRUE(r) << r.error().message();
    // The discovered count is taken before the cap and the scanned count after it, hence the
    // difference of one.
    EXPECT_EQ(r->discovered_file_count, total);
    EXPECT_EQ(r->skipped_file_count_due_to_limit, 1u);
    EXPECT_TRUE(r->cap_hit);
    EXPECT_EQ(r->scanned_file_count, kCandidateCap);
    EXPECT_EQ(r->items.size(), 10u);  // f0, f1000, ..., f9000; f10000 is the one dropped
    ASSERT_EQ(index.files.size(), kCandidateCap);
    EXPECT_FALSE(index.files.contains(files.back().string()));
    // Claude logs are fingerprinted with an empty context, and each stored entry must reproduce
    // its own fingerprint from its size and time.
    for (const auto& [key, entry] : index.files)
        ASSERT_EQ(entry.source_file_fingerprint,
                  source_file_fingerprint_with_context(key, entry.size_bytes, entry.modified_unix_seconds,
                                                       parser_version(SnapshotSource::ClaudeCode), ""))
            << key;
    // Exactly the cap: nothing dropped; an unchanged tree parses nothing.
    fs::remove(files.back());
    // Every remaining file already has an entry from the first scan, so a tree of exactly the cap
    // size needs no parsing.
    auto exact = scan(SnapshotSource::ClaudeCode, h, index);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->discovered_file_count, kCandidateCap);
    EXPECT_FALSE(exact->cap_hit);
    EXPECT_EQ(exact->skipped_file_count_due_to_limit, 0u);
    EXPECT_EQ(exact->scanned_file_count, 0u);
}

TEST(SnapshotWire, EveryRowAndOriginMemberInBothOrders) {
    // Every member set: the wire form keeps record order, the fingerprint
    // rendering the byte order of the names; absent members are left out.
    SnapshotModelUsage full{"gpt-5", 1, 2, 3, 4, 5, 6, 7, 8, {{"k", "v"}, {"a", "b"}}, {{"k", "config"}},
                            "api_key", "direct", "openai", "gw", "openai-prov", "pro"};
    // With just the model set, this row shows which members are optional: zero counters and empty
    // maps are still written, while the unattributed total and the text members are left out.
    SnapshotModelUsage bare;
    bare.model = "m";
    SnapshotItem item;
    item.source_session_id = "s";
    item.collected_at = "2026-01-01T00:00:00Z";
    item.provenance.collector = "codex_jsonl";
    item.model_usage = {full, bare};
    item.origin = SnapshotOrigin{"ts", "cli", true, "codex_cli_rs", "worker", "sdk", false, "main"};
    // Unset item members such as the title appear as null here, unlike those in a row. The context
    // map was given as k, a and comes out as a, k, since its keys are sorted in the wire form too.
    EXPECT_EQ(to_wire_json(item), R"({"source_session_id":"s","snapshot_fingerprint":"","status":"final","input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cache_creation_5m_tokens":0,"cache_creation_1h_tokens":0,"reasoning_output_tokens":0,"request_count":0,"model_usage":[{"model":"gpt-5","input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cache_creation_5m_tokens":4,"cache_creation_1h_tokens":5,"reasoning_output_tokens":6,"unattributed_total_tokens":7,"request_count":8,"selector_context":{"a":"b","k":"v"},"selector_sources":{"k":"config"},"auth_mode":"api_key","billing_channel":"direct","billing_provider":"openai","gateway_provider":"gw","model_provider":"openai-prov","subscription_product":"pro"},{"model":"m","input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cache_creation_5m_tokens":0,"cache_creation_1h_tokens":0,"reasoning_output_tokens":0,"request_count":0,"selector_context":{},"selector_sources":{}}],"usage_buckets":[],"session_display_name":null,"session_display_name_source":null,"source_started_at":null,"source_ended_at":null,"source_last_activity_at":null,"collected_at":"2026-01-01T00:00:00Z","workspace_hash":null,"source_file_fingerprint":null,"provenance":{"collector":"codex_jsonl","source_file_count":1,"input_token_scope":null},"origin":{"thread_source":"ts","source":"cli","source_subagent":true,"originator":"codex_cli_rs","agent_role":"worker","entrypoint":"sdk","is_sidechain":false,"session_kind":"main"}})");
    // This text leaves out collected_at, so collecting the same session at another time does not
    // change it. It adds the source and writes an empty session_artifacts list, which the wire
    // form omits.
    EXPECT_EQ(fingerprint_rendering(SnapshotSource::Codex, item), R"({"cache_creation_1h_tokens":0,"cache_creation_5m_tokens":0,"cache_read_tokens":0,"input_tokens":0,"model_usage":[{"auth_mode":"api_key","billing_channel":"direct","billing_provider":"openai","cache_creation_1h_tokens":5,"cache_creation_5m_tokens":4,"cache_read_tokens":3,"gateway_provider":"gw","input_tokens":1,"model":"gpt-5","model_provider":"openai-prov","output_tokens":2,"reasoning_output_tokens":6,"request_count":8,"selector_context":{"a":"b","k":"v"},"selector_sources":{"k":"config"},"subscription_product":"pro","unattributed_total_tokens":7},{"cache_creation_1h_tokens":0,"cache_creation_5m_tokens":0,"cache_read_tokens":0,"input_tokens":0,"model":"m","output_tokens":0,"reasoning_output_tokens":0,"request_count":0,"selector_context":{},"selector_sources":{}}],"origin":{"agent_role":"worker","entrypoint":"sdk","is_sidechain":false,"originator":"codex_cli_rs","session_kind":"main","source":"cli","source_subagent":true,"thread_source":"ts"},"output_tokens":0,"reasoning_output_tokens":0,"request_count":0,"session_artifacts":[],"source":"codex","source_session_id":"s","title":null,"title_source":null,"unattributed_total_tokens":0,"usage_buckets":[],"workspace_display_label":null,"workspace_label_source":null})");
    // A partly filled origin shows both orders at once: originator comes first in record order,
    // is_sidechain first in byte order.
    item.origin = SnapshotOrigin{};
    item.origin->originator = "o";
    item.origin->is_sidechain = true;
    EXPECT_THAT(to_wire_json(item), HasSubstr(R"("origin":{"originator":"o","is_sidechain":true})"));
    EXPECT_THAT(fingerprint_rendering(SnapshotSource::Codex, item), HasSubstr(R"("origin":{"is_sidechain":true,"originator":"o"})"));
    // One expected string serves both renderings, because "kind" precedes "value" in record order
    // and in byte order alike.
    item.session_artifacts = {{"commit", "1a2b"}, {"pull_request", "u"}};
    const std::string artifacts = R"("session_artifacts":[{"kind":"commit","value":"1a2b"},{"kind":"pull_request","value":"u"}])";
    EXPECT_THAT(to_wire_json(item), HasSubstr(artifacts));
    EXPECT_THAT(fingerprint_rendering(SnapshotSource::Codex, item), HasSubstr(artifacts));
}
