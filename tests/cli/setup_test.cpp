/*
 * Runs setup and login against a fake daemon that answers from a scripted list, then checks exit
 * status, output, commands sent, waits and opened URLs. Conversation tests build the harness
 * first, start the daemon on its socket and then run the command, since the client needs a
 * listener with its replies in place. The scripts follow the path from setup through auth_start
 * and auth_complete back to setup. Other tests call the URL policy, the payload exit codes and the
 * default browser opener directly.
 */
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "cli/cli_harness.h"
#include "cli/program_run.h"
#include "krelo-core/platform/url_opener.h"
#include "krelo-core/tool_paths.h"
#include "protocol/json/reader.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::cli::testing {
namespace {

std::string ok(const std::string& payload) { return R"({"request_id":"r","ok":true,"payload":)" + payload + "}"; }
// Code and message are pasted between quotes without escaping, so neither may hold a quote or a
// backslash. Details must already be valid JSON.
std::string error(const std::string& code, const std::string& message, const std::string& details = "{}") {
    return R"({"request_id":"r","ok":false,"error":{"code":")" + code + R"(","message":")" + message +
           R"(","retryable":true,"details":)" + details + "}}";
}
const std::string kClaim =
    ok(R"({"claim_code":"ABCD","claim_url":"https://krelo.example/claim","nonce":"n-secret-9","expires_at":"later"})");

// A request that does not parse or has no command becomes "?", so a comparison fails at its
// position instead of the list coming out short.
std::vector<std::string> commands(const FakeDaemon& d) {
    std::vector<std::string> out;
    for (const auto& r : d.requests()) {
        auto v = protocol::json::parse(r);
        out.push_back(v && v->find("command") ? v->find("command")->as_string() : "?");
    }
    return out;
}

// Setup asks for a sign-in, auth_start hands over the claim, auth_complete is first pending and
// then approved, and setup reports running and at last succeeded. The pending hint is in mixed
// case, so its match must ignore case.
TEST(Setup, BrowserSignInToCompletion) {
    CliHarness h;
    FakeDaemon d(h.socket(), {error("needs_user_action", "sign in"), kClaim,
                              error("needs_user_action", "wait", R"({"hint":"Setup Claim Is Pending"})"), ok("{}"),
                              ok(R"({"status":"running"})"), ok(R"({"status":"succeeded","message":{"text":"Connected"}})")});
    auto r = h.run({"setup", "--socket", h.socket().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(commands(d), (std::vector<std::string>{"setup", "auth_start", "auth_complete", "auth_complete", "setup", "setup"}));
    EXPECT_EQ(r.out,
              "Opened Krelo in your browser.\nOpen: https://krelo.example/claim\nCode: ABCD\n"
              "Waiting for browser approval.\nBrowser approval received. Continuing setup.\nConnected\n");
    EXPECT_EQ(h.opened, std::vector<std::string>{"https://krelo.example/claim"});
    // Two waits of 2000 ms: one after the pending auth_complete, one after the running setup
    // payload.
    EXPECT_EQ(h.slept, std::chrono::milliseconds(4000));
    ASSERT_GE(d.requests().size(), 3u) << "the conversation ended before the claim's completion";
    EXPECT_THAT(d.requests()[2], HasSubstr(R"("claim_code":"ABCD","nonce":"n-secret-9")"));
    EXPECT_THAT(r.out, Not(HasSubstr("n-secret-9")));
    // One request id for the whole conversation.
    auto id = protocol::json::parse(d.requests()[0])->find("request_id")->as_string();
    for (const auto& req : d.requests()) EXPECT_THAT(req, HasSubstr(id));
}

// A pending answer to "auth_complete" is a pending answer even when its
// message also says there is no pending sign-in claim: the pending test
// comes first.
TEST(Setup, PendingDetailsWinOverTheNoPendingClaimMessage) {
    CliHarness h;
    // The second message alone would pass for an approval. The hint in the details makes it
    // pending, so the client waits 2000 ms and sends auth_complete again.
    FakeDaemon d(h.socket(), {error("needs_user_action", "sign in"), kClaim,
                              error("needs_user_action", "No pending Krelo sign-in claim",
                                    R"({"hint":"setup claim is pending"})"),
                              ok("{}"), ok(R"({"status":"succeeded"})")});
    auto r = h.run({"setup", "--socket", h.socket().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(commands(d), (std::vector<std::string>{"setup", "auth_start", "auth_complete", "auth_complete", "setup"}));
    EXPECT_EQ(h.slept, std::chrono::milliseconds(2000));
    // Without the pending details, the same message counts as the approval.
    CliHarness again;
    // Here the details are the empty default, so the single auth_complete counts as approved: four
    // requests instead of five.
    FakeDaemon d2(again.socket(), {error("needs_user_action", "sign in"), kClaim,
                                   error("needs_user_action", "No pending Krelo sign-in claim"),
                                   ok(R"({"status":"succeeded"})")});
    auto approved = again.run({"setup", "--socket", again.socket().string()});
    EXPECT_EQ(approved.status, 0) << approved.err;
    EXPECT_EQ(commands(d2), (std::vector<std::string>{"setup", "auth_start", "auth_complete", "setup"}));
    EXPECT_THAT(approved.out, HasSubstr("Browser approval received. Continuing setup.\n"));
}

// Ways the conversation ends after a claim was started.
TEST(Setup, EndingsAfterTheClaim) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> replies;
        int status;
        std::vector<std::string> sent;
        std::string err;
    };
    // The daemon's message becomes the error output and its code picks the exit status: 15 for
    // backend_rejected, 60 for needs_user_action. In the second row setup still asks for a sign-in
    // after the approval; starting another claim there could go round for ever.
    const std::vector<Case> cases = {
        {"auth_complete refused",
         {error("needs_user_action", "sign in"), kClaim, error("backend_rejected", "claim refused")},
         15,
         {"setup", "auth_start", "auth_complete"},
         "claim refused\n"},
        {"needs_user_action after the approval starts no second claim",
         {error("needs_user_action", "sign in"), kClaim, ok("{}"), error("needs_user_action", "still not signed in")},
         60,
         {"setup", "auth_start", "auth_complete", "setup"},
         "still not signed in\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CliHarness h;
        FakeDaemon d(h.socket(), c.replies);
        auto r = h.run({"setup", "--socket", h.socket().string()});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(commands(d), c.sent);
        EXPECT_EQ(r.err, c.err);
    }
}

// The daemon goes away while the browser approval is awaited.
TEST(Setup, TransportFailureMidConversation) {
    CliHarness h;
    auto d = std::make_unique<FakeDaemon>(
        h.socket(), std::vector<std::optional<std::string>>{
                        error("needs_user_action", "sign in"), kClaim,
                        error("needs_user_action", "wait", R"({"a":"setup claim is pending"})")});
    std::vector<std::string> sent;
    // Runs at the wait after the pending answer. The commands are copied out first because the
    // recorded requests go away with the daemon; the next request then finds nobody on the socket.
    setup_hooks().sleep = [&](std::chrono::milliseconds) {
        sent = commands(*d);
        d.reset();
    };
    auto r = h.run({"setup", "--json", "--watch", "--socket", h.socket().string()});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(sent, (std::vector<std::string>{"setup", "auth_start", "auth_complete"}));
    // Cuts out the last line, starting at size - 2 to step over the final newline. For "a\nb\n"
    // the search starts at index 2, finds the newline at 1 and keeps "b\n". With a single line
    // nothing is found, and npos + 1 wraps to 0, which keeps it all.
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_THAT(last, HasSubstr(R"("code":"daemon_unavailable")")) << r.out;
    EXPECT_THAT(last, HasSubstr("connect socket " + h.socket().string())) << last;
    EXPECT_THAT(last, HasSubstr(R"("event":"final","exit_code":10,"ok":false)")) << last;
}

// A time-out after a waiting setup payload and a later claim reports that
// payload, marked timed out, with the claim's facts added.
TEST(Setup, TimeOutAfterAWaitingPayloadAndALaterClaim) {
    CliHarness h;
    // The running payload costs 2 of the 3 seconds before the second setup leads to a claim. The
    // wait after the pending auth_complete uses up the rest, so auth_complete is sent once.
    FakeDaemon d(h.socket(), {ok(R"({"status":"running","setup_run_id":"sr_1","next_action":null})"),
                              error("needs_user_action", "sign in"), kClaim,
                              error("needs_user_action", "wait", R"({"a":"setup claim is pending"})")});
    auto r = h.run({"setup", "--json", "--timeout", "3", "--socket", h.socket().string()});
    EXPECT_EQ(r.status, 61);
    EXPECT_EQ(commands(d), (std::vector<std::string>{"setup", "setup", "auth_start", "auth_complete"}));
    // The saved payload keeps its setup_run_id while its status changes from running to timed_out.
    // Comparing the whole text also shows that the nonce is left out.
    EXPECT_EQ(r.out,
              "{\n  \"browser_open_error\": null,\n  \"browser_opened\": true,\n  \"claim_code\": \"ABCD\",\n"
              "  \"claim_url\": \"https://krelo.example/claim\",\n  \"next_action\": null,\n"
              "  \"setup_run_id\": \"sr_1\",\n  \"status\": \"timed_out\",\n  \"timeout_seconds\": 3\n}\n");
}

TEST(Setup, ZeroTimeoutSendsNothing) {
    CliHarness h;
    // The daemon is up and would answer, so an empty request list shows that the limit is checked
    // before the first send.
    FakeDaemon d(h.socket(), {ok("{}")});
    auto r = h.run({"login", "--timeout", "0", "--json", "--socket", h.socket().string()});
    EXPECT_EQ(r.status, 61);
    EXPECT_TRUE(d.requests().empty());
    auto watch = h.run({"login", "--timeout", "0", "--json", "--watch", "--socket", h.socket().string()});
    EXPECT_EQ(std::count(watch.out.begin(), watch.out.end(), '\n'), 1);
    EXPECT_THAT(watch.out, HasSubstr(R"("event":"final","exit_code":61,"ok":false)")) << watch.out;
}

TEST(Setup, TimeOutWhileClaimPending) {
    CliHarness h;
    // A failing opener does not end the conversation, because the user can still open the URL by
    // hand.
    h.open_result = "open exited with status exit status: 4";
    // Three replies meet four requests, so the last one has to serve both auth_complete calls: one
    // at the start, one after the first 2 second wait. The 3 second limit falls in the second
    // wait.
    FakeDaemon d(h.socket(), {error("needs_user_action", "x"), kClaim,
                              error("needs_user_action", "wait", R"({"a":"setup claim session is pending"})")});
    auto r = h.run({"setup", "--json", "--timeout", "3", "--socket", h.socket().string()});
    EXPECT_EQ(r.status, 61);
    auto v = protocol::json::parse(r.out);
    ASSERT_TRUE(v) << r.out;
    EXPECT_EQ(v->find("status")->as_string(), "timed_out");
    EXPECT_EQ(v->find("timeout_seconds")->as_u64(), 3u);
    EXPECT_EQ(v->find("browser_open_error")->as_string(), "open exited with status exit status: 4");
    // No setup payload came in to build on here, so the report carries a wait object, unlike the
    // one made from a saved payload.
    EXPECT_TRUE(v->find("wait")->find("enabled")->as_bool());
    EXPECT_THAT(r.out, Not(HasSubstr("n-secret-9")));
    EXPECT_EQ(commands(d), (std::vector<std::string>{"setup", "auth_start", "auth_complete", "auth_complete"}));
}

TEST(Setup, NoWaitAndNoBrowser) {
    CliHarness h;
    FakeDaemon d(h.socket(), {error("needs_user_action", "x"), kClaim});
    // --no-wait ends the conversation once the claim is there. Exit 60 says that the user has to
    // act, and no auth_complete is sent.
    auto r = h.run({"setup", "--no-wait", "--no-browser", "--json", "--watch", "--socket", h.socket().string()});
    EXPECT_EQ(r.status, 60);
    EXPECT_TRUE(h.opened.empty());
    EXPECT_THAT(r.out, HasSubstr(R"("browser_open_error":null,"browser_opened":false,"claim_code":"ABCD")")) << r.out;
    EXPECT_THAT(r.out, HasSubstr(R"("stage":"browser_claim_started","wait":{"enabled":false,"timeout_seconds":300})"));
    EXPECT_THAT(r.out, HasSubstr(R"("exit_code":60,"ok":false)"));
    EXPECT_EQ(commands(d), (std::vector<std::string>{"setup", "auth_start"}));
}

TEST(Setup, StaleSetupRunStartsAClaimOnlyWhenItMatches) {
    struct Case {
        std::string details, message;
        bool claim;
    };
    // The endpoint matches even with "/API" in capitals, but the status must be the number 404,
    // neither 402 nor the string "404". "Setup run expired" counts in the details and not in the
    // message, while "attach an active setup run" does count in the message.
    const std::vector<Case> cases = {
        {R"({"endpoint":"/API/v1/setup-runs/9/local-client/x","status":404})", "m", true},
        {R"({"endpoint":"/api/v1/setup-runs/9/local-client/x","status":402})", "m", false},
        {R"({"endpoint":"/api/v1/setup-runs/9/local-client/x","status":"404"})", "m", false},
        {R"({"body_excerpt":"Setup Run EXPIRED"})", "m", true},
        {R"({})", "setup run expired", false},
        {R"({})", "Please ATTACH an active setup run", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.details + c.message);
        CliHarness h;
        FakeDaemon d(h.socket(), {error("backend_rejected", c.message, c.details), kClaim});
        auto r = h.run({"setup", "--no-wait", "--socket", h.socket().string()});
        // With a claim started, --no-wait stops at 60 after two requests. Otherwise the refusal
        // stands, with 15 after one request.
        EXPECT_EQ(r.status, c.claim ? 60 : 15);
        EXPECT_EQ(d.requests().size(), c.claim ? 2u : 1u);
    }
}

TEST(Setup, ClaimedCodeIsCompletedThenDropped) {
    CliHarness h;
    // The first completion is pending, so the second setup sends CODE1 again. The second one
    // succeeds, so the third setup sends null; without the drop it would offer a used code.
    FakeDaemon d(h.socket(), {error("needs_user_action", "x", R"({"k":"Setup code is claimed"})"),
                              error("needs_user_action", "p", R"({"k":"setup claim is pending"})"),
                              error("needs_user_action", "x", R"({"k":"setup code is claimed"})"), ok("{}"),
                              ok(R"({"status":"completed"})")});
    auto r = h.run({"setup", "--claim-code", "CODE1", "--socket", h.socket().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(commands(d), (std::vector<std::string>{"setup", "auth_complete_pending", "setup", "auth_complete_pending", "setup"}));
    ASSERT_GE(d.requests().size(), 5u) << "the conversation ended before the last setup";
    EXPECT_THAT(d.requests()[2], HasSubstr(R"("claim_code":"CODE1")"));
    EXPECT_THAT(d.requests()[4], HasSubstr(R"("claim_code":null)"));
}

TEST(Setup, AuthStartPayloadMustCarryTheClaim) {
    CliHarness h;
    FakeDaemon d(h.socket(), {error("needs_user_action", "x"), ok(R"({"claim_code":"A","claim_url":5})")});
    auto r = h.run({"setup", "--socket", h.socket().string()});
    EXPECT_EQ(r.status, 70);
    EXPECT_EQ(r.err, "auth_start response missing claim_url\n");
}

TEST(Setup, ClaimUrlPolicy) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://krelo.example", true},          {"https://h:8443/p?q", true},
        {"http://localhost:3000/c", true},        {"http://127.0.0.1/c", true},
        {"http://example.com/c", false},          {"HTTPS://krelo.example", false},
        {"https://user@krelo.example/", false},   {"https://:443/", false},
        {"krelo.example/claim", false},           {"https://krelo.example?x=a@b", true},
        {"javascript://alert", false},            {"file:///etc/passwd", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(claim_url_allowed(url), allowed) << url;
}

TEST(Setup, RefusedUrlIsReportedAndNotOpened) {
    CliHarness h;
    FakeDaemon d(h.socket(), {error("needs_user_action", "x"),
                              ok(R"({"claim_code":"C","claim_url":"http://evil.example/\u001bx","nonce":"n"})")});
    auto r = h.run({"setup", "--no-wait", "--socket", h.socket().string()});
    EXPECT_TRUE(h.opened.empty());
    EXPECT_EQ(r.out.substr(0, r.out.find("Code:")),
              "Could not open the browser automatically: refused to open untrusted claim URL (http://evil.example/x); "
              "open it manually if you trust it\nOpen: http://evil.example/x\n");
}

TEST(Setup, PayloadExitCodes) {
    // A payload that is no object, or has no string as status, gives 0 whatever else it holds.
    // Failed gives 70 even beside a question. With a status such as "x", a next_question of false
    // gives 60 but null gives 0. "waiting" must match whole, so "waiting_for" gives 0.
    const std::vector<std::pair<std::string, std::uint32_t>> cases = {
        {R"({"next_action":{}})", 0},
        {R"({"status":3,"next_action":{}})", 0},
        {R"([1])", 0},
        {R"({"status":"failed","next_question":{}})", 70},
        {R"({"status":"cancelled"})", 70},
        {R"({"status":"Succeeded"})", 0},
        {R"({"status":"Succeeded","next_action":1})", 60},
        {R"({"status":"x","next_question":false})", 60},
        {R"({"status":"x","next_question":null})", 0},
        {R"({"status":"waiting"})", 60},
        {R"({"status":"waiting_for"})", 0},
        {R"({"status":"timed_out"})", 61},
    };
    for (const auto& [payload, code] : cases)
        EXPECT_EQ(setup_payload_exit_code(*protocol::json::parse(payload)), code) << payload;
}

// The opener the setup conversation runs by default: the tool table's, with
// the claim URL as its one argument, waited for no longer than its bound.
// One still running then has most likely put the browser up: the claim
// counts as opened and the opener is left running.
TEST(SetupBrowser, TheOpenerGetsTheUrlAndHasABound) {
    const auto opener = setup_hooks().open_url;  // the default: no harness replaced it yet
    TempDir dir;
    platform::ScopedUrlOpenerTimeout wait(std::chrono::milliseconds(300));
    const auto still_running = dir.path() / "still-running";
    const auto args = dir.path() / "args";
    // A shell would act on the &, the $(x) and the space, so getting the same text back proves
    // that the URL travels as one plain argument.
    const std::string url = "https://krelo.example/claim?a=1&b=$(x) y";
    struct Case {
        const char* name;
        std::string script;  // none: no program there
        std::optional<std::string> error;
    };
    // printf '%s' adds no newline, so the file can be compared as a whole. In the third script
    // exec turns the shell into sleep under the same process id, so the id written by echo $$
    // stays the one to signal.
    const std::vector<Case> cases{
        {"opened", "printf '%s' \"$1\" > '" + args.string() + "'\n", std::nullopt},
        {"refused", "exit 4\n", "open exited with status exit status: 4"},
        {"still running", "echo $$ > '" + still_running.string() + "'\nexec sleep 1000\n", std::nullopt},
        {"missing", "", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto program = dir.path() / (std::string("open-") + c.name);
        if (!c.script.empty()) write_script(program, c.script);
        core::ScopedToolPath tool(core::Tool::Open, program.string());
        auto error = opener(url, OutputMode::Json);
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(read_text(args), url);
    // Not ended at the bound: it goes only when the test ends it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The script may write its id after the opener has returned, so the file is polled.
    while (read_text(still_running).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The leading "0" turns an empty file into 0 where stol would throw. Base 10 is the default,
    // so "01234" still reads as 1234.
    const pid_t pid = static_cast<pid_t>(std::stol("0" + read_text(still_running)));
    // The test must stop here on 0, because kill(0, SIGKILL) would end its own process group.
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);
    // A negative id addresses a process group, so this succeeds if the opener leads its own group.
    // It also ends a sleep that would run on for 1000 seconds.
    EXPECT_EQ(::kill(-pid, SIGKILL), 0);
}

}  // namespace
}  // namespace krelo::cli::testing
