// The real daemon: `krelo-service serve` with HOME at a generated tree of
// session logs syncs it to the fake backend at start-up, in the fixed order,
// and keeps its files in the support directory.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <set>
#include <thread>

#include "krelo-core/token_store.h"
#include "krelo-service/uplink/backfill.h"
#include "krelo-service/uplink/snapshot_api_records.h"
#include "protocol/json/reader.h"
#include "service/uplink/uplink_fixture.h"
#include "support/daemon_process.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::service::uplink_test {
namespace {

using krelo::testing::DaemonProcess;

// Runs the daemon as a process of its own against a fake backend that has an answer ready for each
// route the sync calls. The constructor only prepares the environment, the device file, the secret
// and the routes. Each test calls start() itself, so it can still change routes, files or
// environment before the daemon sees them. Afterwards the helpers read back the requests the
// backend recorded, and the tests judge the daemon by those requests, by its stderr and by the
// files in its support directory.
class ServeSync : public ::testing::Test {
protected:
    ServeSync() {
        // The sync at start-up is what most of these tests watch, so the switch that turns it off
        // must not reach the daemon. The agent status test at the end sets it again.
        daemon.env().erase("KRELO_DISABLE_PERIODIC_SYNC");
        daemon.env()["KRELO_API_BASE_URL"] = backend.base_url();
        // Points the scan at a directory under the daemon's own root, away from the session logs
        // of whoever runs the tests.
        daemon.env()["HOME"] = home().string();
        // The secret goes where the daemon will look for it.
        env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", daemon.support_dir().string());
        fs::create_directories(daemon.support_dir());
        // The sources stand in the reverse of the order the daemon is expected to sync them in, so
        // a pass that merely followed this file would fail the order check.
        write_file(daemon.support_dir() / "device.json",
                   R"({"device_id":"dev_1","machine_id":null,"sources":["pi","claude_code","codex"]})");
        // Saved from the test process, after the variable above is set and the directory exists.
        // EXPECT and not ASSERT, because a fatal assertion returns and cannot be used in a
        // constructor.
        EXPECT_TRUE(core::KeychainSecretStore(core::kRelayDeviceSecretAccount).save(kDeviceSecret));
        // A single reply serves every request to its route: one pass over three sources asks for a
        // relay token four times.
        backend.route("POST", kRelayTokenPath, FakeReply::json(R"({"token":"relay-token-1"})"));
        backend.route("GET", kHintPath, FakeReply::json(hint_json(true, 60)));
        backend.route("POST", kStatusPath,
                      FakeReply::json(R"({"source":"codex","machine_id":"m","accepted":true,"disabled":false})"));
        backend.route("POST", kBatchPath, FakeReply::json(batch_answer(100)));
        backend.route("POST", kAgentStatusPath,
                      FakeReply::json(R"({"accepted":1,"machine_id":"krm_m","sources":[],"machine_icon_url":"u"})"));
        backend.route("POST", kHeartbeatPath, FakeReply::json("{}"));
        backend.route("POST", kProjectionPath, FakeReply::json("{}"));
    }

    fs::path home() const { return daemon.root() / "scan-home"; }

    // A small tree from the benchmark's generator (a thousandth of the full size).
    void generate_tree() {
        fs::path generator = fs::path(KRELO_TEST_DIR).parent_path() / "bench" / "scan" / "scan_generator.py";
        auto run = krelo::testing::run_program("/usr/bin/python3",
                                               {generator.string(), home().string(), "--files", "100", "--scale",
                                                "0.0005", "--seed", "3", "--record", record_path().string()},
                                               {{"PATH", "/usr/bin:/bin"}}, daemon.root());
        // ASSERT returns from the enclosing function without a value, so this helper has to return
        // void.
        ASSERT_EQ(run.status, 0) << run.err;
    }

    // What the generator wrote, by its own record (beside the tree, not in it).
    fs::path record_path() const { return daemon.root() / "scan-home-record.json"; }

    // The Codex sessions the generator wrote: its rollouts and the threads
    // of its state database, together.
    std::size_t generated_codex_sessions() const {
        // This function returns a value, so it can only use EXPECT and has to carry on after a
        // failure. It then returns 0, which the caller rejects as well.
        auto record = protocol::json::parse(read_file(record_path()));
        EXPECT_TRUE(record) << "the generator's record";
        if (!record) return 0;
        const auto* codex = record->find("codex");
        const auto* sessions = codex != nullptr ? codex->find("sessions") : nullptr;
        EXPECT_TRUE(sessions != nullptr && sessions->is_u64());
        return sessions != nullptr && sessions->is_u64() ? static_cast<std::size_t>(sessions->as_u64()) : 0;
    }

    // Waits until `count` collector statuses have arrived.
    bool wait_for_statuses(std::size_t count) const {
        // 3000 tries of 20 ms give the daemon about a minute. The status is the last request of
        // each source, so three statuses mean that all three sources are through with the backend.
        // It does not mean that the daemon has written its last log line.
        for (int i = 0; i < 3000; ++i) {
            if (backend.requests("POST", kStatusPath).size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Running out of time is reported to the caller, which can then fail with the daemon's
        // stderr as the message.
        return false;
    }

    // Gives each recorded request a short name by its path. A path that is not in the list appears
    // as method and path, so an unexpected call shows up in the comparison instead of being lost.
    std::vector<std::string> sequence() const {
        std::vector<std::string> out;
        for (const auto& r : backend.requests()) {
            std::string_view p = r.path;
            out.push_back(p == kRelayTokenPath    ? "token"
                          : p == kHintPath        ? "hint"
                          : p == kStatusPath      ? "status"
                          : p == kBatchPath       ? "batch"
                          : p == kAgentStatusPath ? "agent_status"
                          : p == kHeartbeatPath   ? "heartbeat"
                          : p == kProjectionPath  ? "projection"
                          : p == kRefreshPath     ? "refresh"
                                                  : r.method + " " + r.path);
        }
        return out;
    }

    // The sequence with runs of batches folded into one "batch*".
    std::vector<std::string> folded() const {
        // How many batches a source needs depends on the size of the tree, so the order checks
        // must not count them. Token, batch, batch, status becomes token, batch*, status; a batch
        // that follows any other call starts a new "batch*".
        std::vector<std::string> out;
        for (auto& s : sequence()) {
            if (s == "batch" && !out.empty() && out.back() == "batch*") continue;
            out.push_back(s == "batch" ? "batch*" : s);
        }
        return out;
    }

    // A body that does not parse is left out, so callers compare the size with the number of
    // sources before they index into the result.
    std::vector<SnapshotStatusRequest> statuses() const {
        std::vector<SnapshotStatusRequest> out;
        for (const auto& r : backend.requests("POST", kStatusPath))
            if (auto s = protocol::from_json<SnapshotStatusRequest>(r.body)) out.push_back(*s);
        return out;
    }

    // The snapshot fingerprints of every batch so far.
    std::set<std::string> fingerprints() const {
        // Only membership matters to the caller, so the order of the uploads and any repeats are
        // dropped.
        std::set<std::string> out;
        for (const auto& batch : backend.requests("POST", kBatchPath))
            if (auto v = protocol::json::parse(batch.body))
                for (const auto& item : v->find("snapshots")->as_array())
                    out.insert(item.find("snapshot_fingerprint")->as_string());
        return out;
    }

    // Members are destroyed in reverse order, so the backend, declared first, is still there while
    // the daemon that calls it is taken down.
    FakeBackend backend;
    DaemonProcess daemon;
    krelo::testing::ScopedEnv env;
};

// Two starts on one tree and one support directory. The first must upload everything in the fixed
// order, the second must find what the first left behind and send only what is sent on every scan.
TEST_F(ServeSync, SyncsTheGeneratedTreeAtStartUpAndNothingNewTheNextTime) {
    generate_tree();
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    ASSERT_TRUE(wait_for_statuses(3)) << daemon.stderr_text();
    // The health calls come first with a token of their own, then each source repeats the same
    // five steps. The comparison can follow the wait directly because the third status is the last
    // request of the pass.
    EXPECT_EQ(folded(), (std::vector<std::string>{"token", "heartbeat", "projection",                       //
                                                  "token", "hint", "agent_status", "batch*", "status",      // codex
                                                  "token", "hint", "agent_status", "batch*", "status",      // claude_code
                                                  "token", "hint", "agent_status", "batch*", "status"}));   // pi
    auto sent = statuses();
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& s : sent) {
        EXPECT_TRUE(s.last_success_at) << s.source;
        EXPECT_GT(s.last_scanned_file_count, 0u) << s.source;
        // The device file has a null machine_id, so the id in the statuses has to come from
        // elsewhere. rfind with position 0 tests for the prefix.
        EXPECT_EQ(s.machine_id.rfind("krm_", 0), 0u) << "machine.json's id";
    }
    EXPECT_EQ(sent[0].source, "codex");
    // The expected number comes from the generator's own record and not from a constant. The check
    // against 0 keeps an empty scan from matching an empty record.
    const std::size_t codex_sessions = generated_codex_sessions();
    EXPECT_GT(codex_sessions, 0u);
    EXPECT_EQ(sent[0].last_scanned_session_count, codex_sessions) << "its rollouts and the threads of its state database";
    const std::string err = daemon.stderr_text();
    EXPECT_THAT(err, HasSubstr("serving local snapshot sync\n")) << err;
    // The daemon's lines about a step it gave up contain this word, as the tests below show, so
    // its absence covers every such step at once.
    EXPECT_THAT(err, Not(HasSubstr("skipped"))) << err;
    EXPECT_THAT(err, Not(HasSubstr(kDeviceSecret)));

    const fs::path support = daemon.support_dir();
    for (const char* source : {"codex", "claude_code", "pi"}) {
        EXPECT_TRUE(fs::is_regular_file(support / "snapshots" / (std::string(source) + "-scan-index.json"))) << source;
        EXPECT_TRUE(fs::is_regular_file(support / "detected_uses" / (std::string(source) + ".json"))) << source;
    }
    // The agent status answer set in the constructor has an icon address but no version, so the
    // version is stored as null.
    EXPECT_EQ(read_file(support / "machine_icon.json"), R"({"icon_url":"u","icon_version":null,"machine_id":"krm_m"})");
    auto state = load_backfill_state(support);
    // One entry for each of the three sources.
    EXPECT_EQ(state.completed_parser_versions.size(), 3u);

    // Started again on the same files: the same fixed calls, and nothing
    // new. Codex threads that only its state database knows are items of
    // every scan, so they go up again, unchanged.
    std::set<std::string> first_fingerprints = fingerprints();
    // The order matters. The fingerprints are taken before the record is cleared, and the daemon
    // is stopped first so that no late request of the old process lands in the cleared record.
    // With the old statuses still there, the next wait would return at once.
    daemon.stop();
    backend.clear_requests();
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    ASSERT_TRUE(wait_for_statuses(3)) << daemon.stderr_text();
    // Only codex, the first source, still has batches; claude_code and pi go straight from agent
    // status to status.
    EXPECT_EQ(folded(), (std::vector<std::string>{"token", "heartbeat", "projection", "token", "hint", "agent_status",
                                                  "batch*", "status", "token", "hint", "agent_status", "status",
                                                  "token", "hint", "agent_status", "status"}));
    // Each item of these batches must come from the state database and carry a fingerprint the
    // first start already sent. The order check above has shown that there is a batch to look at.
    for (const auto& batch : backend.requests("POST", kBatchPath)) {
        auto v = protocol::json::parse(batch.body);
        ASSERT_TRUE(v);
        for (const auto& item : v->find("snapshots")->as_array()) {
            EXPECT_EQ(item.find("provenance")->find("collector")->as_string(), "codex_state_sqlite");
            EXPECT_TRUE(first_fingerprints.count(item.find("snapshot_fingerprint")->as_string()));
        }
    }
    auto again = statuses();
    ASSERT_EQ(again.size(), 3u);
    // Codex is checked by scanned files, because its database threads do go up again and its
    // upload count need not be 0. The other two have nothing to upload.
    EXPECT_EQ(again[0].last_scanned_file_count, 0u);
    EXPECT_EQ(again[1].last_uploaded_count, 0u);
    EXPECT_EQ(again[2].last_uploaded_count, 0u);
}

TEST_F(ServeSync, SchemaRejectionOfTheSecondBatchWritesNoIndex) {
    generate_tree();
    // Replies are handed out in order: the first batch is accepted, the second refused, a later
    // one accepted again. The tree has to give codex at least two batches, or the refusal would
    // fall on the next source.
    backend.route("POST", kBatchPath, {FakeReply::json(batch_answer(100)), FakeReply::json("{}", 422),
                                       FakeReply::json(batch_answer(100))});
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    // All three statuses are still expected: a source that fails reports too, and the sources
    // after it get their turn.
    ASSERT_TRUE(wait_for_statuses(3)) << daemon.stderr_text();
    // Wait for the pass's last line.
    for (int i = 0; i < 3000 && daemon.stderr_text().find("local snapshot sync skipped: ") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Read only after the loop, since the last status reaches the backend before the closing line
    // is written. The loop's text has a colon right after "skipped", so the earlier "skipped for
    // codex:" line does not end the wait.
    const std::string err = daemon.stderr_text();
    // The three escaped bytes are a dash in UTF-8. The space after them also ends the last escape,
    // which would otherwise take in the "d" of "daemon".
    EXPECT_THAT(err, HasSubstr("krelo-service: snapshot batch REJECTED by backend (HTTP 422) for codex \xE2\x80\x94 daemon "
                       "SNAPSHOT_SCHEMA_VERSION=6 does not match what the backend accepts;"))
        << err;
    EXPECT_THAT(err, HasSubstr("local snapshot sync skipped for codex: sync failed\n")) << err;
    EXPECT_THAT(err, HasSubstr("local snapshot sync skipped: sync failed\n")) << err;
    EXPECT_EQ(statuses().at(0).last_error_code, "schema_rejected");
    // The first batch was accepted with 100, and that count is reported although the source failed
    // afterwards.
    EXPECT_EQ(statuses().at(0).last_uploaded_count, 100u);
    // An index left here would stand for sessions the backend refused. The next source, which had
    // no refusal, does get its index.
    EXPECT_FALSE(fs::exists(daemon.support_dir() / "snapshots" / "codex-scan-index.json"));
    EXPECT_TRUE(fs::exists(daemon.support_dir() / "snapshots" / "claude_code-scan-index.json"));
}

// No tree is generated here, so there is nothing to scan, yet every source still sends its status
// and the wait works as before.
TEST_F(ServeSync, HeartbeatRefusedRenewsTheSetupRunTokenOnceAndRetries) {
    // The backend's address is known only at run time, so it is joined into the JSON as text.
    write_file(daemon.support_dir() / "connection.json",
               R"({"setup_run_id":"run_1","setup_run_token_expires_at":"2026-04-01T00:00:00Z","api_base_url":")" +
                   backend.base_url() + "\"}");
    backend.route("POST", kRefreshPath,
                  FakeReply::json(R"({"setup_run_token":"new-token","expires_at":"2026-05-01T00:00:00Z"})"));
    // The first heartbeat is refused with 401 and the repeated one is accepted.
    backend.route("POST", kHeartbeatPath, {FakeReply::json("{}", 401), FakeReply::json("{}")});
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    ASSERT_TRUE(wait_for_statuses(3)) << daemon.stderr_text();
    auto seen = sequence();
    ASSERT_GE(seen.size(), 6u);
    // The refusal leads to a refresh, then a new relay token, then the heartbeat again, and only
    // then the projection. Later calls belong to the sources and are covered by the first test.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 6),
              (std::vector<std::string>{"token", "heartbeat", "refresh", "token", "heartbeat", "projection"}));
    EXPECT_THAT(backend.requests("POST", kRefreshPath).at(0).body, HasSubstr(R"("device_id":"dev_1")"));
    EXPECT_THAT(daemon.stderr_text(), Not(HasSubstr("local health projection upload skipped")));
    env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", daemon.support_dir().string());
    // The renewed token must have been stored, not just used. A missing secret reads as empty text
    // and fails as an ordinary mismatch.
    EXPECT_EQ(core::KeychainSecretStore(core::kSetupRunTokenAccount).load().value_or(""), "new-token");
}

// The constructor leaves the periodic sync on and every route answering, so it is "--once" alone
// that keeps the backend's record empty.
TEST_F(ServeSync, OnceServesWithoutStartingTheSync) {
    ASSERT_TRUE(daemon.start({"--once"})) << daemon.stderr_text();
    daemon.request(R"({"request_id":"r","protocol_version":15,"command":"status"})");
    EXPECT_EQ(daemon.wait_exit(60), 0);
    // Looked at after the daemon has exited, when no further request can arrive.
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_THAT(daemon.stderr_text(), Not(HasSubstr("snapshot sync")));
}

}  // namespace
}  // namespace krelo::service::uplink_test

namespace krelo::service::uplink_test {
namespace {

// "agent_status_refresh" uploads the fresh snapshots per registered source;
// a refused upload is one log line and the refresh still answers.
TEST_F(ServeSync, AgentStatusRefreshUploadsItsSnapshots) {
    // With the sync off, the request below is the only source of agent status uploads; the
    // start-up pass would add one for each source.
    daemon.env()["KRELO_DISABLE_PERIODIC_SYNC"] = "1";
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    const std::string request = R"({"request_id":"r","protocol_version":15,"client_kind":"cli","token":")" +
                                daemon.control_token() + R"(","command":"agent_status_refresh","source":"codex"})";
    auto answer = protocol::json::parse(daemon.request(request));
    ASSERT_TRUE(answer && answer->find("ok")->as_bool()) << daemon.stderr_text();
    auto uploads = backend.requests("POST", kAgentStatusPath);
    // Three sources are registered but the request names codex, so there is one upload.
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_THAT(uploads[0].body, HasSubstr(R"("source":"codex")"));

    // Routing the path again replaces the constructor's answer while the daemon keeps running. The
    // same request then meets a 503.
    backend.route("POST", kAgentStatusPath, FakeReply::json("{}", 503));
    answer = protocol::json::parse(daemon.request(request));
    ASSERT_TRUE(answer && answer->find("ok")->as_bool());
    EXPECT_THAT(daemon.stderr_text(), HasSubstr("manual agent status upload skipped: "));
}

}  // namespace
}  // namespace krelo::service::uplink_test
