// The "setup" command and the setup action loop against the fake backend:
// the attach and its three saves, the scan publication with its terminal
// errors and token refresh, the queue of actions with their events,
// completions, failure outcomes and budget, and the sync request.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>

#include "krelo-core/process_runner.h"
#include "krelo-service/backend/one_shot_sync.h"
#include "krelo-service/setup/setup_run.h"
#include "service/setup/setup_fixture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::service::testing {
namespace {

using namespace std::chrono_literals;
namespace cmd = protocol::command;
using protocol::SourceKind;

// Two sources, of which only codex is detected, so a payload built from this detail has a
// source_count of 1. The tests vary the status to see which answer a payload was finally built
// from.
std::string run_detail(const std::string& status, const std::string& run = "run_1") {
    return R"({"run":{"id":")" + run + R"(","status":")" + status +
           R"("},"sources":[{"source":"codex","detected":true,"readiness_percent":50,"state":"installing"},)"
           R"({"source":"pi","detected":false,"readiness_percent":0,"state":"absent"}]})";
}
// The arguments are pasted into the JSON without escaping, so they must not hold quotes or
// backslashes. An empty source is written as null, not as an empty string.
std::string action(const std::string& id, const std::string& type, const std::string& source) {
    std::string src = source.empty() ? "null" : "\"" + source + "\"";
    return R"({"action":{"id":")" + id + R"(","action_type":")" + type + R"(","source":)" + src + "}}";
}
const std::string kNothingQueued = R"({"action":null})";
// The machine id in this answer differs from the one the test machine sends, so a saved binding
// shows whether the backend's id or the local one was kept.
const std::string kAttached =
    R"({"setup_run_id":"run_1","setup_run_token":"attach-token","expires_at":"2026-06-01T00:00:00Z",)"
    R"("run":{"id":"run_1","status":"attached","machine_id":"krm_b"}})";

// The run id goes into the path as it stands. A refresh can move the client to another run, and
// each such run needs its own routes, hence the parameter.
std::string run_path(const std::string& tail, const std::string& run = "run_1") {
    return "/api/v1/setup-runs/" + run + "/local-client/" + tail;
}
std::string action_path(const std::string& id, const std::string& tail, const std::string& run = "run_1") {
    return run_path("actions/" + id + "/" + tail, run);
}

// Counts the one-shot syncs asked for, or refuses them.
class SyncSpy {
public:
    // The hook captures this object and is registered outside it, so the spy has to live until the
    // last setup call of its test. The flag is captured by value because the parameter is gone
    // once the constructor returns.
    explicit SyncSpy(bool starts = true) {
        register_one_shot_sync([this, starts](const LocalDaemon&) -> protocol::Status {
            // Counting comes before the refusal, so a sync that cannot start still shows up as one
            // request for it.
            ++started;
            if (!starts) return protocol::fail("spawn immediate local snapshot sync: Resource temporarily unavailable");
            return {};
        });
    }
    // Clears the hook before the object goes away; a later sync request would otherwise call
    // through a dangling pointer.
    ~SyncSpy() { register_one_shot_sync(nullptr); }
    // Atomic, so that a count made on another thread can be read by the test without a data race.
    std::atomic<int> started{0};
};

// The test framework builds a new fixture for each test, so the recorded calls and the injected
// error start empty every time. The fake actions point back into the fixture and must not outlive
// it.
class SetupRun : public SetupFixture {
protected:
    // Fake source actions that record what they were asked.
    SetupServices services() {
        SetupServices s;
        s.actions.install_source = [this](const LocalDaemon&, const std::string& base, SetupRunCredentials& c,
                                          const SetupRunActionApiResponse& a, const protocol::MachineIdentity& m) {
            // One line holds all that matters about the call: action id, the first four characters
            // of the machine id, the token and the base URL. It is recorded before the failure
            // check, so an install that fails still counts as having been run.
            ran.push_back("install " + a.id + " " + m.machine_id.substr(0, 4) + " " + c.token + " " + base);
            // The error is copied, not consumed, so once set it fails each later install of the
            // test as well.
            if (install_error) return SetupActionRun(std::unexpected(*install_error));
            // This object is what the completion request must carry unchanged under "result".
            Value result = Value::object();
            result.push("installed", Value(true));
            return SetupActionRun(SetupActionOutcome{"succeeded", "Installed", std::move(result)});
        };
        s.actions.verify_source = [this](const LocalDaemon&, const std::string&, SetupRunCredentials&,
                                         const SetupRunActionApiResponse& a, SourceKind kind) {
            // The verifier receives a parsed source kind, so the recorded name is the wire name:
            // an action that says claude-code is noted here as claude_code.
            ran.push_back("verify " + a.id + " " + std::string(protocol::wire_name(kind)));
            return SetupActionRun(SetupActionOutcome{"succeeded", "Verified", Value::object()});
        };
        return s;
    }
    std::expected<Value, LocalApiError> setup(cmd::Setup command = {}) {
        // Hands the fake actions over explicitly and returns the expected value itself, so a test
        // can look at the error as well as the payload.
        return setup_run(daemon(), test_machine(), command, services());
    }
    // A stored run whose publication and heartbeat answer.
    void publishing(const std::string& status = "running") {
        // Both routes belong to run_1. The publication's detail is also what the payload reports
        // when no action is completed afterwards.
        backend.route("POST", run_path("scan-result"), FakeReply::json(run_detail(status)));
        backend.route("POST", run_path("heartbeat"), FakeReply::json("{}"));
    }
    std::vector<std::string> ran;
    std::optional<LocalApiError> install_error;
};

TEST_F(SetupRun, WithoutAConnectionItAsksForBrowserApproval) {
    // A claim code of blanks alone counts as no code. Taken literally it would lead to an attach
    // call, which the check for an empty request list below rules out.
    auto none = ask(cmd::Setup{{}, std::string(" \t "), std::nullopt, std::nullopt});
    EXPECT_EQ(code_of(none), "needs_user_action");
    EXPECT_EQ(message_of(none),
              "Setup needs browser approval. Open the Krelo app from Krelo, or run setup with a fresh claim code.");
    // A stored connection whose token has gone asks the same.
    store_connection(connection());
    EXPECT_EQ(code_of(ask(cmd::Setup{})), "needs_user_action");
    // A stored base that is no longer trusted is refused first.
    auto moved = connection();
    moved.api_base_url = "https://elsewhere.example";
    store_connection(moved);
    // A new daemon, so that nothing the old one held from the earlier calls can decide the answer.
    daemon_.emplace(test_machine(), kControlToken, "2026-01-01T00:00:00Z");
    EXPECT_EQ(code_of(ask(cmd::Setup{})), "network_unavailable");
    EXPECT_EQ(code_of(ask(cmd::Setup{{}, std::nullopt, std::nullopt, std::string("http://127.0.0.10")})),
              "network_unavailable");
    EXPECT_TRUE(backend.requests().empty());
    // The stored base is still the refused one, yet the answer is about the control token: the
    // caller is checked before the connection is looked at. A missing token and a wrong one give
    // different codes.
    EXPECT_EQ(code_of(ask(cmd::Setup{}, std::nullopt)), "local_client_not_trusted");
    EXPECT_EQ(code_of(ask(cmd::Setup{}, "wrong")), "local_auth_failed");
}

TEST_F(SetupRun, AttachesPublishesAndRunsTheQueue) {
    SyncSpy sync;
    // The slash inside the code is escaped, so the code remains one path segment.
    const std::string attach = "/api/v1/setup-claims/CODE%2F9/attach";
    backend.route("POST", attach, FakeReply::json(kAttached));
    publishing();
    // The replies are handed out one per poll. The first two actions can be run; the third has a
    // trailing space in its type, and the fourth names a source that the loop does not resolve.
    // The null at the end stops the loop.
    backend.route("GET", run_path("next-action"),
                  {FakeReply::json(action("a1", "install_source", "codex")),
                   FakeReply::json(action("a2", "verify_source", "claude-code")),
                   FakeReply::json(action("a3", "install_source ", "pi")),
                   FakeReply::json(action("a4", "verify_source", "cursor")), FakeReply::json(kNothingQueued)});
    for (const char* id : {"a1", "a2", "a3", "a4"}) {
        backend.route("POST", action_path(id, "events"), FakeReply::json(R"({"ok":true})"));
        // Each completion answers with a status of its own, so the final payload reveals which
        // detail was used.
        backend.route("POST", action_path(id, "complete"), FakeReply::json(run_detail(std::string("after-") + id)));
    }

    // The blanks around the code are dropped before it is used; both the path and the stored
    // binding hold CODE/9.
    auto payload = setup(cmd::Setup{{}, std::string(" CODE/9 "), std::nullopt, std::nullopt});
    ASSERT_TRUE(payload) << payload.error().debug();

    // The three saves of the attach.
    core::LocalConnectionBinding want{"run_1", "2026-06-01T00:00:00Z", "krm_b", "CODE/9", backend.base_url()};
    // The binding is kept on disk and in the running daemon, and the two must agree. The token is
    // not part of it and goes to the secret store under its own account.
    EXPECT_EQ(stored_connection(), want);
    EXPECT_EQ(held_connection(), want);
    EXPECT_EQ(secret(core::kSetupRunTokenAccount), "attach-token");

    // After the attach and the publication, each action takes four requests: heartbeat, poll,
    // start event, completion. Finding the queue empty costs one more heartbeat and poll, so there
    // are 2 + 4 * 4 + 2 = 20 requests.
    const std::vector<std::string> order{
        "POST " + attach,
        "POST " + run_path("scan-result"),
        "POST " + run_path("heartbeat"), "GET " + run_path("next-action"),
        "POST " + action_path("a1", "events"), "POST " + action_path("a1", "complete"),
        "POST " + run_path("heartbeat"), "GET " + run_path("next-action"),
        "POST " + action_path("a2", "events"), "POST " + action_path("a2", "complete"),
        "POST " + run_path("heartbeat"), "GET " + run_path("next-action"),
        "POST " + action_path("a3", "events"), "POST " + action_path("a3", "complete"),
        "POST " + run_path("heartbeat"), "GET " + run_path("next-action"),
        "POST " + action_path("a4", "events"), "POST " + action_path("a4", "complete"),
        "POST " + run_path("heartbeat"), "GET " + run_path("next-action"),
    };
    EXPECT_EQ(paths(), order);
    // The indexes below follow from that rhythm: the completion of action n is request 5 + 4 * (n
    // - 1), which gives 5 for a1, 13 for a3 and 17 for a4.
    const auto seen = backend.requests();
    // The attach cannot carry the run token, because the token is what it answers with. All
    // requests after it must.
    EXPECT_EQ(seen[0].header("X-Krelo-Setup-Run-Token"), nullptr);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(*seen[i].header("X-Krelo-Setup-Run-Token"), "attach-token") << i;
    // The attach sends the local machine id, while the saved binding holds the krm_b of the
    // answer: from then on the backend's id is the one on record.
    EXPECT_EQ(seen[0].body,
              R"({"hardware_uuid":"00000000-1111-2222-3333-444444444444","machine_id":"krm_0123456789abcdef0123456789abcdef",)"
              R"("machine_name":"Test Mac","metadata":{"capabilities":{"deeplink":{"registered":true},"setup_run":true,)"
              R"("smoke_verification":true},"client_name":"krelo-service","local_platform_version":"0.1.42",)"
              R"("protocol_version":15},"platform":"macos"})");
    // Only the start of the scan is compared; the rest of the body is not pinned by this test.
    EXPECT_EQ(seen[1].body.rfind(R"({"machine":{"arch":"arm64",)", 0), 0u) << seen[1].body;
    EXPECT_EQ(seen[2].body,
              R"({"metadata":{"client_name":"krelo-service","local_platform_version":"0.1.42","protocol_version":15},)"
              R"("status":"polling_next_action"})");
    // The source is repeated as the backend spelled it, and metadata is sent as null, not left
    // out.
    EXPECT_EQ(seen[4].body, R"({"event_type":"action.started","message":"Local daemon started setup action",)"
                            R"("metadata":null,"source":"codex","status":"running"})");
    EXPECT_EQ(seen[5].body, R"({"message":"Installed","result":{"installed":true},"status":"succeeded"})");
    // The type is compared exactly, so the trailing space makes it unsupported. The action is
    // still started and completed as failed; left uncompleted, it would give the backend no
    // outcome.
    EXPECT_EQ(seen[13].body, R"({"message":"Unsupported setup action install_source ","result":{"error_code":)"
                             R"("unsupported_action","error_message":"Unsupported setup action install_source "},)"
                             R"("status":"failed"})");
    // A missing source fails the action before the verifier is called. Unlike the unsupported
    // type, this result also states verified as false.
    EXPECT_EQ(seen[17].body, R"({"message":"Setup action source was missing","result":{"error_code":"source_missing",)"
                             R"("error_message":"Setup action source was missing","verified":false},"status":"failed"})");
    // Two of four actions reached the fake services. The others were turned into failures by the
    // loop alone.
    EXPECT_EQ(ran, (std::vector<std::string>{"install a1 krm_ attach-token " + backend.base_url(),
                                             "verify a2 claude_code"}));

    // The payload describes the last completion's detail and every action.
    const Value& p = *payload;
    // Each completion's detail replaces the one before it, so the "running" of the publication is
    // gone by the end.
    EXPECT_EQ(p.find("status")->as_string(), "after-a4");
    EXPECT_EQ(p.find("setup_run_id")->as_string(), "run_1");
    EXPECT_TRUE(p.find("claim_code_provided")->as_bool());
    EXPECT_EQ(p.find("source_count")->as_u64(), 1u);
    const auto& actions = p.find("actions")->as_array();
    ASSERT_EQ(actions.size(), 4u);
    EXPECT_EQ(protocol::json::to_sorted(actions[1]).rfind(
                  R"({"action_id":"a2","action_type":"verify_source","detail":{"next_action":null,)", 0),
              0u);
    // The result keeps the backend's spelling with the hyphen, although the verifier was given the
    // parsed kind.
    EXPECT_EQ(actions[1].find("source")->as_string(), "claude-code");
    EXPECT_EQ(actions[3].find("status")->as_string(), "failed");
    // One sync for the whole run, not one per action.
    EXPECT_EQ(sync.started, 1);
}

TEST_F(SetupRun, EightActionsAtMostAndASyncThatCannotStart) {
    // The spy refuses to start the sync, which must not turn a finished setup into an error.
    SyncSpy sync(false);
    attached();
    publishing();
    std::vector<FakeReply> queue;
    // Nine actions are queued, one more than a single setup call takes.
    for (int i = 1; i <= 9; ++i) queue.push_back(FakeReply::json(action("n" + std::to_string(i), "install_source", "pi")));
    backend.route("GET", run_path("next-action"), queue);
    // The ninth action gets its routes too. If the loop went on to it, its requests would succeed
    // and be seen, instead of being hidden by a missing route.
    for (int i = 1; i <= 9; ++i) {
        backend.route("POST", action_path("n" + std::to_string(i), "events"), FakeReply::json("{}"));
        backend.route("POST", action_path("n" + std::to_string(i), "complete"), FakeReply::json(run_detail("running")));
    }
    ::testing::internal::CaptureStderr();
    auto payload = setup();
    // The captured text is fetched before the first assertion that can leave the test, so that the
    // capture does not stay switched on for the tests that follow.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(payload) << payload.error().debug();
    EXPECT_EQ(payload->find("actions")->as_array().size(), 8u);
    // Eight polls, not nine: the budget ends the loop before another heartbeat or poll, so no
    // action is fetched and then left unhandled.
    EXPECT_EQ(backend.requests("GET", run_path("next-action")).size(), 8u);
    EXPECT_EQ(backend.requests("POST", run_path("heartbeat")).size(), 8u);
    EXPECT_TRUE(backend.requests("POST", action_path("n9", "events")).empty());
    EXPECT_FALSE(payload->find("claim_code_provided")->as_bool());
    EXPECT_EQ(sync.started, 1);
    // The failure shows on stderr in fixed words. The reason given by the spy, with its system
    // message, is not printed.
    EXPECT_EQ(err, "local snapshot sync after setup unavailable: sync failed\n");
}

TEST_F(SetupRun, AnEmptyQueueAnswersThePublication) {
    SyncSpy sync;
    attached();
    publishing("waiting_for_user");
    // An object without an action key ends the loop just as an explicit null does.
    backend.route("GET", run_path("next-action"), FakeReply::json("{}"));
    // The run id is trimmed before it is compared with the stored one. The request names pi, yet
    // the payload lists codex, because the list comes from the backend's detail.
    auto a = ask(cmd::Setup{{SourceKind::Pi}, std::nullopt, std::string(" run_1 "), std::nullopt});
    ASSERT_TRUE(a.ok) << protocol::json::to_compact(a.error);
    EXPECT_EQ(payload_text(a),
              R"({"actions":[],"claim_code_provided":false,"detected_sources":[{"missing_fields":[],)"
              R"("readiness_percent":50,"source":"codex","state":"installing"}],"next_action":null,)"
              R"("next_question":null,"setup_claim_url":null,"setup_run_id":"run_1","source_count":1,)"
              R"("status":"waiting_for_user"})");
    EXPECT_EQ(paths(), (std::vector<std::string>{"POST " + run_path("scan-result"), "POST " + run_path("heartbeat"),
                                                 "GET " + run_path("next-action")}));
    // No action was run, so no sync is asked for.
    EXPECT_EQ(sync.started, 0);
    // A setup run id other than the stored one is refused before any call.
    backend.clear_requests();
    // The stored connection is for run_1, so this can be settled locally, and clearing the
    // requests first makes the empty list below speak for this call alone.
    EXPECT_EQ(message_of(ask(cmd::Setup{{}, std::nullopt, std::string("run_2"), std::nullopt})),
              "this Mac is attached to a different setup run; open the Krelo app from Krelo");
    EXPECT_TRUE(backend.requests().empty());
}

// Once the daemon is ending, what its refused tools would have told is
// missing: no scan is published, and an action under way is not completed
// (it stays queued for the next daemon).
TEST_F(SetupRun, TheDaemonEndingPublishesAndCompletesNothing) {
    SyncSpy sync;
    attached();
    publishing();
    {
        // The guard lasts until the closing brace, so the second half of the test starts with a
        // daemon that is not ending.
        core::ScopedTerminationBegunForTesting ending;
        auto refused = setup();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "the service is ending");
        // The route exists and would have answered, so an empty list means that the scan was held
        // back.
        EXPECT_TRUE(backend.requests("POST", run_path("scan-result")).empty());
    }

    store_device();
    // The test holds the credentials itself because it calls the action loop directly, without the
    // publication before it.
    SetupRunCredentials credentials{"token", connection()};
    backend.route("GET", run_path("next-action"),
                  {FakeReply::json(action("e1", "install_source", "codex")), FakeReply::json(kNothingQueued)});
    backend.route("POST", action_path("e1", "events"), FakeReply::json("{}"));
    backend.route("POST", action_path("e1", "complete"), FakeReply::json(run_detail("done")));
    // The termination begins while the action runs.
    std::optional<core::ScopedTerminationBegunForTesting> ending;
    SetupServices s = services();
    s.actions.install_source = [&](const LocalDaemon&, const std::string&, SetupRunCredentials&,
                                   const SetupRunActionApiResponse&, const protocol::MachineIdentity&) {
        // The optional was declared outside, so the guard made here outlives the callback, and the
        // daemon is still ending when the loop looks at the returned error.
        ending.emplace();
        return SetupActionRun(std::unexpected(LocalApiError::service_ending()));
    };
    auto results = process_setup_actions(daemon(), backend.base_url(), credentials, test_machine(), s.actions);
    // An ordinary failure would become a failed outcome and be completed. This one has to end the
    // loop with the error itself, or the backend would take the action as finished.
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error().text(), "the service is ending");
    EXPECT_TRUE(backend.requests("POST", action_path("e1", "complete")).empty());
    EXPECT_EQ(sync.started, 0);
}

TEST_F(SetupRun, AClaimForAnotherRunAttachesThenRefuses) {
    backend.route("POST", "/api/v1/setup-claims/C/attach", FakeReply::json(kAttached));
    // Which run a claim belongs to is known only from the attach answer, so the mismatch cannot be
    // found before the call is made.
    auto a = ask(cmd::Setup{{}, std::string("C"), std::string("run_other"), std::nullopt});
    EXPECT_EQ(code_of(a), "invalid_request");
    // The attach has already been saved when the refusal comes, and it is not undone: token and
    // connection stay, and only the publication is withheld.
    EXPECT_EQ(secret(core::kSetupRunTokenAccount), "attach-token");
    EXPECT_TRUE(stored_connection());
    EXPECT_EQ(paths(), std::vector<std::string>{"POST /api/v1/setup-claims/C/attach"});
}

// Claim codes come from the request: each is one path segment, and one
// the backend does not know stores nothing.
TEST_F(SetupRun, OddClaimCodesStayInTheirSegment) {
    struct Case {
        std::string code;
        std::string path;  // empty: too long for the fake's request line
    };
    // Paths are escaped differently from query values: a space becomes %20, not +, and a code that
    // is just two dots is escaped as well, since a plain ".." segment could be resolved as a step
    // up. Dots within a longer code stay, because their slashes are escaped.
    const std::vector<Case> cases{
        {"a b", "/api/v1/setup-claims/a%20b/attach"},
        {"x/../../setup-runs/run_1", "/api/v1/setup-claims/x%2F..%2F..%2Fsetup-runs%2Frun_1/attach"},
        {"x?y=1#z", "/api/v1/setup-claims/x%3Fy%3D1%23z/attach"},
        {"..", "/api/v1/setup-claims/%2E%2E/attach"},
        {std::string(10 * 1024, 'k'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        backend.clear_requests();
        // None of these codes has a route, so the fake backend refuses them, which stands for a
        // code it does not know.
        auto a = ask(cmd::Setup{{}, c.code, std::nullopt, std::nullopt});
        EXPECT_EQ(code_of(a), "backend_rejected");
        if (!c.path.empty()) {
            EXPECT_EQ(paths(), std::vector<std::string>{"POST " + c.path});
        }
        // The same three places that a successful attach fills must all be empty; a partial save
        // would leave a connection without its token, or the reverse.
        EXPECT_FALSE(stored_connection());
        EXPECT_FALSE(secret(core::kSetupRunTokenAccount));
        EXPECT_FALSE(held_connection());
        // The same text is no pending claim either.
        EXPECT_EQ(code_of(ask(cmd::AuthCompletePending{c.code})), "invalid_request");
    }
}

TEST_F(SetupRun, AGoneRunIsForgotten) {
    struct Case {
        const char* name;
        FakeReply answer;
        std::string code;
        bool forgotten;
    };
    // A 404 or 410 is enough on its own to forget the run. A 401 needs the wording as well,
    // matched regardless of case, and a 500 does not count even when its text says not found,
    // because an outage must not cost the user the connection.
    const std::vector<Case> cases{
        {"404", FakeReply::json(R"({"error":"not found"})", 404), "needs_user_action", true},
        {"410", FakeReply::json("{}", 410), "needs_user_action", true},
        {"401 saying the run expired", FakeReply::json(R"({"error":"SETUP RUN EXPIRED"})", 401), "needs_user_action",
         true},
        {"500", FakeReply::json(R"({"error":"setup run not found"})", 500), "backend_unavailable", false},
        {"an answer that is not a detail", FakeReply::json(R"({"run":{"id":"r"}})"), "backend_response_unexpected",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new daemon for each case, so that a connection held from the previous one cannot blur
        // the last check.
        daemon_.emplace(test_machine(), kControlToken, "2026-01-01T00:00:00Z");
        attached();
        backend.route("POST", run_path("scan-result"), c.answer);
        auto a = ask(cmd::Setup{});
        EXPECT_EQ(code_of(a), c.code);
        // All three places are compared with one flag: a run is forgotten everywhere or nowhere.
        // After a fault that is not final, the next setup can still use what is stored.
        EXPECT_EQ(!stored_connection(), c.forgotten);
        EXPECT_EQ(!secret(core::kSetupRunTokenAccount), c.forgotten);
        EXPECT_EQ(!held_connection(), c.forgotten);
    }
    // Once forgotten, the next step asks for a fresh claim without a call.
    backend.route("POST", run_path("scan-result"), FakeReply::json("{}", 404));
    attached();
    ask(cmd::Setup{});
    // Drops the requests of the first setup, so that the empty list below concerns the second one
    // only.
    backend.clear_requests();
    EXPECT_EQ(code_of(ask(cmd::Setup{})), "needs_user_action");
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(SetupRun, ARejectedTokenIsRefreshedOnce) {
    // A refresh depends on the stored relay device; without one the rejection would stand, as the
    // next test shows.
    store_device();
    attached("old-token");
    // This 401 says that the token expired, not the run, so it leads to a refresh and the run is
    // not forgotten. The second reply is a trap: a retry sent to the old run would succeed with
    // status x.
    backend.route("POST", run_path("scan-result"),
                  {FakeReply::json(R"({"error":"setup run companion token expired"})", 401), FakeReply::json(run_detail("x"))});
    // The answer moves the client to run_2 along with the new token, so the repeated call and all
    // later ones must use the new run's paths.
    backend.route("POST", run_path("refresh"),
                  FakeReply::json(R"({"setup_run_token":"new-token","expires_at":"2026-07-01T00:00:00Z","setup_run_id":"run_2"})"));
    backend.route("POST", run_path("scan-result", "run_2"), FakeReply::json(run_detail("published", "run_2")));
    backend.route("POST", run_path("heartbeat", "run_2"), FakeReply::json("{}"));
    backend.route("GET", run_path("next-action", "run_2"), FakeReply::json(kNothingQueued));
    auto payload = setup();
    ASSERT_TRUE(payload) << payload.error().debug();
    EXPECT_EQ(payload->find("setup_run_id")->as_string(), "run_2");
    EXPECT_EQ(payload->find("status")->as_string(), "published");
    // The publication is repeated once after the refresh, and the old run is not contacted again.
    EXPECT_EQ(paths(), (std::vector<std::string>{"POST " + run_path("scan-result"), "POST " + run_path("refresh"),
                                                 "POST " + run_path("scan-result", "run_2"),
                                                 "POST " + run_path("heartbeat", "run_2"),
                                                 "GET " + run_path("next-action", "run_2")}));
    // The first publication and the refresh are left out of this check, because both were sent
    // before the new token was known.
    for (const auto& r : backend.requests())
        if (r.path != run_path("refresh") && r.path != run_path("scan-result")) {
            EXPECT_EQ(*r.header("X-Krelo-Setup-Run-Token"), "new-token") << r.path;
        }
    EXPECT_EQ(secret(core::kSetupRunTokenAccount), "new-token");
}

TEST_F(SetupRun, ARefreshThatFails) {
    struct Case {
        const char* name;
        bool device;
        FakeReply refresh;
        std::string code;
    };
    // When a refresh is tried and fails, its own error is reported and not the 401 that led to it.
    // An answer with an expiry but no token counts as a failure too.
    const std::vector<Case> cases{
        // Without a relay device the call's own rejection stands.
        {"no device", false, FakeReply::json("{}"), "backend_rejected"},
        {"the refresh is unavailable", true, FakeReply::json(R"({"error":"down"})", 503), "backend_unavailable"},
        {"the refresh answers no token", true, FakeReply::json(R"({"expires_at":"x"})"), "backend_response_unexpected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is removed for each case, so that the first one really has no device and the
        // others start from the same state.
        fs::remove(support() / "device.json");
        if (c.device) store_device();
        attached("old-token");
        backend.clear_requests();
        backend.route("POST", run_path("scan-result"), FakeReply::json(R"({"error":"unauthorized"})", 401));
        backend.route("POST", run_path("refresh"), c.refresh);
        auto a = ask(cmd::Setup{});
        EXPECT_EQ(code_of(a), c.code) << protocol::json::to_compact(a.error);
        // A single publication: without a new token there is nothing to gain from repeating the
        // call.
        EXPECT_EQ(backend.requests("POST", run_path("scan-result")).size(), 1u);
        // A failed refresh leaves the old token in place, so the run can still be picked up by a
        // later attempt.
        EXPECT_EQ(secret(core::kSetupRunTokenAccount), "old-token");
    }
}

TEST_F(SetupRun, AStalledAttachTimesOut) {
    // Far longer than the 15 s bound; the stall ends when the backend stops.
    backend.route("POST", "/api/v1/setup-claims/C/attach", FakeReply::stalled(120s, FakeReply::json(kAttached)));
    // A steady clock, so that an adjustment of the system time during the wait cannot change the
    // result.
    const auto start = std::chrono::steady_clock::now();
    auto a = ask(cmd::Setup{{}, std::string("C"), std::nullopt, std::nullopt});
    // The limit sits between the 15 s bound and the 120 s stall: wide enough for a slow machine,
    // yet short enough to show that the wait did not simply run out with the stall.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 90s) << "the bound did not end the stall";
    EXPECT_EQ(code_of(a), "timed_out");
    EXPECT_EQ(detail_of(a, "detail"), "backend request timed out for " + backend.url("/api/v1/setup-claims/C/attach"));
    // Nothing is saved before the attach has answered, so a timeout leaves no half-made connection
    // behind.
    EXPECT_FALSE(stored_connection());
    EXPECT_FALSE(secret(core::kSetupRunTokenAccount));
}

// What an action's failure becomes, as its completion tells the backend.
TEST_F(SetupRun, ActionFailuresBecomeFixedOutcomes) {
    auto backend_error = [](BackendErrorKind kind, std::optional<std::uint16_t> status) {
        // The body is a marker text. The checks below look for it in the outcome, which must not
        // pass on what a backend answered.
        return LocalApiError::backend({kind, status, "secret-looking body", "http://h/x"});
    };
    struct Case {
        LocalApiError error;
        std::string code;
    };
    // For backend errors, statuses 401, 403 and 404 decide before the kind does: an Unavailable
    // with 401 counts as rejected, just like a Rejected with 403. Other statuses fall back to the
    // kind, so 409 gives backend_rejected and 502 gives backend_unavailable. The last two errors
    // have no code of their own and share the general one.
    const std::vector<Case> cases{
        {LocalApiError(LocalApiErrorKind::RepairLocked), "repair_locked"},
        {LocalApiError(LocalApiErrorKind::StatePoisoned), "local_state_unavailable"},
        {LocalApiError(LocalApiErrorKind::SetupRunConnectionMissing), "setup_run_connection_missing"},
        {LocalApiError(LocalApiErrorKind::SetupRunConnectionMismatch), "setup_run_connection_mismatch"},
        {LocalApiError::invalid_request("x"), "invalid_setup_action"},
        {LocalApiError(LocalApiErrorKind::ManualFenceReviewRequired), "manual_fence_review_required"},
        {LocalApiError::local_operation_failed("disk full"), "local_operation_failed"},
        {LocalApiError(LocalApiErrorKind::NetworkUnavailable), "network_unavailable"},
        {LocalApiError::timed_out("t"), "setup_action_timed_out"},
        {backend_error(BackendErrorKind::Rejected, 403), "setup_action_rejected"},
        {backend_error(BackendErrorKind::Unavailable, 401), "setup_action_rejected"},
        {backend_error(BackendErrorKind::Rejected, 404), "setup_run_missing"},
        {backend_error(BackendErrorKind::Unreachable, std::nullopt), "backend_unreachable"},
        {backend_error(BackendErrorKind::Rejected, 409), "backend_rejected"},
        {backend_error(BackendErrorKind::Unavailable, 502), "backend_unavailable"},
        {backend_error(BackendErrorKind::ResponseUnexpected, std::nullopt), "backend_response_unexpected"},
        {LocalApiError(LocalApiErrorKind::AuthClaimMismatch), "setup_action_failed"},
        {LocalApiError(LocalApiErrorKind::Unauthorized), "setup_action_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        SetupRunActionApiResponse a{"a1", "install_source", std::nullopt};
        // The action itself has no source here, so the "pi" checked below can come only from the
        // kind passed as the second argument.
        SetupActionOutcome o = setup_action_execution_error_result(a, SourceKind::Pi, c.error);
        EXPECT_EQ(o.status, "failed");
        EXPECT_EQ(o.result.find("error_code")->as_string(), c.code);
        // The message is stored twice, in the outcome and inside its result, and the two must stay
        // equal.
        EXPECT_EQ(o.result.find("error_message")->as_string(), o.message);
        EXPECT_EQ(o.result.find("source")->as_string(), "pi");
        EXPECT_THAT(protocol::json::to_compact(o.result), Not(HasSubstr("secret-looking")));
    }
    // Without a source kind the key is still written, as null. The action type is repeated as
    // given, even one that the loop would not run.
    SetupActionOutcome none = setup_action_execution_error_result({"a", "t", std::nullopt}, std::nullopt,
                                                                  LocalApiError(LocalApiErrorKind::StatePoisoned));
    EXPECT_EQ(protocol::json::to_compact(none.result),
              R"({"action_type":"t","error_code":"local_state_unavailable","error_message":"Local Krelo setup state )"
              R"(is unavailable. Restart Krelo and retry setup.","source":null,"verified":false})");

    // Through the loop: a failed install, and an action whose start event is
    // refused, which is not run at all.
    attached();
    publishing();
    install_error = backend_error(BackendErrorKind::Rejected, 403);
    backend.route("GET", run_path("next-action"),
                  {FakeReply::json(action("b1", "install_source", "codex")),
                   FakeReply::json(action("b2", "install_source", "codex")), FakeReply::json(kNothingQueued)});
    backend.route("POST", action_path("b1", "events"), FakeReply::json("{}"));
    // The start event of b2 is refused with 404. The action is then not run, but the loop still
    // completes it as failed and goes on to the next poll.
    backend.route("POST", action_path("b2", "events"), FakeReply::json(R"({"error":"gone"})", 404));
    for (const char* id : {"b1", "b2"}) backend.route("POST", action_path(id, "complete"), FakeReply::json(run_detail("r")));
    auto payload = setup();
    ASSERT_TRUE(payload) << payload.error().debug();
    // One run for two actions: b1 was tried and failed, b2 never reached the installer.
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_THAT(backend.requests("POST", action_path("b1", "complete"))[0].body, HasSubstr(R"("error_code":"setup_action_rejected")"));
    // The code comes from the 404 of the start event and not from the injected 403, which confirms
    // where b2 failed.
    EXPECT_THAT(backend.requests("POST", action_path("b2", "complete"))[0].body, HasSubstr(R"("error_code":"setup_run_missing")"));
}

TEST_F(SetupRun, APollRejectedAtItsHeartbeatIsRepeatedWithTheNewToken) {
    store_device();
    // The loop takes the credentials by reference and replaces the token in them, so the caller's
    // later calls use the new one.
    SetupRunCredentials credentials{"old-token", connection()};
    backend.route("POST", run_path("heartbeat"), {FakeReply::json("{}", 401), FakeReply::json("{}")});
    // This answer names no run, so the client stays on run_1 and only the token changes.
    backend.route("POST", run_path("refresh"),
                  FakeReply::json(R"({"setup_run_token":"new-token","expires_at":"2026-07-01T00:00:00Z"})"));
    backend.route("GET", run_path("next-action"),
                  {FakeReply::json(action("c1", "verify_source", "pi")), FakeReply::json(kNothingQueued)});
    backend.route("POST", action_path("c1", "events"), FakeReply::json("{}"));
    backend.route("POST", action_path("c1", "complete"), FakeReply::json(run_detail("done")));
    auto results = process_setup_actions(daemon(), backend.base_url(), credentials, test_machine(), services().actions);
    ASSERT_TRUE(results) << results.error().debug();
    EXPECT_EQ(credentials.token, "new-token");
    // The retry starts the poll over from its heartbeat and does not skip ahead to the next-action
    // call. No action had been fetched when the 401 came, so none is run twice.
    EXPECT_EQ(paths(), (std::vector<std::string>{"POST " + run_path("heartbeat"), "POST " + run_path("refresh"),
                                                 "POST " + run_path("heartbeat"), "GET " + run_path("next-action"),
                                                 "POST " + action_path("c1", "events"),
                                                 "POST " + action_path("c1", "complete"),
                                                 "POST " + run_path("heartbeat"), "GET " + run_path("next-action")}));
    EXPECT_EQ(*backend.requests("POST", action_path("c1", "complete"))[0].header("X-Krelo-Setup-Run-Token"), "new-token");

    // Without a relay device the refresh is impossible: the 401 itself ends the call.
    fs::remove(support() / "device.json");
    backend.clear_requests();
    backend.route("POST", run_path("heartbeat"), FakeReply::json("{}", 401));
    // A second set of credentials with the old token, because the first one was updated by the
    // refresh above.
    SetupRunCredentials stale{"old-token", connection()};
    auto refused = process_setup_actions(daemon(), backend.base_url(), stale, test_machine(), services().actions);
    ASSERT_FALSE(refused);
    // The caller gets the backend's own 401 with its status intact, not an error about the refresh
    // that could not be made.
    EXPECT_EQ(refused.error().backend_details()->status, 401);
    EXPECT_TRUE(backend.requests("POST", run_path("refresh")).empty());
}

}  // namespace
}  // namespace krelo::service::testing
