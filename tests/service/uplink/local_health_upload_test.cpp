// The health heartbeat and projection upload with its one renewal and its
// record in the daemon state, and the agent status upload per source.
#include "krelo-service/uplink/local_health_upload.h"

#include <gtest/gtest.h>

#include "krelo-service/uplink/sync_support.h"
#include "protocol/json/reader.h"
#include "service/uplink/uplink_fixture.h"

namespace krelo::service::uplink_test {
namespace {

using LocalHealthUpload = UplinkTest;

// Cuts the source out of the raw body by text search. The marker is 10 characters long, so in
// {"source":"codex"} it is found at 1, the value starts at 11, the closing quote is at 16, and 16
// - 1 - 10 leaves the 5 letters of codex. A body without the marker gives an empty string.
std::string relay_source(const LoggedRequest& r) {
    auto at = r.body.find(R"("source":")");
    return at == std::string::npos ? "" : r.body.substr(at + 10, r.body.find('"', at + 10) - at - 10);
}

TEST_F(LocalHealthUpload, UsesTheFirstRegisteredSourcesTokenAndRecordsSuccess) {
    // The list puts pi first, yet the token is asked for codex, so "first" does not mean first in
    // the order given here.
    store_device({"pi", "codex"});
    ASSERT_TRUE(upload_local_health_projection_now(*daemon));
    // One token serves both uploads, and the heartbeat goes before the projection.
    EXPECT_EQ(sequence(), (std::vector<std::string>{"token", "heartbeat", "projection"}));
    auto tokens = backend.requests("POST", kRelayTokenPath);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(relay_source(tokens[0]), "codex");
    for (const char* path : {kHeartbeatPath, kProjectionPath}) {
        auto seen = backend.requests("POST", path);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(*seen[0].header("Authorization"), "Bearer relay-token-1");
    }
    // The projection is the daemon's own, refreshed for this upload.
    auto projection = protocol::json::parse(backend.requests("POST", kProjectionPath)[0].body);
    ASSERT_TRUE(projection);
    // The two uploads make up one attempt and leave one record between them.
    EXPECT_EQ(upload_records(), (std::vector<std::string>{"ok"}));
}

// These checks come before the token request, so a failure here reaches neither the backend nor
// the record. A failure from the token on is recorded, as the machine mismatch test shows.
TEST_F(LocalHealthUpload, FailuresBeforeTheAttemptRecordNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> sources;
        bool device;
        std::optional<std::string> machine_id;
        std::string error;
    };
    const std::vector<Case> cases{
        {"no device", {}, false, kMachineId, "relay device binding is missing"},
        {"no enabled sources", {"cursor"}, true, kMachineId, "registered device has no enabled sources"},
        {"no machine id", {"codex"}, true, std::nullopt, "machine identity is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the device left by the case before, without which "no device" would depend on its
        // place in the table. Requests need no clearing, since no case may send one.
        fs::remove(support() / "device.json");
        if (c.device) store_device(c.sources, c.machine_id);
        auto uploaded = upload_local_health_projection_now(*daemon);
        ASSERT_FALSE(uploaded);
        EXPECT_EQ(uploaded.error().message(), c.error);
        EXPECT_TRUE(upload_records().empty());
        EXPECT_TRUE(backend.requests().empty());
    }
}

TEST_F(LocalHealthUpload, AuthorizationRejectionRenewsOnceAndRetries) {
    store_device({"codex"});
    // The renewal needs this stored connection. Without it a rejection ends the attempt with no
    // refresh request, as the first case of the outcomes test shows.
    store_connection();
    backend.route("POST", kRelayTokenPath,
                  {FakeReply::json("{}", 401), FakeReply::json(R"({"token":"relay-token-2"})")});
    ASSERT_TRUE(upload_local_health_projection_now(*daemon));
    // The rejection came at the token step, so only that step is repeated and the heartbeat goes
    // out once, with the new token. The 401 on the way leaves no record; just the final outcome
    // does.
    EXPECT_EQ(sequence(), (std::vector<std::string>{"token", "refresh", "token", "heartbeat", "projection"}));
    EXPECT_EQ(*backend.requests("POST", kHeartbeatPath)[0].header("Authorization"), "Bearer relay-token-2");
    EXPECT_EQ(upload_records(), (std::vector<std::string>{"ok"}));
}

// Each case scripts the replies and checks the requests made, the record left and the start of the
// outermost error. A 401 or 403 leads to a renewal where one is possible, while a 422 or 500 does
// not, even with a connection stored.
TEST_F(LocalHealthUpload, OutcomesAreRecordedByKind) {
    struct Case {
        const char* name;
        bool connection;
        std::vector<FakeReply> heartbeat;
        std::vector<FakeReply> projection;
        std::vector<std::string> sequence;
        std::string record;
        std::string outermost;
    };
    // In the third case a single 403 reply answers both heartbeats: the first sets off the
    // renewal, and the second ends the attempt because there is no second renewal.
    const std::vector<Case> cases{
        {"heartbeat 401, renewal impossible", false, {FakeReply::json("{}", 401)}, {FakeReply::json("{}")},
         {"token", "heartbeat"}, "auth_rejected",
         "refresh setup-run credentials after relay auth rejection failed: "},
        {"projection 422: no renewal", true, {FakeReply::json("{}")}, {FakeReply::json("{}", 422)},
         {"token", "heartbeat", "projection"}, "contract_rejected", "backend rejected local health projection: HTTP 422"},
        {"refused again after the renewal", true, {FakeReply::json("{}", 403)}, {FakeReply::json("{}")},
         {"token", "heartbeat", "refresh", "token", "heartbeat"}, "auth_rejected",
         "backend rejected local health authorization: HTTP 403"},
        {"projection 500", true, {FakeReply::json("{}")}, {FakeReply::json("{}", 500)},
         {"token", "heartbeat", "projection"}, "backend_unreachable", "upload local health projection failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_device({"codex"});
        // The file may be left from the case before, and it would make the renewal possible where
        // a case needs it not to be.
        fs::remove(support() / "connection.json");
        if (c.connection) store_connection();
        backend.route("POST", kHeartbeatPath, c.heartbeat);
        backend.route("POST", kProjectionPath, c.projection);
        backend.clear_requests();
        // A fresh daemon starts without the records of earlier cases, so the single record
        // expected below is this case's own. It takes over the old daemon's machine, which keeps
        // the identity matching the registered device.
        daemon.emplace(daemon->machine_for_trusted_client().value(), "control-token", "2026-01-01T00:00:00Z");
        auto uploaded = upload_local_health_projection_now(*daemon);
        ASSERT_FALSE(uploaded);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test. The first case needs one, as its text ends in a colon with the cause to
        // follow.
        EXPECT_EQ(uploaded.error().chain().front().rfind(c.outermost, 0), 0u) << uploaded.error().message();
        EXPECT_EQ(sequence(), c.sequence);
        EXPECT_EQ(upload_records(), (std::vector<std::string>{c.record}));
    }
}

// The identities are compared after the token arrives and before the heartbeat, so the token is
// the only request. The attempt has begun by then and is recorded, under backend_unreachable
// because the error is neither an authorization nor a contract rejection. The safe text leaves out
// the detail of the message.
TEST_F(LocalHealthUpload, MachineMismatchFailsAfterTheToken) {
    store_device({"codex"}, "krm_another_machine_00000000000000");
    auto uploaded = upload_local_health_projection_now(*daemon);
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(uploaded.error().message(), "local health machine identity does not match registered device");
    EXPECT_EQ(safe_error(uploaded.error()), "machine identity is unavailable");
    EXPECT_EQ(sequence(), (std::vector<std::string>{"token"}));
    EXPECT_EQ(upload_records(), (std::vector<std::string>{"backend_unreachable"}));
}

TEST(LocalHealthUploadFailureKind, ByKindEvenUnderContext) {
    using F = LocalHealthUploadFailure;
    // The kind is carried as a typed value inside the error, so wrapping it in further context
    // does not hide it.
    EXPECT_EQ(classify_local_health_upload_failure(
                  protocol::Error(LocalHealthProjectionRejected{400}, "x").context("outer")),
              F::ContractRejected);
    EXPECT_EQ(classify_local_health_upload_failure(protocol::Error(RelayTokenAuthorizationRejected{401}, "x")),
              F::AuthRejected);
    EXPECT_EQ(classify_local_health_upload_failure(
                  protocol::Error(LocalHealthAuthorizationRejected{403}, "x").context("a").context("b")),
              F::AuthRejected);
    // The text alone never decides.
    EXPECT_EQ(classify_local_health_upload_failure(protocol::Error("backend rejected local health projection: HTTP 422")),
              F::BackendUnreachable);
    // A typed rejection with the same 422 still counts as unreachable, because its type is that of
    // another upload. The status number does not decide either.
    EXPECT_EQ(classify_local_health_upload_failure(protocol::Error(BatchRejected{422}, "x")), F::BackendUnreachable);
}

// The tests pass labels such as "first" as the capture time, to tell snapshots apart once they
// have been sent.
protocol::AgentStatusSnapshot snapshot(protocol::SourceKind source, std::string captured_at) {
    protocol::AgentStatusSnapshot s;
    s.source = source;
    s.captured_at = std::move(captured_at);
    s.expires_at = "2026-01-01T00:15:00Z";
    return s;
}

TEST_F(LocalHealthUpload, AgentStatusGoesUpPerRegisteredSourceWithSnapshots) {
    using protocol::SourceKind;
    store_device({"codex", "claude_code"});
    // Codex is registered but has no snapshot, so no token is asked for it. Pi has a snapshot but
    // is not registered, so it is left out. The two for claude_code share one request and keep
    // their order.
    auto total = upload_agent_status_snapshots({snapshot(SourceKind::ClaudeCode, "first"),
                                                snapshot(SourceKind::Pi, "not registered"),
                                                snapshot(SourceKind::ClaudeCode, "second")});
    ASSERT_TRUE(total) << total.error().message();
    // Two snapshots went up, so the total is not a count of those sent.
    EXPECT_EQ(*total, 1u);
    EXPECT_EQ(sequence(), (std::vector<std::string>{"token", "agent_status"}));
    EXPECT_EQ(relay_source(backend.requests("POST", kRelayTokenPath)[0]), "claude_code");
    auto sent = protocol::from_json<AgentStatusSnapshotUploadRequest>(backend.requests("POST", kAgentStatusPath)[0].body);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->machine_id, kMachineId);
    ASSERT_EQ(sent->snapshots.size(), 2u);
    EXPECT_EQ(sent->snapshots[0].captured_at, "first");
    EXPECT_EQ(sent->snapshots[1].captured_at, "second");

    fs::remove(support() / "device.json");
    // A device without sources is no error here: the result is zero and nothing is sent. The
    // health upload fails when no source is enabled.
    store_device({});
    backend.clear_requests();
    auto none = upload_agent_status_snapshots({snapshot(SourceKind::Codex, "x")});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(LocalHealthUpload, AgentStatusCountsFailedSourcesAndKeepsGoing) {
    using protocol::SourceKind;
    store_device({"codex", "claude_code", "pi"});
    // Codex gets the 500 and stops before its upload. Claude_code gets the token and is accepted.
    // Pi is the third to ask, is served by the last reply again, and then has its upload refused
    // with a 500. That makes the 2 failed sources in the message.
    backend.route("POST", kRelayTokenPath, {FakeReply::json("{}", 500), FakeReply::json(R"({"token":"t"})")});
    backend.route("POST", kAgentStatusPath,
                  {FakeReply::json(R"({"accepted":1,"machine_id":"krm_m","sources":["claude_code"],"machine_icon_url":"u"})"),
                   FakeReply::json("{}", 500)});
    auto total = upload_agent_status_snapshots(
        {snapshot(SourceKind::Codex, "a"), snapshot(SourceKind::ClaudeCode, "b"), snapshot(SourceKind::Pi, "c")});
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error().message(), "agent status upload failed for 2 source(s)");
    EXPECT_EQ(safe_error(total.error()), "agent status upload failed");
    EXPECT_EQ(sequence(), (std::vector<std::string>{"token", "token", "agent_status", "token", "agent_status"}));
    // The icon from claude_code's accepted upload is stored although the call as a whole reports
    // failure. Its reply had no version, which is written as null.
    EXPECT_EQ(read_file(support() / "machine_icon.json"), R"({"icon_url":"u","icon_version":null,"machine_id":"krm_m"})");
}

}  // namespace
}  // namespace krelo::service::uplink_test
