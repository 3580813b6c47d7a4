// "setup_answer" and "setup_action" through the request handler: their
// bodies, the accepted types, the order of their refusals, the queued action
// run by the loop within the same request, and a refreshed token.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <functional>

#include "service/setup/setup_fixture.h"

using ::testing::HasSubstr;

namespace krelo::service::testing {
namespace {

namespace cmd = protocol::command;
using protocol::SourceKind;

// Builds the run detail that the backend returns after an answer or a completed action. Tests pass
// a distinct status to recognise which reply was used. The text is spliced in unescaped, so it
// must not contain quotes or backslashes.
std::string detail(const std::string& status) {
    return R"({"run":{"id":"run_1","status":")" + status +
           R"("},"sources":[{"source":"claude_code","detected":true,"readiness_percent":100,"state":"ready"}],)"
           R"("next_action":{"id":"q9","action_type":"verify_source"},"setup_claim_url":"https://c.example"})";
}

class SetupAnswers : public SetupFixture {};

TEST_F(SetupAnswers, AnswersAreTrimmedAndSent) {
    // Stores the connection and the run token first; without them the command is refused before
    // its type is even looked at. The stored token is the one expected in the request header
    // below.
    attached();
    backend.route("POST", kRun + "answers", FakeReply::json(detail("answered")));
    auto a = ask(cmd::SetupAnswer{SourceKind::ClaudeCode, " skip_source ", std::nullopt});
    ASSERT_TRUE(a.ok) << protocol::json::to_compact(a.error);
    // The keys are compared in sorted order. The payload is not a copy of the reply: absent fields
    // are filled in, such as a null source and an empty missing_fields, while the reply's
    // "detected" flag is dropped.
    EXPECT_EQ(payload_text(a),
              R"({"actions":[],"claim_code_provided":false,"detected_sources":[{"missing_fields":[],)"
              R"("readiness_percent":100,"source":"claude_code","state":"ready"}],)"
              R"("next_action":{"action_type":"verify_source","id":"q9","source":null},"next_question":null,)"
              R"("setup_claim_url":"https://c.example","setup_run_id":"run_1","source_count":1,"status":"answered"})");
    auto seen = backend.requests("POST", kRun + "answers");
    ASSERT_EQ(seen.size(), 1u);
    // The spaces around skip_source are gone, and the handler has added a reason of its own to the
    // payload.
    EXPECT_EQ(seen[0].body,
              R"({"answer_type":"skip_source","payload":{"reason":"companion_setup_continue"},"source":"claude_code"})");
    EXPECT_EQ(*seen[0].header("X-Krelo-Setup-Run-Token"), "run-token");

    // Surrounding blanks are forgiven but case is not: " skip_source " passed above, while
    // SKIP_SOURCE is refused.
    EXPECT_EQ(message_of(ask(cmd::SetupAnswer{SourceKind::Pi, "SKIP_SOURCE", std::nullopt})),
              "invalid local control request: setup_answer only supports skip_source and disable_source");
    EXPECT_EQ(message_of(ask(cmd::SetupAction{SourceKind::Pi, "repair_source", std::nullopt})),
              "invalid local control request: setup_action only supports install_source and verify_source");
    // The unsupported action type was refused locally, before anything was posted.
    EXPECT_TRUE(backend.requests("POST", kRun + "actions").empty());
}

// No connection is stored here. Each request carries more than one fault, and the code that comes
// back shows which check runs first.
TEST_F(SetupAnswers, RefusalsInTheirOrder) {
    // An untrusted base wins over the missing connection, and the missing
    // connection over a wrong type.
    EXPECT_EQ(code_of(ask(cmd::SetupAnswer{SourceKind::Pi, "nonsense", std::string("https://evil.example")})),
              "network_unavailable");
    EXPECT_EQ(code_of(ask(cmd::SetupAnswer{SourceKind::Pi, "nonsense", std::nullopt})), "needs_user_action");
    EXPECT_EQ(code_of(ask(cmd::SetupAction{SourceKind::Pi, "nonsense", std::nullopt})), "needs_user_action");
    // The type is valid this time and the control token is absent. The answer is not
    // needs_user_action, so the token check comes before the search for a connection.
    EXPECT_EQ(code_of(ask(cmd::SetupAction{SourceKind::Pi, "install_source", std::nullopt}, std::nullopt)),
              "local_client_not_trusted");
    EXPECT_TRUE(backend.requests().empty());
}

// The four commands that may name a base URL choose it one way. Without
// one, the stored connection's counts (here one no longer trusted); a blank
// one stands for the environment's (the fake backend), never the stored one.
TEST_F(SetupAnswers, EveryCommandChoosesItsBaseUrlTheSameWay) {
    // The stored address differs from the fake backend's, so a request that does arrive at the
    // fake proves that the environment's address was chosen.
    auto moved = connection();
    moved.api_base_url = "https://elsewhere.example";
    store_connection(moved);
    store_token();
    connect_account();
    // Failures that leave the connection in place, whatever was asked.
    for (const char* path : {"scan-result", "answers", "actions", "diagnostics"})
        backend.route("POST", kRun + path, FakeReply::json(R"({"error":"busy"})", 503));
    using Make = std::function<protocol::LocalControlCommand(std::optional<std::string>)>;
    // Factories rather than finished commands, because each command is built three times with a
    // different base URL.
    const std::vector<std::pair<const char*, Make>> commands{
        {"setup", [](auto base) { return cmd::Setup{{}, std::nullopt, std::nullopt, base}; }},
        {"setup_answer", [](auto base) { return cmd::SetupAnswer{SourceKind::Pi, "skip_source", base}; }},
        {"setup_action", [](auto base) { return cmd::SetupAction{SourceKind::Pi, "install_source", base}; }},
        {"diagnostics_collect",
         [](auto base) {
             // Both approval flags are set so that the command goes as far as an upload; otherwise
             // no request would be there to count.
             return cmd::DiagnosticsCollect{true, protocol::DiagnosticsUploadApproval{true, true, std::nullopt}, base};
         }},
    };
    for (const auto& [name, make] : commands) {
        SCOPED_TRACE(name);
        // Cleared before every question, so the counts below belong to a single request.
        backend.clear_requests();
        EXPECT_EQ(code_of(ask(make(std::nullopt))), "network_unavailable");
        EXPECT_TRUE(backend.requests().empty());
        for (const std::string blank : {"", " \t "}) {
            backend.clear_requests();
            auto a = ask(make(blank));
            EXPECT_EQ(code_of(a), "backend_unavailable") << protocol::json::to_compact(a.error);
            // Exactly one request also shows that the 503 is not retried within the command.
            EXPECT_EQ(backend.requests().size(), 1u);
        }
    }
}

// The posted action q1 is not simply executed: the loop polls next-action and runs what it is
// handed, here an older action first, until the requested one has been completed.
TEST_F(SetupAnswers, ARequestedActionRunsWithinTheRequest) {
    attached();
    backend.route("POST", kRun + "actions",
                  FakeReply::json(R"({"id":"q1","action_type":"install_source","source":"pi"})"));
    backend.route("POST", kRun + "heartbeat", FakeReply::json("{}"));
    // The replies are handed out in turn. The first poll yields "old", which has to be run and
    // completed before the second yields q1; a third would find no action.
    backend.route("GET", kRun + "next-action",
                  {FakeReply::json(R"({"action":{"id":"old","action_type":"verify_source"}})"),
                   FakeReply::json(R"({"action":{"id":"q1","action_type":"install_source","source":"pi"}})"),
                   FakeReply::json("{}")});
    for (const char* id : {"old", "q1"}) {
        backend.route("POST", kRun + "actions/" + id + "/events", FakeReply::json("{}"));
        // Each completion returns its own status, done-old or done-q1, so the final payload tells
        // which completion it was taken from.
        backend.route("POST", kRun + "actions/" + id + "/complete", FakeReply::json(detail(std::string("done-") + id)));
    }
    auto a = ask(cmd::SetupAction{SourceKind::Pi, "\tinstall_source", std::nullopt});
    // The request succeeds although the install itself fails, because the failure is reported to
    // the backend through the completion and not to the caller as an error.
    ASSERT_TRUE(a.ok) << protocol::json::to_compact(a.error);
    EXPECT_EQ(backend.requests("POST", kRun + "actions")[0].body,
              R"({"action_type":"install_source","payload":{"reason":"companion_setup_continue"},)"
              R"("requested_by":"companion_app","source":"pi"})");
    EXPECT_EQ(a.payload.find("status")->as_string(), "done-q1");
    // Both actions that were run are listed, the older one included.
    ASSERT_EQ(a.payload.find("actions")->as_array().size(), 2u);
    // The requested install ran within the request: it asked for its install
    // session (this backend has none to give) and its failure was completed.
    EXPECT_EQ(backend.requests("POST", kRun + "install-sessions").size(), 1u);
    EXPECT_THAT(backend.requests("POST", kRun + "actions/q1/complete")[0].body, HasSubstr(R"("status":"failed")"))
        << backend.requests("POST", kRun + "actions/q1/complete")[0].body;

    // Queued, but the poll hands out nothing.
    backend.route("GET", kRun + "next-action", FakeReply::json(R"({"action":null})"));
    // The post still succeeds, but without a completed action there is no run detail to build a
    // payload from, so the request ends in an error.
    EXPECT_EQ(message_of(ask(cmd::SetupAction{SourceKind::Pi, "verify_source", std::nullopt})),
              "invalid local control request: queued setup action did not return a setup-run detail");
}

TEST_F(SetupAnswers, ATokenExpiredAtTheAnswerIsRefreshed) {
    store_device();
    attached("old-token");
    // The status together with this message marks the token as the problem and leads to a refresh
    // instead of a plain refusal.
    backend.route("POST", kRun + "answers",
                  FakeReply::json(R"({"detail":"Setup run companion token is invalid"})", 403));
    backend.route("POST", kRun + "refresh",
                  FakeReply::json(R"({"setup_run_token":"new","expires_at":"2026-09-01T00:00:00Z","setup_run_id":"run_5"})"));
    // The refresh moves the connection to run_5, so the repeated answer goes to that run's route.
    // It is spelled out because kRun is fixed to run_1.
    backend.route("POST", "/api/v1/setup-runs/run_5/local-client/answers", FakeReply::json(detail("ok")));
    auto a = ask(cmd::SetupAnswer{SourceKind::Codex, "disable_source", std::nullopt});
    ASSERT_TRUE(a.ok) << protocol::json::to_compact(a.error);
    // The reply's own detail still says run_1, so this id comes from the refreshed connection and
    // not from the body.
    EXPECT_EQ(a.payload.find("setup_run_id")->as_string(), "run_5");
    // The last logged request is the repeated answer, and it must carry the new token.
    EXPECT_EQ(*backend.requests().back().header("X-Krelo-Setup-Run-Token"), "new");
}

}  // namespace
}  // namespace krelo::service::testing
