// The uplink client against the fake backend: URLs, headers and bodies as
// sent, the status mapping into rejection kinds and fixed texts, strict
// reading of the answers, and no redirect followed.
#include "krelo-service/uplink/snapshot_api.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "krelo-service/uplink/sync_support.h"
#include <algorithm>
#include "service/uplink/uplink_fixture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::service::uplink_test {
namespace {

// The spaces around the machine id are deliberate: the relay token test expects "m-1" in the body,
// which shows that the client trims it. The default device id needs no escaping in a path.
core::LocalDeviceBinding binding(std::string device_id = "dev_1") {
    core::LocalDeviceBinding b;
    b.device_id = std::move(device_id);
    b.machine_id = " m-1 ";
    b.sources = {"codex"};
    return b;
}

// Messages end in detail from the transport or the JSON reader that the tests do not pin, so most
// checks compare only the beginning. Searching from position 0 looks nowhere else in the text.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(SnapshotApiClient, RelayTokenRequestAsSent) {
    FakeBackend backend;
    // The slash in the device id must arrive as %2F; left as it is, it would split the id into two
    // path segments and miss this route. The extra members of the answer must be ignored.
    backend.route("POST", "/prefix/api/v1/telemetry/devices/dev%2F1/relay-token",
                  FakeReply::json(R"({"expires_at":"later","token":"tok-1","other":[1]})"));
    // The base address has a path of its own and two trailing slashes. The path is kept and both
    // slashes are dropped before the API path is added.
    SnapshotApiClient client(backend.base_url() + "/prefix//");
    auto token = client.issue_relay_token(binding("dev/1"), "s3cret", protocol::SourceKind::ClaudeCode);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(token->token, "tok-1");
    auto seen = backend.requests();
    ASSERT_EQ(seen.size(), 1u);
    std::vector<std::string> ours;  // besides what the HTTP client adds itself
    // The remaining names are compared as a list, so their order counts as well, and any header
    // the client starts to send fails the check.
    for (const auto& name : seen[0].header_names())
        if (name != "host" && name != "accept-encoding" && name != "content-length") ours.push_back(name);
    EXPECT_EQ(ours, (std::vector<std::string>{"accept", "x-krelo-device-secret", "content-type"}));
    EXPECT_EQ(*seen[0].header("Accept"), "application/json");
    EXPECT_EQ(*seen[0].header("X-Krelo-Device-Secret"), "s3cret");
    EXPECT_EQ(*seen[0].header("Content-Type"), "application/json");
    // This is the call that obtains the bearer token, so it identifies itself by the device secret
    // and has no token to send.
    EXPECT_EQ(seen[0].header("Authorization"), nullptr);
    // Compared as a whole, which pins the order of the keys, the trimmed machine id and the
    // spelling of the source. The client version is a literal here and has to change along with
    // the one the client sends.
    EXPECT_EQ(seen[0].body,
              R"({"client_name":"krelo-service","client_version":"0.1.42","machine_id":"m-1","platform":"macos","source":"claude_code"})");
}

// Failures fall into three groups: 401 and 403 carry a typed rejection, other bad statuses and
// broken transfers begin with "issue", and a complete answer that cannot be used begins with
// "parse".
TEST(SnapshotApiClient, RelayTokenFailures) {
    struct Case {
        const char* name;
        FakeReply reply;
        // The status inside the typed rejection, or nothing when the error must not have that
        // type.
        std::optional<std::uint16_t> rejected;
        std::string message_prefix;
    };
    // The 403 row has a usable token in its body, so the status must decide before the body is
    // read. The 12 MiB row fails as "issue" and not as "parse", so it never gets as far as the
    // JSON reader.
    const std::vector<Case> cases{
        {"401", FakeReply::json("{}", 401), 401, "backend rejected relay token authorization: HTTP 401"},
        {"403", FakeReply::json(R"({"token":"t"})", 403), 403, "backend rejected relay token authorization: HTTP 403"},
        {"404", FakeReply::json("{}", 404), std::nullopt, "issue relay token failed: "},
        {"500", FakeReply::json("{}", 500), std::nullopt, "issue relay token failed: "},
        {"empty object", FakeReply::json("{}"), std::nullopt,
         "parse relay token response failed: missing field `token`"},
        {"token not text", FakeReply::json(R"({"token":5})"), std::nullopt, "parse relay token response failed: "},
        {"not JSON", FakeReply::text("<html>", 200), std::nullopt, "parse relay token response failed: "},
        {"array", FakeReply::json("[]"), std::nullopt, "parse relay token response failed: "},
        {"token twice", FakeReply::json(R"({"token":"a","token":"b"})"), std::nullopt,
         "parse relay token response failed: duplicate field `token`"},
        {"12 MiB answer", FakeReply::sized(12 * 1024 * 1024, 200), std::nullopt, "issue relay token failed: "},
        {"dropped", FakeReply::dropped(), std::nullopt, "issue relay token failed: "},
        {"cut mid-body", [] {
             // The lambda is called on the spot, because the reply needs a field changed after it
             // is made. The backend drops the connection partway through the body, and the cut
             // text must count as a failed transfer, not as bad JSON.
             auto r = FakeReply::json(R"({"token":"abcdefghijklmnopqrstuvwxyz"})");
             r.drop = FakeReply::Drop::MidBody;
             return r;
         }(),
         std::nullopt, "issue relay token failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new backend and client for each row, so no reply or connection carries over to the
        // next.
        FakeBackend backend;
        backend.route("POST", "/api/v1/telemetry/devices/dev_1/relay-token", c.reply);
        SnapshotApiClient client(backend.base_url());
        auto token = client.issue_relay_token(binding(), "s3cret", protocol::SourceKind::Codex);
        ASSERT_FALSE(token);
        // Comparing the optionals checks both things at once: a rejection with the right status,
        // or no rejection where none is expected.
        EXPECT_EQ(rejection_status<RelayTokenAuthorizationRejected>(token.error()), c.rejected);
        EXPECT_TRUE(starts_with(token.error().message(), c.message_prefix)) << token.error().message();
        // The secret went out in a header of this very request and must not come back in the error
        // text.
        EXPECT_THAT(token.error().message(), Not(HasSubstr("s3cret")));
    }
}

TEST(SnapshotApiClient, GzipAnswersAreDecoded) {
    FakeBackend backend;
    auto reply = FakeReply::json(R"({"token":"zipped"})");
    // The backend sends the body compressed. The compressed bytes are not JSON, so getting the
    // token back shows that they were unpacked before parsing.
    reply.gzip = true;
    backend.route("POST", "/api/v1/telemetry/devices/dev_1/relay-token", reply);
    SnapshotApiClient client(backend.base_url());
    auto token = client.issue_relay_token(binding(), "s", protocol::SourceKind::Codex);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(token->token, "zipped");
}

TEST(SnapshotApiClient, RefusedConnectionKeepsTheTransportKind) {
    // Nothing listens on this port, so the connection is refused at once and no timeout is
    // involved.
    SnapshotApiClient client("http://127.0.0.1:" + std::to_string(krelo::testing::closed_loopback_port()));
    auto token = client.issue_relay_token(binding(), "s", protocol::SourceKind::Codex);
    ASSERT_FALSE(token);
    // The error is wrapped in the "issue relay token failed" context, and the transport's kind
    // must still be found beneath it.
    EXPECT_TRUE(token.error().is(core::HttpErrorKind::Refused)) << token.error().message();
    // The front of the chain is the outermost context, without the cause that message() adds after
    // the colon.
    EXPECT_EQ(token.error().chain().front(), "issue relay token failed");
    // safe_error turns the same error into a fixed text that leaves out the transport's detail.
    EXPECT_EQ(safe_error(token.error()), "relay token request failed");
}

TEST(SnapshotApiClient, RedirectIsNeverFollowed) {
    FakeBackend elsewhere;
    // The target would give a good answer, so a client that followed the redirect would succeed
    // and fail this test.
    elsewhere.route("POST", "/api/v1/agent-session-snapshots/status",
                    FakeReply::json(R"({"source":"codex","machine_id":"m","accepted":true,"disabled":false})"));
    FakeBackend backend;
    // A 307 asks the client to repeat the same method and body at the new address, so following it
    // would hand the status report to another server.
    auto redirect = FakeReply::redirect(elsewhere.url("/api/v1/agent-session-snapshots/status"), 307);
    // The redirect's own body would parse as a good status answer. The call must fail all the
    // same, which shows that the body of a 307 is not taken for the answer.
    redirect.body = R"({"source":"codex","machine_id":"m","accepted":true,"disabled":false})";
    backend.route("POST", "/api/v1/agent-session-snapshots/status", redirect);
    SnapshotApiClient client(backend.base_url());
    auto answer = client.report_status("tok", SnapshotStatusRequest{});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(starts_with(answer.error().message(), "parse snapshot status response failed: "))
        << answer.error().message();
    EXPECT_TRUE(elsewhere.requests().empty());
}

// Every bearer call: its path, its method, its status mapping and its texts.
struct Call {
    const char* name;
    const char* method;
    const char* path;
    // How the message begins when the transfer fails or the status has no kind of its own.
    const char* generic;
    // How the message begins when an answer arrived but could not be read.
    const char* parse;
    // Null for the hint call alone, whose good answer comes from hint_json(); whoever uses the
    // table has to make that substitution.
    const char* good_answer;
    // Makes the call and keeps only success or the error, so that calls with different result
    // types fit into one table.
    std::function<protocol::Status(SnapshotApiClient&)> run;
};

std::vector<Call> bearer_calls() {
    // The lambda below captures this batch by value, because the table outlives this function.
    // Each lambda names its return type, since "return {}" gives the compiler nothing to deduce
    // one from.
    SnapshotBatchRequest batch;
    batch.source = "codex";
    batch.machine_id = "m";
    batch.collector_version = "0.1.0";
    return {
        {"batch", "POST", "/api/v1/agent-session-snapshots/batches", "upload snapshot batch failed: ",
         "parse snapshot batch response failed: ", R"({"accepted":0,"sessions_reconciled":0,"session_ids":[],"disabled":false})",
         [batch](SnapshotApiClient& c) -> protocol::Status {
             KRELO_TRY_VOID(c.upload_batch("tok", batch));
             return {};
         }},
        {"status", "POST", "/api/v1/agent-session-snapshots/status", "report snapshot status failed: ",
         "parse snapshot status response failed: ", R"({"source":"codex","machine_id":"m","accepted":true,"disabled":false})",
         [](SnapshotApiClient& c) -> protocol::Status {
             KRELO_TRY_VOID(c.report_status("tok", SnapshotStatusRequest{}));
             return {};
         }},
        {"hint", "GET", "/api/v1/agent-session-snapshots/activity-hints", "get activity hint failed: ",
         "parse activity hint failed: ", nullptr,
         [](SnapshotApiClient& c) -> protocol::Status {
             KRELO_TRY_VOID(c.get_activity_hint("tok"));
             return {};
         }},
        {"agent status", "POST", "/api/v1/agent-status/snapshots", "upload agent status failed: ",
         "parse agent status response failed: ", R"({"accepted":1,"machine_id":"m","sources":[]})",
         [](SnapshotApiClient& c) -> protocol::Status {
             // The list of snapshots is empty, which is enough for checks of the path, the headers
             // and the errors.
             KRELO_TRY_VOID(c.upload_agent_status("tok", AgentStatusSnapshotUploadRequest{"m", {}}));
             return {};
         }},
        {"heartbeat", "POST", "/api/v1/apps/health/heartbeat", "upload local health heartbeat failed: ",
         "parse local health heartbeat response failed: ", "null",
         [](SnapshotApiClient& c) -> protocol::Status {
             // The health answers only have to be JSON of some sort: null serves here and 42 for
             // the projection. An empty body or a lone brace is still an error, as a later test
             // shows.
             KRELO_TRY_VOID(c.upload_local_health_heartbeat("tok", protocol::MachineRuntimeHeartbeatV1{}));
             return {};
         }},
        {"projection", "POST", "/api/v1/apps/health/projection", "upload local health projection failed: ",
         "parse local health projection response failed: ", "42",
         [](SnapshotApiClient& c) -> protocol::Status {
             KRELO_TRY_VOID(c.upload_local_health_projection("tok", protocol::LocalMachineHealthV1{}));
             return {};
         }},
    };
}

// The kind a status gives for a call, as "Kind status", or "" for none.
std::string kind_of(const protocol::Error& e) {
    // Asks for one type after another, and the first match gives the name. Heartbeat and
    // projection share the two LocalHealth kinds, so a 422 on either reads
    // "LocalHealthProjectionRejected 422". The relay token's own kind is not asked for, since only
    // bearer calls come through here.
    if (auto s = rejection_status<BatchRejected>(e)) return "BatchRejected " + std::to_string(*s);
    if (auto s = rejection_status<BatchAuthorizationRejected>(e)) return "BatchAuthorizationRejected " + std::to_string(*s);
    if (auto s = rejection_status<LocalHealthProjectionRejected>(e))
        return "LocalHealthProjectionRejected " + std::to_string(*s);
    if (auto s = rejection_status<LocalHealthAuthorizationRejected>(e))
        return "LocalHealthAuthorizationRejected " + std::to_string(*s);
    return "";
}

TEST(SnapshotApiClient, BearerCallsSendTheirHeadersAndNothingElse) {
    for (const auto& call : bearer_calls()) {
        SCOPED_TRACE(call.name);
        FakeBackend backend;
        if (call.good_answer) backend.route(call.method, call.path, FakeReply::json(call.good_answer));
        else backend.route(call.method, call.path, FakeReply::json(hint_json()));
        // With a slash at the end of the base address, the path check below also shows that no
        // double slash is sent.
        SnapshotApiClient client(backend.base_url() + "/");
        auto ran = call.run(client);
        ASSERT_TRUE(ran) << ran.error().message();
        auto seen = backend.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, call.method);
        EXPECT_EQ(seen[0].path, call.path);
        EXPECT_EQ(seen[0].query, "");
        EXPECT_EQ(*seen[0].header("Authorization"), "Bearer tok");
        EXPECT_EQ(*seen[0].header("Accept"), "application/json");
        const bool has_body = std::string(call.method) == "POST";
        // The GET has no body and must not claim a content type; every POST must.
        EXPECT_EQ(seen[0].header("Content-Type") != nullptr, has_body);
        if (has_body) {
            // Looks for a space or line break anywhere in the body. This works because none of the
            // sample values contains one, so a hit can only be formatting.
            EXPECT_EQ(seen[0].body.find_first_of(" \n"), std::string::npos) << "compact body";
        } else {
            EXPECT_EQ(seen[0].body, "");
        }
    }
}

// Every call of a pass through one client, the relay token request too,
// each with its good answer.
std::vector<Call> every_call() {
    std::vector<Call> calls = bearer_calls();
    // Kept out of bearer_calls() because it authorizes with the device secret, and the header test
    // expects "Bearer tok" on every entry there.
    calls.push_back({"relay token", "POST", kRelayTokenPath, "issue relay token failed: ",
                     "parse relay token response failed: ", R"({"token":"t"})",
                     [](SnapshotApiClient& c) -> protocol::Status {
                         KRELO_TRY_VOID(c.issue_relay_token(binding(), "s3cret", protocol::SourceKind::Codex));
                         return {};
                     }});
    return calls;
}

// Runs every call at once, each on a client of its own, against `backend`
// where each call's answer is `shape` applied to its good answer.
std::vector<protocol::Status> run_every_call_at_once(FakeBackend& backend,
                                                     const std::function<FakeReply(FakeReply)>& shape,
                                                     const SnapshotApiTimeouts& timeouts) {
    // The calls run side by side to save time: in the stalled test, six calls of 15 s and a batch
    // of 30 s would take 120 s in turn and take about 30 s together. All routes are set before the
    // first thread starts.
    const auto calls = every_call();
    for (const auto& call : calls)
        backend.route(call.method, call.path, shape(FakeReply::json(call.good_answer ? call.good_answer : hint_json())));
    // Sized in advance and never grown, so each thread can write its own element without a lock.
    std::vector<protocol::Status> results(calls.size());
    std::vector<std::thread> threads;
    // The index is captured by value, as the loop changes it while the threads run. The rest is
    // captured by reference, which holds because every thread is joined before the function
    // returns.
    for (std::size_t i = 0; i < calls.size(); ++i)
        threads.emplace_back([&, i] {
            SnapshotApiClient client(backend.base_url(), timeouts);
            results[i] = calls[i].run(client);
        });
    for (auto& t : threads) t.join();
    return results;
}

// With the production bounds: a backend that takes 30 s before its answer
// is waited for only by a snapshot batch (120 s), every other call gives up
// at its 15 s.
TEST(SnapshotApiClient, OnlyBatchesWaitPastTheStandardReadBound) {
    // 30 s lies between the two read bounds, 15 s and 120 s, so the same delay must end six calls
    // and let the batch through. The empty braces passed as the last argument stand for the
    // default bounds.
    FakeBackend backend;
    const auto calls = every_call();
    auto results = run_every_call_at_once(
        backend, [](FakeReply r) { return FakeReply::stalled(std::chrono::seconds(30), std::move(r)); }, {});
    // The helper builds its own list with every_call(), in the same order, so an index means the
    // same call in both vectors.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].name);
        if (std::string(calls[i].name) == "batch") {
            EXPECT_TRUE(results[i]) << results[i].error().message();
            continue;
        }
        ASSERT_FALSE(results[i]);
        EXPECT_TRUE(starts_with(results[i].error().message(), calls[i].generic)) << results[i].error().message();
        // A refused or dropped connection would begin with the same text, so the kind is what
        // shows that a bound ended the call.
        EXPECT_EQ(results[i].error().kind<core::HttpErrorKind>(), core::HttpErrorKind::TimedOut);
    }
}

// An answer that keeps trickling never meets a read bound; the bound on the
// whole exchange ends every call, so that a pass cannot hang on one.
TEST(SnapshotApiClient, EveryCallHasABoundOnTheWholeExchange) {
    using namespace std::chrono_literals;
    FakeBackend backend;
    // Only the total bounds are shortened. The read bound keeps its default of 15 s, which a byte
    // every 100 ms never reaches. Batches use the upload bounds and the other calls the standard
    // ones, so both are set.
    SnapshotApiTimeouts bounds;
    bounds.standard.total = 1s;
    bounds.upload.total = 1s;
    const auto calls = every_call();
    auto results = run_every_call_at_once(
        backend,
        [](FakeReply r) {
            // 64 spaces at 100 ms each make 6.4 s, well past the bound of 1 s. JSON allows spaces
            // after the value, so without the bound the call would succeed, and no parse error can
            // pass for the expected failure.
            r.body += std::string(64, ' ');  // at least 6 s of body at 100 ms a byte
            r.trickle = 100ms;
            return r;
        },
        bounds);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].name);
        ASSERT_FALSE(results[i]);
        EXPECT_TRUE(starts_with(results[i].error().message(), calls[i].generic)) << results[i].error().message();
        EXPECT_EQ(results[i].error().kind<core::HttpErrorKind>(), core::HttpErrorKind::TimedOut);
    }
}

// The bounds a client has when the pass builds it without naming any, as
// shipped: the tests above show each bound ending its calls with short
// injected values, this one that the shipped values are there, whole-call
// bounds included, without waiting minutes for them.
TEST(SnapshotApiClient, ShipsItsBounds) {
    using std::chrono::milliseconds;
    using std::chrono::minutes;
    using std::chrono::seconds;
    // No call is made, so nothing has to listen at this address; the test only reads the bounds
    // the constructor filled in.
    const SnapshotApiClient client("http://127.0.0.1:9");
    struct Case {
        const char* calls;
        // Refers into the client above, which therefore has to outlive the table.
        const core::HttpTimeouts& bounds;
        milliseconds connect, read, write, whole;
    };
    const Case cases[] = {
        {"every call but batches", client.timeouts().standard, seconds(5), seconds(15), seconds(10), minutes(2)},
        {"snapshot batches", client.timeouts().upload, seconds(5), seconds(120), seconds(10), minutes(10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.calls);
        EXPECT_EQ(c.bounds.connect, c.connect);
        EXPECT_EQ(c.bounds.read, c.read);
        EXPECT_EQ(c.bounds.write, c.write);
        // The total is checked apart from the read bound because an answer that trickles is
        // stopped only by the total.
        EXPECT_EQ(c.bounds.total, c.whole);
    }
}

// Batches, heartbeat and projection tell a refused content (400, 422) from a refused authorization
// (401, 403), and 500 or 503 gets no kind. Hint, status and agent status get no kind even for 401,
// 422 and 403, so callers see only the generic error there.
TEST(SnapshotApiClient, StatusMappingPerCall) {
    struct Expect {
        const char* call;
        int status;
        std::string kind;  // "" for the generic error
        std::string text;  // the whole message when a kind, else empty
    };
    const std::vector<Expect> expected{
        {"batch", 400, "BatchRejected 400",
         "backend rejected snapshot batch: HTTP 400 (likely daemon/backend schema mismatch)"},
        {"batch", 422, "BatchRejected 422",
         "backend rejected snapshot batch: HTTP 422 (likely daemon/backend schema mismatch)"},
        {"batch", 401, "BatchAuthorizationRejected 401", "backend rejected snapshot batch authorization: HTTP 401"},
        {"batch", 403, "BatchAuthorizationRejected 403", "backend rejected snapshot batch authorization: HTTP 403"},
        {"batch", 500, "", ""},
        {"heartbeat", 422, "LocalHealthProjectionRejected 422", "backend rejected local health projection: HTTP 422"},
        {"heartbeat", 401, "LocalHealthAuthorizationRejected 401",
         "backend rejected local health authorization: HTTP 401"},
        {"projection", 400, "LocalHealthProjectionRejected 400", "backend rejected local health projection: HTTP 400"},
        {"projection", 403, "LocalHealthAuthorizationRejected 403",
         "backend rejected local health authorization: HTTP 403"},
        {"projection", 503, "", ""},
        {"hint", 401, "", ""},
        {"status", 422, "", ""},
        {"agent status", 403, "", ""},
    };
    auto calls = bearer_calls();
    for (const auto& e : expected) {
        SCOPED_TRACE(std::string(e.call) + " " + std::to_string(e.status));
        // Finds the call by its name; both sides are compared as text, not as pointers. The result
        // is used without a check against the end, so each name in the table must be one from
        // bearer_calls().
        const Call& call = *std::find_if(calls.begin(), calls.end(), [&](const Call& c) { return c.name == std::string(e.call); });
        FakeBackend backend;
        // The body is the call's good answer where there is one, so only the status can make the
        // call fail.
        backend.route(call.method, call.path, FakeReply::json(call.good_answer ? call.good_answer : "{}", e.status));
        SnapshotApiClient client(backend.base_url());
        auto ran = call.run(client);
        ASSERT_FALSE(ran);
        EXPECT_EQ(kind_of(ran.error()), e.kind);
        // A message with a kind is fixed and compared in full. A generic one goes on with detail
        // after its prefix, so only the prefix is compared.
        if (e.kind.empty()) {
            EXPECT_TRUE(starts_with(ran.error().message(), call.generic)) << ran.error().message();
        } else {
            EXPECT_EQ(ran.error().message(), e.text);
        }
    }
}

// Every answer here has a success status, so each failure must come from reading the body and
// begin with the call's "parse" text.
TEST(SnapshotApiClient, UnusableAnswersAreParseErrorsNamingTheRecord) {
    struct Case {
        const char* call;
        const char* body;
        // Null where only the failure matters and the reader's wording is left open.
        const char* names;  // part of the reader's words, or null
    };
    // The batch rows try a negative and a fractional count, a repeated key, an array in place of
    // the object, and a byte that is not valid UTF-8. That last row is an ordinary literal because
    // a raw string would not turn the escape into a byte. An answer of the wrong type at the top
    // level must name the record that was expected.
    const std::vector<Case> cases{
        {"batch", R"({"accepted":-1,"sessions_reconciled":0,"session_ids":[],"disabled":false})", nullptr},
        {"batch", R"({"accepted":1.5,"sessions_reconciled":0,"session_ids":[],"disabled":false})", nullptr},
        {"batch", R"({"accepted":1,"accepted":1,"sessions_reconciled":0,"session_ids":[],"disabled":false})",
         "duplicate field `accepted`"},
        {"batch", R"([1])", "struct SnapshotBatchResponse"},
        {"batch", "{\"accepted\":1,\"sessions_reconciled\":0,\"session_ids\":[\"\xff\"],\"disabled\":false}", nullptr},
        {"status", R"({"source":"codex","machine_id":"m","accepted":"yes","disabled":false})", nullptr},
        {"status", R"("text")", "struct SnapshotStatusResponse"},
        {"hint", R"({"source":"codex"})", "missing field"},
        {"hint", R"(7)", "struct ActivityHintResponse"},
        {"agent status", R"({"accepted":1,"machine_id":"m","sources":[],"machine_icon_version":1.5})", nullptr},
        {"agent status", R"(null)", "struct AgentStatusSnapshotUploadResponse"},
        {"heartbeat", "", nullptr},
        {"projection", "{", nullptr},
    };
    auto calls = bearer_calls();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + c.body);
        const Call& call = *std::find_if(calls.begin(), calls.end(), [&](const Call& x) { return x.name == std::string(c.call); });
        FakeBackend backend;
        // An empty body goes out with 204, the success status that has no content. The heartbeat
        // must still report it as unreadable and not as done.
        backend.route(call.method, call.path, FakeReply::json(c.body, c.body[0] == '\0' ? 204 : 200));
        SnapshotApiClient client(backend.base_url());
        auto ran = call.run(client);
        ASSERT_FALSE(ran);
        EXPECT_TRUE(starts_with(ran.error().message(), call.parse)) << ran.error().message();
        if (c.names) {
            EXPECT_THAT(ran.error().message(), HasSubstr(c.names)) << ran.error().message();
        }
    }
}

TEST(SnapshotApiClient, AnswersAreReadWithTheirDefaults) {
    FakeBackend backend;
    // The added member is unknown to the client and must be skipped, nested values included.
    backend.route("GET", kHintPath, FakeReply::json(hint_json(true, 1000, R"(,"unknown":{"x":[1,2]})")));
    // The count is 2^64 - 1, the largest value of the field. A reader that went through a double
    // would round it and fail the comparison below.
    backend.route("POST", kAgentStatusPath,
                  FakeReply::json(R"({"accepted":18446744073709551615,"machine_id":"m","sources":["pi"],"machine_icon_url":null})"));
    SnapshotApiClient client(backend.base_url());
    auto hint = client.get_activity_hint("tok");
    ASSERT_TRUE(hint) << hint.error().message();
    EXPECT_TRUE(hint->session_titles_enabled);
    EXPECT_TRUE(hint->workspace_labels_enabled);
    EXPECT_FALSE(hint->session_artifacts_enabled);
    // The client passes the backend's 1000 days on as they are and sets no limit of its own.
    EXPECT_EQ(hint->backfill_window_days, 1000u);
    auto status = client.upload_agent_status("tok", {"m", {}});
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->accepted, 18446744073709551615u);
    // The address is null in the answer and the version is missing altogether; both must read as
    // no value.
    EXPECT_FALSE(status->machine_icon_url);
    EXPECT_FALSE(status->machine_icon_version);
}

TEST(SnapshotStatusRequest, AllKeysInOrderWithNulls) {
    SnapshotStatusRequest r;
    r.source = "pi";
    r.machine_id = "m";
    // Only two fields are set, so the rest of the text pins the defaults: schema version 5,
    // enabled true, counts of 0. Unset optional fields are written as null and not left out, and
    // the order of the keys is part of the comparison.
    EXPECT_EQ(protocol::to_compact_json(r),
              R"({"schema_version":5,"source":"pi","machine_id":"m","enabled":true,"disabled_reason":null,)"
              R"("last_scan_started_at":null,"last_scan_finished_at":null,"last_success_at":null,)"
              R"("last_error_code":null,"last_error_message":null,"last_uploaded_count":0,)"
              R"("last_scanned_session_count":0,"last_scanned_file_count":0,"last_backfill_window_days":0,)"
              R"("last_backfill_file_limit":0,"last_discovered_file_count":0,)"
              R"("last_skipped_file_count_due_to_limit":0,"last_scan_cap_hit":false,"consecutive_failures":0,)"
              R"("next_retry_at":null,"collector_version":null,"parser_version":null})");
}

}  // namespace
}  // namespace krelo::service::uplink_test
