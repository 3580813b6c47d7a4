// One sync pass over real session logs against the fake backend, with fake
// agent status collection: the order of the calls, the files it keeps, the
// lines it prints and how each failure ends a source's turn.
#include "krelo-service/uplink/snapshot_sync.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "krelo-core/atomic_file.h"
#include "krelo-core/clock.h"
#include "krelo-core/process_runner.h"
#include "krelo-core/stale_temp_files.h"
#include "krelo-core/tool_paths.h"
#include "krelo-service/scan/scan_index.h"
#include "krelo-service/scan/snapshot_accumulator.h"
#include "krelo-service/uplink/sync_support.h"
#include "krelo-service/uplink/backfill.h"
#include "krelo-service/uplink/agent_status_collection.h"
#include "krelo-service/uplink/snapshot_api_records.h"
#include "krelo-service/uplink/sync_schedule.h"
#include "protocol/json/reader.h"
#include "service/uplink/uplink_fixture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::service::uplink_test {
namespace {

using protocol::SourceKind;

// Test fixture that adds fake hooks to the uplink fixture's backend, home and support directories.
// The hooks write what a pass prints and collects into the members below, while the helpers read
// what it sent back out of the backend's request log. The lambdas capture this, so a pass must not
// outlive the fixture.
class SnapshotSync : public UplinkTest {
protected:
    SnapshotSync() {
        hooks.print_line = [this](std::string_view line) {
            // The last pass test runs passes from two threads through this one hook, so the append
            // is locked. The tests read lines without the lock, after the passes they started have
            // ended.
            std::lock_guard guard(lines_mutex);
            lines.emplace_back(line);
        };
        // The fake notes the source and hands back the two times it was given, so no agent tool
        // has to run. Its append to collected takes no lock; the one test that uses two threads
        // replaces this hook with its own.
        hooks.collection.collect_agent_status = [this](SourceKind source, std::string captured, std::string expires) {
            collected.push_back(std::string(protocol::wire_name(source)));
            protocol::AgentStatusSnapshot s;
            s.source = source;
            s.status = protocol::AgentStatusState::Available;
            s.captured_at = std::move(captured);
            s.expires_at = std::move(expires);
            return s;
        };
        // Keeps the size of the latest call only: with several sources it describes the one that
        // ran last. A non-empty list gives exactly one use and an empty list none, which is what
        // lets a test expect an empty cache file.
        hooks.collection.aggregate_detected_uses = [this](const std::vector<SnapshotItem>& items) {
            aggregated_items = items.size();
            protocol::DetectedUse use;
            use.gateway_provider = "anthropic";
            use.last_seen_at = "2026-01-01T00:00:00Z";
            return std::vector<protocol::DetectedUse>(items.empty() ? 0 : 1, use);
        };
        hooks.collection.merge_detected_uses = [](std::vector<protocol::DetectedUse> cached,
                                                  std::vector<protocol::DetectedUse> fresh,
                                                  std::chrono::system_clock::time_point, std::chrono::seconds retention) {
            // 7,776,000 seconds is 90 days of 86,400 seconds.
            EXPECT_EQ(retention.count(), 7'776'000);
            // Fresh uses come first and cached ones follow, with nothing dropped or merged.
            // Whatever the pass read from an old cache file therefore stays visible in the file it
            // writes.
            fresh.insert(fresh.end(), cached.begin(), cached.end());
            return fresh;
        };
    }

    // Each call uses the same daemon and support directory, so a second call in a test starts from
    // the files the first one left.
    protocol::Status pass() { return sync_once(home().string(), support(), *daemon, hooks); }

    // The collector status bodies sent, in order.
    std::vector<SnapshotStatusRequest> statuses() const {
        std::vector<SnapshotStatusRequest> out;
        for (const auto& r : backend.requests("POST", kStatusPath)) {
            auto parsed = protocol::from_json<SnapshotStatusRequest>(r.body);
            // A body that does not parse fails the test here but is left out of the result, so the
            // helper can carry on and show the rest.
            EXPECT_TRUE(parsed) << r.body;
            if (parsed) out.push_back(*parsed);
        }
        return out;
    }

    // The number of snapshots in each batch sent.
    std::vector<std::size_t> batch_sizes() const {
        std::vector<std::size_t> out;
        for (const auto& r : backend.requests("POST", kBatchPath)) {
            auto v = protocol::json::parse(r.body);
            // A body without a snapshots member counts as 0 rather than being skipped, so the
            // result has one entry for each batch request.
            out.push_back(v && v->find("snapshots") ? v->find("snapshots")->as_array().size() : 0);
        }
        return out;
    }

    // The session ids of every snapshot sent, sorted, repeats kept.
    std::vector<std::string> uploaded_sessions() const {
        std::vector<std::string> out;
        for (const auto& r : backend.requests("POST", kBatchPath)) {
            auto v = protocol::json::parse(r.body);
            EXPECT_TRUE(v && v->find("snapshots")) << r.body;
            // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a
            // value. The explicit skip keeps the loop below from using a missing member.
            if (!v || !v->find("snapshots")) continue;
            for (const auto& s : v->find("snapshots")->as_array())
                out.push_back(s.find("source_session_id")->as_string());
        }
        // Sorted so that a test can compare with its own sorted list, whatever order the scan
        // walked the files in.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Writes logs numbered from 0, so a count of 2 gives s0 and s1. The same text names the file
    // and is passed to claude_log. Calling it again with the same prefix rewrites the same paths
    // instead of adding sessions.
    void claude_sessions(int count, const std::string& prefix = "s") {
        for (int i = 0; i < count; ++i)
            write_file(home() / ".claude/projects/p" / (prefix + std::to_string(i) + ".jsonl"),
                       claude_log(prefix + std::to_string(i)));
    }

    // The backfill of every source already done, so items are not doubled.
    void backfill_done() {
        // A source's backfill is skipped only when the version recorded here equals the one the
        // service holds for its parser. When a parser version is raised, this table must follow,
        // or each test that relies on it sees every session twice.
        BackfillState state;
        for (auto s : protocol::kAllSources)
            state.completed_parser_versions[std::string(protocol::wire_name(s))] =
                std::string(protocol::wire_name(s) == std::string_view("codex")       ? "codex_jsonl:v16"
                            : protocol::wire_name(s) == std::string_view("pi")        ? "pi_jsonl:v7"
                                                                                        : "claude_code_jsonl:v8");
        // ASSERT in a void helper returns from the helper only; the test that called it is marked
        // failed but runs on.
        ASSERT_TRUE(save_backfill_state(support(), state));
    }

    // Read by every pass of the test. A test that wants other behaviour replaces a hook before it
    // calls pass().
    SyncHooks hooks;
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    std::vector<std::string> collected;
    // Overwritten, not summed, by each call of the aggregate hook.
    std::size_t aggregated_items = 0;
};

TEST_F(SnapshotSync, FirstPassUploadsEverythingInOrderAndKeepsItsFiles) {
    // Registered with claude_code first, while the calls expected below have codex first: the
    // order of the turns does not follow the order of registration.
    store_device({"claude_code", "codex"});
    write_file(home() / ".codex/sessions/2026/01/01/rollout-1.jsonl", codex_log("codex-1"));
    claude_sessions(2);
    ASSERT_TRUE(pass()) << lines.size();
    // The streamed part is evaluated only when the check fails, that is when lines has at least
    // one entry, so front() is never called on an empty vector.
    EXPECT_TRUE(lines.empty()) << lines.front();
    // The first three calls belong to the pass as a whole. Each source then has a turn of its own,
    // which starts with a new token request and ends with the collector status, sent after the
    // batch so that it can report the result.
    EXPECT_EQ(sequence(), (std::vector<std::string>{"token", "heartbeat", "projection",                   //
                                                    "token", "hint", "agent_status", "batch", "status",   // codex
                                                    "token", "hint", "agent_status", "batch", "status"}));
    EXPECT_EQ(collected, (std::vector<std::string>{"codex", "claude_code"}));

    // Scan and backfill items together: each session twice on the first pass.
    EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{2, 4}));
    // Index 1 is the claude_code batch, because codex had its turn first.
    auto batch = protocol::json::parse(backend.requests("POST", kBatchPath)[1].body);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->find("schema_version")->as_u64(), 6u);
    EXPECT_EQ(batch->find("source")->as_string(), "claude_code");
    EXPECT_EQ(batch->find("machine_id")->as_string(), kMachineId);
    EXPECT_EQ(batch->find("collector_version")->as_string(), "0.1.0");
    for (const auto& r : backend.requests()) {
        // The token request is left out because it is the call that fetches the bearer token the
        // others carry.
        if (r.path != kRelayTokenPath) {
            EXPECT_EQ(*r.header("Authorization"), "Bearer relay-token-1") << r.path;
        }
    }

    auto sent = statuses();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].source, "claude_code");
    EXPECT_TRUE(sent[1].last_success_at);
    EXPECT_EQ(sent[1].last_uploaded_count, 100u) << "the answer's accepted count, not the number sent";
    EXPECT_EQ(sent[1].last_scanned_file_count, 2u);
    EXPECT_EQ(sent[1].last_scanned_session_count, 2u);
    EXPECT_EQ(sent[1].last_backfill_window_days, 30u);
    EXPECT_EQ(sent[1].last_backfill_file_limit, 10000u);

    for (const char* file : {"snapshots/codex-scan-index.json", "snapshots/claude_code-scan-index.json",
                             "detected_uses/codex.json", "detected_uses/claude_code.json", "machine_icon.json"})
        EXPECT_TRUE(fs::is_regular_file(support() / file)) << file;
    // Four claude_code items went up, but only the two distinct ones may reach the aggregation, or
    // each use would be counted twice.
    EXPECT_EQ(aggregated_items, 2u) << "the backfill's copies of the scan's items counted once";
    auto state = load_backfill_state(support());
    EXPECT_EQ(state.completed_parser_versions.at("codex"), "codex_jsonl:v16");
    EXPECT_EQ(state.completed_parser_versions.at("claude_code"), "claude_code_jsonl:v8");
    // A version is recorded only for a source that had its turn. Since pi is not registered here,
    // its backfill stays due for the day it is.
    EXPECT_FALSE(state.completed_parser_versions.count("pi"));
    // The recorded time is the start of the scan as the status reported it, not the moment the
    // pass finished.
    EXPECT_EQ(state.last_completed_at, sent[1].last_scan_started_at);

    // The next pass finds nothing new: no batch, the same fixed calls.
    backend.clear_requests();
    ASSERT_TRUE(pass());
    EXPECT_EQ(sequence(), (std::vector<std::string>{"token", "heartbeat", "projection", "token", "hint",
                                                    "agent_status", "status", "token", "hint", "agent_status",
                                                    "status"}));
    // With no batch there is no answer whose accepted count could be added, so the 100 seen in the
    // first pass is gone.
    EXPECT_EQ(statuses()[1].last_uploaded_count, 0u);
    // Both logs are still on disk, but the index shows them unchanged, and the count covers only
    // files read in this pass.
    EXPECT_EQ(statuses()[1].last_scanned_file_count, 0u);
}

TEST_F(SnapshotSync, BackfillTakesWhatTheScanLeftOut) {
    store_device({"claude_code"});
    claude_sessions(2);
    // A log older than the scan's 30 days is the backfill's alone.
    write_file(home() / ".claude/projects/p/old.jsonl", claude_log("old"));
    // Set after the write, since writing the file gives it the current time.
    fs::last_write_time(home() / ".claude/projects/p/old.jsonl",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 100));
    ASSERT_TRUE(pass());
    // Two items come from the scan (s0 and s1) and three from the backfill (s0, s1 and old), all
    // in one batch.
    EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{5}));
    // Only the scan's files are counted as discovered; the old log that the backfill alone found
    // is not among them.
    EXPECT_EQ(statuses().at(0).last_discovered_file_count, 2u);

    // A new parser version (the recorded one differs) with the index in
    // place: the scan finds nothing changed, the backfill every log again.
    BackfillState state = load_backfill_state(support());
    state.completed_parser_versions["claude_code"] = "claude_code_jsonl:v7";
    ASSERT_TRUE(save_backfill_state(support(), state));
    backend.clear_requests();
    ASSERT_TRUE(pass());
    // None from the scan plus s0, s1 and old from the backfill. In the first pass the same logs
    // gave five items.
    EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{3}));
    EXPECT_EQ(load_backfill_state(support()).completed_parser_versions.at("claude_code"), "claude_code_jsonl:v8");
}

TEST_F(SnapshotSync, BackfillOverTheScannedLogsGivesWhatARealBackfillGives) {
    // Every time text fixed, so the pass's items and a backfill's compare.
    write_file(root_ / "date", "#!/bin/sh\necho 2026-01-01T00:00:00Z\n");
    // The script stands in for the date tool and is run as a program, so it needs the execute
    // permission.
    fs::permissions(root_ / "date", fs::perms::owner_all);
    // Puts the tool's former path back at the end of the test, so later tests get the real date
    // again.
    core::ScopedToolPath date(core::Tool::Date, (root_ / "date").string());
    store_device({"codex", "claude_code"});
    write_file(home() / ".codex/sessions/2026/01/01/rollout-1.jsonl", codex_log("codex-1"));
    write_file(home() / ".codex/archived_sessions/rollout-2.jsonl", codex_log("codex-2"));
    claude_sessions(3);
    ASSERT_TRUE(pass());
    auto batches = backend.requests("POST", kBatchPath);
    ASSERT_EQ(batches.size(), 2u);
    for (std::size_t b = 0; b < 2; ++b) {
        const SourceKind source = b == 0 ? SourceKind::Codex : SourceKind::ClaudeCode;
        SCOPED_TRACE(protocol::wire_name(source));
        auto sent = protocol::json::parse(batches[b].body);
        ASSERT_TRUE(sent);
        const auto& snapshots = sent->find("snapshots")->as_array();
        // Takes the same time text that the fake date prints; any other value would make the items
        // differ in their times alone.
        auto backfill = run_backfill(home().string(), {source}, "2026-01-01T00:00:00Z", false);
        ASSERT_TRUE(backfill) << backfill.error().message();
        // The pass applies the upload policy before it sends, while run_backfill returns items
        // without it. The same step is needed here before the two can be compared.
        apply_upload_policy(snapshot_source(source), backfill->items, true, true, false);
        // Must hold before the loop indexes the second half. For claude_code with three logs,
        // snapshots 0 to 2 are the scan's and 3 to 5 the backfill's, so item i is compared with
        // snapshot 3 + i.
        ASSERT_EQ(snapshots.size(), 2 * backfill->items.size());
        for (std::size_t i = 0; i < backfill->items.size(); ++i)
            EXPECT_EQ(snapshots[backfill->items.size() + i], *protocol::json::parse(to_wire_json(backfill->items[i])));
    }
}

TEST_F(SnapshotSync, NothingRegisteredMeansNothingAtAll) {
    // The second list holds names that match no source. "Codex" is there because the comparison is
    // case-sensitive: only "codex" would register that source.
    for (const auto& sources : {std::vector<std::string>{}, std::vector<std::string>{"cursor", "Codex"}}) {
        store_device(sources);
        claude_sessions(1);
        ASSERT_TRUE(pass());
        // Not even a token is requested when no known source is registered, although the device
        // itself is stored.
        EXPECT_TRUE(backend.requests().empty());
        EXPECT_TRUE(lines.empty());
        EXPECT_FALSE(fs::exists(support() / "snapshots"));
        EXPECT_FALSE(fs::exists(support() / kBackfillStateFileName));
    }
}

TEST_F(SnapshotSync, MissingCredentialsOrMachineEndThePassBeforeAnyUpload) {
    // No device has been stored yet, so the binding check fails first. The second call has a
    // binding but no machine id and gets one step further.
    auto none = pass();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "relay device binding is missing");
    store_device({"codex"}, std::nullopt);
    auto no_machine = pass();
    ASSERT_FALSE(no_machine);
    EXPECT_EQ(no_machine.error().message(), "machine identity is missing");
    // Both checks come before the first request, so not even a token was asked for.
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(SnapshotSync, ReconciliationOffSendsOnlyTheDisabledStatus) {
    store_device({"codex"});
    claude_sessions(1);
    // Turns reconciliation off and gives a window of 1000 days, a value that the status below must
    // repeat unchanged.
    backend.route("GET", kHintPath, FakeReply::json(hint_json(false, 1000)));
    ASSERT_TRUE(pass());
    EXPECT_EQ(sequence(), (std::vector<std::string>{"token", "heartbeat", "projection", "token", "hint",
                                                    "agent_status", "status"}));
    auto sent = statuses();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].enabled);
    EXPECT_EQ(sent[0].disabled_reason, "disabled_by_admin");
    // The window is cut to 730 days only when a scan runs. Nothing is scanned here, so the hint's
    // 1000 is reported as it came.
    EXPECT_EQ(sent[0].last_backfill_window_days, 1000u);
    EXPECT_EQ(sent[0].last_backfill_file_limit, 10000u);
    EXPECT_EQ(sent[0].last_discovered_file_count, 0u);
    EXPECT_FALSE(fs::exists(support() / "snapshots"));
    EXPECT_FALSE(fs::exists(support() / "detected_uses"));
    EXPECT_FALSE(fs::exists(support() / kBackfillStateFileName));
    // The daemon's shared state learns of the switch as well. The lock is held by a temporary
    // until the end of this statement, and at() throws if the pass never entered the source.
    EXPECT_EQ((*daemon->state().lock())->reconciliation_enabled.at("codex"), false);
}

TEST_F(SnapshotSync, PolicyNamesTheIndexAndTheWindowIsClampedOnlyForAScan) {
    store_device({"claude_code"});
    backfill_done();
    claude_sessions(1);
    backend.route("GET", kHintPath,
                  FakeReply::json(hint_json(true, 1000,
                                            R"(,"session_titles_enabled":false,"workspace_labels_enabled":true,)"
                                            R"("session_artifacts_enabled":true)")));
    ASSERT_TRUE(pass());
    // Two of the three settings in the hint show in the file name: titles off and artifacts on.
    // Labels on adds nothing. A change of policy therefore leads to another index file, and the
    // logs are scanned anew under it.
    EXPECT_TRUE(fs::exists(support() / "snapshots/claude_code-scan-index-no-titles-artifacts.json"));
    // The hint asked for 1000 days; a scan takes at most 730 and reports the value it used.
    EXPECT_EQ(statuses().at(0).last_backfill_window_days, 730u);

    // A failing scan reports the hint's own window.
    backend.clear_requests();
    fs::remove_all(home() / ".claude/projects");
    // A regular file where the projects directory belongs makes the scan fail, which a missing
    // directory might not.
    write_file(home() / ".claude/projects", "a file where the root should be");
    auto failed = pass();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "local snapshot sync failed for 1 source(s)");
    auto sent = statuses();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].last_error_code, "scan_error");
    EXPECT_EQ(sent[0].last_error_message, "local snapshot scan failed");
    EXPECT_EQ(sent[0].last_backfill_window_days, 1000u);
    EXPECT_EQ(lines.back(), "local snapshot sync skipped for claude_code: local snapshot scan failed");
}

TEST_F(SnapshotSync, ItemsGoUpInBatchesOfAHundred) {
    store_device({"claude_code"});
    backfill_done();
    claude_sessions(250);
    // Each answer accepts 7, so the three batches add up to 21. The status sums the answers and
    // does not count the 250 items sent.
    backend.route("POST", kBatchPath, FakeReply::json(batch_answer(7)));
    ASSERT_TRUE(pass());
    EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(statuses().at(0).last_uploaded_count, 21u);
}

int failing_fsync(int) {
    // A caller reads the reason for the failure from errno, as it would after the real call.
    errno = EIO;
    return -1;
}

// The scan index, the detected-uses cache, the backfill state and the machine
// icon are replaced by a rename that alone decides: a failing fsync loses
// none of them, while every other atomic save still fails on it.
TEST_F(SnapshotSync, AFailingFsyncStillSavesTheFilesTheRenameDecides) {
    store_device({"claude_code"});
    claude_sessions(1);
    // The replacement holds for the whole process, so the code up to its removal uses no ASSERT:
    // an early return would leave every later test with a failing fsync.
    core::FsyncFunction previous = core::set_fsync_for_testing(failing_fsync);
    auto passed = pass();
    // The counter-check, made under the same fault: an ordinary atomic save must report the
    // failure and leave no file behind.
    auto strict = core::write_secret_file_0600(support() / "strict", "x");
    core::set_fsync_for_testing(previous);
    ASSERT_TRUE(passed) << passed.error().message();
    EXPECT_TRUE(lines.empty()) << lines.front();
    for (const char* file : {"snapshots/claude_code-scan-index.json", "detected_uses/claude_code.json",
                             "snapshot_backfill_state.json", "machine_icon.json"})
        EXPECT_TRUE(fs::is_regular_file(support() / file)) << file;
    EXPECT_EQ(load_backfill_state(support()).completed_parser_versions.count("claude_code"), 1u);
    EXPECT_FALSE(strict);
    EXPECT_FALSE(fs::exists(support() / "strict"));
}

TEST_F(SnapshotSync, NoItemsStillKeepsTheIndexAndTheCache) {
    store_device({"pi"});
    backfill_done();
    ASSERT_TRUE(pass());
    EXPECT_TRUE(batch_sizes().empty());
    EXPECT_TRUE(fs::exists(support() / "snapshots/pi-scan-index.json"));
    // The aggregate hook returns nothing for an empty list and there was no earlier cache, so an
    // empty array is written. The file is written all the same.
    EXPECT_EQ(read_file(support() / "detected_uses/pi.json"), "[]");
    EXPECT_EQ(statuses().at(0).last_uploaded_count, 0u);
    EXPECT_TRUE(statuses().at(0).last_success_at);
}

TEST_F(SnapshotSync, BatchFailuresEndTheTurnWithoutItsFiles) {
    // One row for each way the second batch can fail. Code and message go to the backend in the
    // status, while line and phrase are what is printed locally.
    struct Case {
        const char* name;
        FakeReply second;
        std::string line;  // printed before the skip line, or ""
        std::string code;
        std::string message;
        std::string phrase;
    };
    // The rows for 401 and 422 print a line of their own before the skip line; the other two print
    // the skip line alone. In the last row, character 12 of the answer is the digit that follows
    // {"accepted": and becomes -1, which is handled just like a 500.
    const std::vector<Case> cases{
        {"401", FakeReply::json("{}", 401),
         "krelo-service: snapshot batch authorization rejected by backend (HTTP 401) for claude_code; start setup or "
         "sign in from the Krelo app before retrying local usage sync.",
         "auth_error", "backend rejected snapshot batch authorization", "sync failed"},
        {"422", FakeReply::json("{}", 422),
         "krelo-service: snapshot batch REJECTED by backend (HTTP 422) for claude_code \xE2\x80\x94 daemon "
         "SNAPSHOT_SCHEMA_VERSION=6 does not match what the backend accepts; usage/cost sync is NOT reaching the "
         "backend until the daemon or backend is updated. This is a schema/contract mismatch, not a network error.",
         "schema_rejected", "backend rejected snapshot batch (schema/contract mismatch)", "sync failed"},
        {"500", FakeReply::json("{}", 500), "", "network_error", "local snapshot upload failed",
         "local snapshot upload failed"},
        {"negative count", FakeReply::json(batch_answer(0).replace(12, 1, "-1")), "", "network_error",
         "local snapshot upload failed", "local snapshot upload failed"},
    };
    store_device({"claude_code"});
    backfill_done();
    claude_sessions(150);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row must start without an index, so that all 150 logs are scanned again and the
        // batches are 100 and 50 each time.
        fs::remove_all(support() / "snapshots");
        fs::remove_all(support() / "detected_uses");
        backend.clear_requests();
        lines.clear();
        // The first batch succeeds with 60 accepted, so the failure comes in the middle of the
        // turn.
        backend.route("POST", kBatchPath, {FakeReply::json(batch_answer(60)), c.second});
        auto result = pass();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "local snapshot sync failed for 1 source(s)");
        std::vector<std::string> want;
        if (!c.line.empty()) want.push_back(c.line);
        want.push_back("local snapshot sync skipped for claude_code: " + c.phrase);
        EXPECT_EQ(lines, want);
        EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{100, 50}));
        auto sent = statuses();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].last_error_code, c.code);
        EXPECT_EQ(sent[0].last_error_message, c.message);
        // What the first batch achieved is still reported with the error: 60 accepted out of 150
        // scanned.
        EXPECT_EQ(sent[0].last_uploaded_count, 60u);
        EXPECT_EQ(sent[0].last_scanned_file_count, 150u);
        // Without a saved index the next pass finds all the logs new again, so the 50 that were
        // refused are not lost.
        EXPECT_FALSE(fs::exists(support() / "snapshots")) << "no index saved";
        EXPECT_FALSE(fs::exists(support() / "detected_uses"));
    }
}

TEST_F(SnapshotSync, ADisabledBatchAnswerStopsWithADisabledStatus) {
    store_device({"claude_code"});
    claude_sessions(120);  // with the backfill's copies: 240 items
    backend.route("POST", kBatchPath, {FakeReply::json(batch_answer(100)), FakeReply::json(batch_answer(0, "true"))});
    ASSERT_TRUE(pass()) << "the source fails only when the status cannot be sent";
    // The 240 items would make batches of 100, 100 and 40. The second answer says disabled, so the
    // third is never sent.
    EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{100, 100}));
    auto sent = statuses();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].enabled);
    EXPECT_EQ(sent[0].disabled_reason, "disabled_by_admin");
    EXPECT_EQ(sent[0].last_uploaded_count, 100u);
    EXPECT_FALSE(fs::exists(support() / "snapshots"));
    EXPECT_FALSE(fs::exists(support() / kBackfillStateFileName)) << "the backfill runs again next time";

    backend.clear_requests();
    // This time the first answer already disables the source and gives its own reason, which must
    // reach the status unchanged.
    backend.route("POST", kBatchPath,
                  FakeReply::json(R"({"accepted":0,"sessions_reconciled":0,"session_ids":[],"disabled":true,)"
                                  R"("disabled_reason":"org_policy"})"));
    // The disabled status is the last thing the turn has to do; if it cannot be sent, the source
    // counts as failed.
    backend.route("POST", kStatusPath, FakeReply::json("{}", 500));
    auto failed = pass();
    ASSERT_FALSE(failed);
    EXPECT_EQ(statuses().at(0).disabled_reason, "org_policy");
    EXPECT_EQ(lines.back(), "local snapshot sync skipped for claude_code: local collector status upload failed");
}

// The index read through the seam fails once with this errno, as a file of
// another owner (EACCES) or a failing disk (EIO) makes it fail.
std::atomic<int> next_index_read_errno{0};

std::expected<std::string, core::FileReadError> index_read_failing_once(const std::string& path) {
    // The exchange reads and clears the value in one step, so only the first read fails. Later
    // reads, in the same pass or the next, get the real file.
    if (const int err = next_index_read_errno.exchange(0); err != 0)
        return std::unexpected(core::FileReadError{err, core::os_error_text(err)});
    // The cast comes before the shift because an int is too narrow for 1 << 32. The limit is 4
    // GiB.
    return core::read_regular_file(path, std::size_t{1} << 32);
}

// Installs the failing read for the length of a scope and puts the former function back at the
// end, also when an ASSERT leaves the test early.
class ScopedIndexReadSeam {
public:
    ScopedIndexReadSeam() : previous_(set_scan_index_read_for_testing(index_read_failing_once)) {}
    ~ScopedIndexReadSeam() {
        set_scan_index_read_for_testing(previous_);
        // A fault that was set but never used up must not hit the first index read of a later
        // test.
        next_index_read_errno = 0;
    }
    // A copy would restore the former function a second time, and too early.
    ScopedIndexReadSeam(const ScopedIndexReadSeam&) = delete;
    ScopedIndexReadSeam& operator=(const ScopedIndexReadSeam&) = delete;

private:
    ScanIndexReadFunction previous_;
};

// A disk fault or a power loss can leave a scan index that opens but does
// not parse; a `sudo` run can leave one the user cannot open, and anything
// may stand at its name. It is set aside once, said in one line, and the
// source scanned again in full; the pass after is an ordinary incremental one.
TEST_F(SnapshotSync, ADamagedScanIndexIsSetAsideAndEverySessionGoesUpAgain) {
    ScopedIndexReadSeam seam;
    store_device({"codex"});
    backfill_done();
    const fs::path index = support() / "snapshots/codex-scan-index.json";
    const fs::path damaged = support() / "snapshots/codex-scan-index.json.damaged";
    std::vector<std::string> sessions;  // every session written, sorted
    // Ids continue from the number of sessions so far, so no call repeats one. Both lists are
    // sorted as text, where codex-10 comes before codex-2, to match the order uploaded_sessions()
    // gives.
    auto add_sessions = [&](int count) {
        std::vector<std::string> added;
        for (int i = 0; i < count; ++i) {
            std::string id = "codex-" + std::to_string(sessions.size());
            write_file(home() / ".codex/sessions/2026/01/01" / ("rollout-" + id + ".jsonl"), codex_log(id));
            sessions.push_back(id);
            added.push_back(id);
        }
        std::sort(sessions.begin(), sessions.end());
        std::sort(added.begin(), added.end());
        return added;
    };
    add_sessions(3);
    ASSERT_TRUE(pass());
    ASSERT_EQ(uploaded_sessions(), sessions);
    // A real index as a pass wrote it, used as the undamaged content and as the source of the
    // cut-short row.
    const std::string good = read_file(index);
    ASSERT_FALSE(good.empty());

    struct Case {
        const char* name;
        std::string bytes;
        std::string shown;      // the reader's error as the line shows it; "" when unchanged
        int read_errno = 0;     // the read of these bytes fails with this instead
        bool directory = false;  // a directory stands there, holding a file
    };
    const std::vector<Case> cases{
        {"cut short", good.substr(0, good.size() / 2), ""},
        {"empty", "", ""},
        {"zero-filled", std::string(4096, '\0'), ""},
        {"not JSON", "not an index at all", ""},
        {"another file's record", R"({"device_id":"dev_1","sources":["codex"]})", ""},
        {"negative size",
         R"({"files":{"/l.jsonl":{"size_bytes":-1,"modified_unix_seconds":1,"source_file_fingerprint":"f"}}})", ""},
        {"files not a map", R"({"files":[]})", ""},
        {"fingerprint a number", R"({"files":{"/l.jsonl":[1,2,3,null]}})", ""},
        // Damaged bytes may come from any file: what the error quotes of them
        // is redacted.
        {"a secret where a size belongs",
         R"({"files":{"/l.jsonl":{"size_bytes":"sk-live-0123456789abcdef","modified_unix_seconds":1,)"
         R"("source_file_fingerprint":"f"}}})",
         "invalid type: string [REDACTED] expected u64"},
        // A good index the user cannot open: root-owned 0600.
        {"another owner's", good, "", EACCES},
        {"a read error", good, "", EIO},
        // In place of the file the row before set aside.
        {"a directory", "", "", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two new sessions for each row tell a full scan from an incremental one: in the first row
        // a full scan sends 3 + 2 = 5 sessions, an incremental one only 2.
        add_sessions(2);
        if (c.directory) {
            // The index is a regular file after the row before, and no directory can be created
            // below it until it is gone.
            fs::remove(index);
            fs::create_directories(index / "inside");
        } else {
            write_file(index, c.bytes);
        }
        // Armed after the bytes are written and used up by the pass's first read of the index. A
        // value of 0 leaves the read alone.
        next_index_read_errno = c.read_errno;
        backend.clear_requests();
        lines.clear();
        auto repaired = pass();
        ASSERT_TRUE(repaired) << repaired.error().message();
        EXPECT_EQ(uploaded_sessions(), sessions) << "every session, once";
        std::string reason;
        // A failed read is described by the system's text, a failed parse by the parser's. The row
        // with a secret spells its text out, because asking the reader for it would only compare
        // the redaction with itself.
        if (c.read_errno != 0 || c.directory)
            reason = " cannot be read (" + core::os_error_text(c.directory ? EISDIR : c.read_errno);
        else
            reason = " does not parse (" +
                     (c.shown.empty() ? read_scan_index_strictly(c.bytes).error().message() : c.shown);
        EXPECT_EQ(lines, (std::vector<std::string>{"local scan index " + index.string() + reason +
                                                   "); set aside as codex-scan-index.json.damaged, codex is scanned "
                                                   "again in full"}));
        if (c.directory)
            EXPECT_TRUE(fs::is_directory(damaged / "inside")) << "kept whole, in place of the earlier one";
        else
            EXPECT_EQ(read_file(damaged), c.bytes) << "kept whole, in place of the earlier one";
        auto saved = ScanIndex::load(index.string());
        ASSERT_TRUE(saved) << saved.error().message();
        // The index written after the repair covers every log, not just the two added for this
        // row.
        EXPECT_EQ(saved->files.size(), sessions.size());
        EXPECT_TRUE(statuses().at(0).last_success_at);

        // One more session after the repair: if the new index were not used, all the sessions
        // would go up again instead of this one.
        const auto added = add_sessions(1);
        backend.clear_requests();
        lines.clear();
        ASSERT_TRUE(pass());
        EXPECT_EQ(uploaded_sessions(), added) << "only what came since the repair";
        EXPECT_TRUE(lines.empty()) << lines.front();
        // A file cannot be renamed over a directory, so the check after the loop could not set its
        // index aside while this one stood there.
        if (c.directory) fs::remove_all(damaged);
    }

    // The start-up sweep never takes the set-aside file for a temporary one.
    write_file(index, "{");
    ASSERT_TRUE(pass());
    // The time handed over is an hour ahead and the age zero, so the set-aside file cannot be
    // spared for being recent; its name alone must keep it.
    core::remove_stale_temp_files(core::daemon_file_directories(support()),
                                  core::now_epoch_nanos() + std::chrono::nanoseconds(std::chrono::hours(1)).count(),
                                  std::chrono::seconds(0));
    EXPECT_TRUE(fs::is_regular_file(damaged));
}

// What cannot be moved out of the way still stops the source's usage sync,
// pass after pass; a line names the file and the system's reason, and the
// backend gets the scan's failed status. A read that failed for want of
// descriptors says nothing about the file, which stays as it is.
TEST_F(SnapshotSync, AnIndexThatCannotBeOpenedOrSetAsideStillFailsTheSource) {
    ScopedIndexReadSeam seam;
    store_device({"codex"});
    backfill_done();
    write_file(home() / ".codex/sessions/2026/01/01/rollout-1.jsonl", codex_log("codex-1"));
    const fs::path index = support() / "snapshots/codex-scan-index.json";
    const fs::path damaged = support() / "snapshots/codex-scan-index.json.damaged";
    struct Case {
        const char* name;
        // Puts the obstacle in place. The lambdas refer to index and damaged, which must outlive
        // the list of cases.
        std::function<void()> plant;
        std::string line;  // after the index's path
        int read_errno = 0;
    };
    // The errors are those of rename: EISDIR for a file moved onto a directory, ENOTEMPTY for a
    // directory moved onto one that is not empty. In the last row nothing is moved, because the
    // read itself fails with EMFILE.
    const std::vector<Case> cases{
        {"damaged, a directory where it would go",
         [&] {
             write_file(index, "{");
             fs::create_directories(damaged / "inside");
         },
         " cannot be read as an index and cannot be set aside (" + core::os_error_text(EISDIR) +
             "); codex is not scanned"},
        {"a directory, a directory holding a file where it would go",
         [&] {
             fs::create_directories(index / "inside");
             fs::create_directories(damaged / "inside");
         },
         " cannot be read as an index and cannot be set aside (" + core::os_error_text(ENOTEMPTY) +
             "); codex is not scanned"},
        {"no descriptor left for the read", [&] { write_file(index, "{"); },
         " cannot be opened (" + core::os_error_text(EMFILE) + "); codex is not scanned", EMFILE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the row before planted, including the directory at the damaged name.
        fs::remove_all(support() / "snapshots");
        c.plant();
        // The second round plants nothing new: the same line and status must come again from what
        // the first round left.
        for (int round = 0; round < 2; ++round) {
            backend.clear_requests();
            lines.clear();
            // Set again in each round, because the failing read clears it on use.
            next_index_read_errno = c.read_errno;
            auto result = pass();
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), "local snapshot sync failed for 1 source(s)");
            EXPECT_EQ(lines, (std::vector<std::string>{"local scan index " + index.string() + c.line,
                                                       "local snapshot sync skipped for codex: sync failed"}));
            EXPECT_TRUE(batch_sizes().empty());
            auto sent = statuses();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].last_error_code, "scan_error");
            EXPECT_EQ(sent[0].last_error_message, "local snapshot scan failed");
            EXPECT_EQ(sent[0].last_scanned_file_count, 0u);
            EXPECT_EQ(sent[0].last_uploaded_count, 0u);
        }
        EXPECT_TRUE(fs::is_directory(index) || read_file(index) == "{") << "left where it was";
        // In no row may the index have been moved to the damaged name.
        EXPECT_FALSE(fs::is_regular_file(damaged));
    }
}

TEST_F(SnapshotSync, DetectedUsesCacheThatDoesNotParseIsReplaced) {
    store_device({"claude_code"});
    backfill_done();
    claude_sessions(1);
    write_file(support() / "detected_uses/claude_code.json", "{not json");
    ASSERT_TRUE(pass());
    protocol::DetectedUse use;
    use.gateway_provider = "anthropic";
    use.last_seen_at = "2026-01-01T00:00:00Z";
    // Exactly the one fresh use. The merge hook keeps every cached use it is given, so anything
    // taken from the broken file would show up here.
    EXPECT_EQ(read_file(support() / "detected_uses/claude_code.json"), protocol::write_detected_uses({use}));

    // A directory that cannot hold the cache only prints its line.
    fs::remove_all(support() / "detected_uses");
    // A regular file now has the directory's name, so the cache cannot be written below it.
    write_file(support() / "detected_uses", "a file");
    // A new log gives the second pass something to upload, which shows that the batch goes out
    // although the cache cannot be saved.
    write_file(home() / ".claude/projects/p/new.jsonl", claude_log("new"));
    ASSERT_TRUE(pass());
    // The lines were not cleared in between, so this also shows that the first pass replaced the
    // broken cache without printing anything.
    EXPECT_EQ(lines, (std::vector<std::string>{"local detected-uses cache update skipped for claude_code"}));
    EXPECT_EQ(statuses().back().last_uploaded_count, 100u);
}

TEST_F(SnapshotSync, FailuresAreLinesAndThePassGoesOn) {
    store_device({"codex", "claude_code", "pi"});
    backfill_done();
    backend.route("POST", kHeartbeatPath, FakeReply::json("{}", 422));
    backend.route("POST", kAgentStatusPath, FakeReply::json("{}", 500));
    // The answers are used in the order of the requests: the start of the pass, codex, claude_code
    // (503) and pi.
    backend.route("POST", kRelayTokenPath,
                  {FakeReply::json(R"({"token":"t"})"), FakeReply::json(R"({"token":"t"})"), FakeReply::json("{}", 503),
                   FakeReply::json(R"({"token":"t"})")});
    // Codex takes the first hint answer, which is not JSON. Claude_code fails at its token and
    // never asks for a hint, so the second answer goes to pi.
    backend.route("GET", kHintPath, {FakeReply::text("\xff\xfe not json", 200), FakeReply::json(hint_json())});
    auto result = pass();
    ASSERT_FALSE(result);
    // Codex and claude_code are the two. A refused health projection or agent status prints a line
    // but does not make a source fail.
    EXPECT_EQ(result.error().message(), "local snapshot sync failed for 2 source(s)");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "local health projection upload skipped: local health projection rejected",
                         "local snapshot sync skipped for codex: sync failed",
                         "local snapshot sync skipped for claude_code: relay token request failed",
                         "local agent status upload skipped for pi: agent status upload failed",
                     }));
    EXPECT_EQ(statuses().size(), 1u) << "pi completed its turn";
    // The lines may be kept in a log, so they must not show the device secret, a relay token or a
    // URL.
    for (const auto& line : lines) {
        EXPECT_THAT(line, Not(HasSubstr(kDeviceSecret)));
        EXPECT_THAT(line, Not(HasSubstr("relay-token")));
        EXPECT_THAT(line, Not(HasSubstr("http")));
    }
}

TEST_F(SnapshotSync, BadHintAnswersFailTheSourceOnly) {
    // Each answer is unusable in its own way. The two window rows find the 0 in front of the next
    // key and replace the two characters ":0", giving -1 and 1.5.
    const std::vector<std::pair<const char*, FakeReply>> answers{
        {"wrong type", FakeReply::json(R"({"source":1})")},
        {"negative window", FakeReply::json(hint_json(true, 0).replace(hint_json(true, 0).find(":0,\"rec"), 2, ":-1"))},
        {"fractional window", FakeReply::json(hint_json(true, 0).replace(hint_json(true, 0).find(":0,\"rec"), 2, ":1.5"))},
        {"duplicate key", FakeReply::json(hint_json(true, 1, R"(,"backfill_window_days":2)"))},
        {"12 MiB", FakeReply::sized(12 * 1024 * 1024, 200)},
        {"redirect", FakeReply::redirect("http://127.0.0.1:1/x")},
    };
    store_device({"codex", "claude_code"});
    backfill_done();
    for (const auto& [name, answer] : answers) {
        SCOPED_TRACE(name);
        lines.clear();
        backend.clear_requests();
        // Codex asks first and gets the bad answer; claude_code gets the good one and must
        // complete its turn.
        backend.route("GET", kHintPath, {answer, FakeReply::json(hint_json())});
        auto result = pass();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "local snapshot sync failed for 1 source(s)");
        ASSERT_EQ(lines.size(), 1u);
        // Only the beginning is compared, since the phrase after it depends on the kind of answer.
        EXPECT_EQ(lines[0].rfind("local snapshot sync skipped for codex: ", 0), 0u) << lines[0];
        EXPECT_EQ(statuses().size(), 1u) << "claude_code still ran";
    }
}

// A daemon that is ending collects no agent status (its tools are refused):
// none is sent, not even "not installed", and the pass goes on with the rest.
TEST_F(SnapshotSync, NoAgentStatusIsSentWhileTheDaemonEnds) {
    store_device({"codex"});
    backfill_done();
    // Replaces all the collection fakes with the real functions, since the refusal under test lies
    // in the real code.
    hooks.collection = production_agent_status_collection();
    // The service counts as ending until this goes out of scope, so it must be declared before the
    // pass and live through it.
    core::ScopedTerminationBegunForTesting ending;
    ::testing::internal::CaptureStderr();
    auto result = pass();
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_TRUE(backend.requests("POST", kAgentStatusPath).empty());
    EXPECT_EQ(lines, std::vector<std::string>{"local agent status upload skipped for codex: the service is ending"});
    // The collector status does not depend on the agent tools, so it is still sent and the
    // source's turn is complete.
    EXPECT_EQ(statuses().size(), 1u);
}

// The periodic pass and a one-shot pass asked for meanwhile never overlap:
// they read and write the same files.
TEST_F(SnapshotSync, ThePeriodicAndAOneShotPassRunOneAfterTheOther) {
    store_device({"codex"});
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    // Counts how many passes are inside the hook at once and keeps the highest number. The sleep
    // of 100 ms holds each one there long enough for an overlapping pass to be seen.
    hooks.collection.collect_agent_status = [&](SourceKind source, std::string captured, std::string expires) {
        int now = ++inside;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        --inside;
        protocol::AgentStatusSnapshot s;
        s.source = source;
        s.captured_at = std::move(captured);
        s.expires_at = std::move(expires);
        return s;
    };
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Sets stop from inside the pass, so the loop ends after its first round instead of waiting
    // for the hour given as its interval.
    SyncPass periodic_pass = [&](const std::string&, const fs::path&, const LocalDaemon&) {
        *stop = true;  // one periodic pass only
        return pass();
    };
    // The arguments "h" and "s" go unused: the pass ignores them and works on the fixture's own
    // directories.
    std::thread periodic([&] { run_periodic_sync("h", "s", *daemon, periodic_pass, std::chrono::hours(1), stop); });
    ASSERT_TRUE(spawn_one_shot_local_snapshot_sync_with(
        *daemon, [&](const std::string&, const fs::path&, const LocalDaemon&) { return pass(); }));
    periodic.join();
    // The one-shot pass has no thread handle to join, so its flag is polled for up to 3000 times
    // 10 ms, or 30 seconds. It must have ended before the test returns, because it uses the
    // fixture and the locals above.
    for (int i = 0; i < 3000 && one_shot_sync_in_flight(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(one_shot_sync_in_flight());
    EXPECT_EQ(most.load(), 1);
    // Two uploads prove that both passes ran. A highest count of 1 alone would also fit a run in
    // which one of them was skipped.
    EXPECT_EQ(backend.requests("POST", kAgentStatusPath).size(), 2u);
}

TEST(AgentStatusExpiry, FifteenMinutesLaterInUtc) {
    // 2026-12-31T23:50:30Z
    constexpr std::int64_t at = 1'798'761'030LL * 1'000'000'000;
    EXPECT_EQ(agent_status_expiry(at, "c"), "2027-01-01T00:05:30Z");
    // A quarter of a second is kept and written without trailing zeros, as .25 and not .250.
    EXPECT_EQ(agent_status_expiry(at + 250'000'000, "c"), "2027-01-01T00:05:30.25Z");
    // Fifteen minutes more would overflow the 64-bit count, so the text passed as the second
    // argument is returned instead.
    EXPECT_EQ(agent_status_expiry(std::numeric_limits<std::int64_t>::max(), "captured"), "captured");
}

}  // namespace
}  // namespace krelo::service::uplink_test
