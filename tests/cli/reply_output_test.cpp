/*
 * Runs the status command against a fake daemon that answers with a canned reply, then checks the
 * exit status and what lands on stdout and stderr. The daemon is put on the harness's socket path
 * before the command runs, and its recorded requests show afterwards how often the command asked.
 * The same reply is looked at in human, --json and --json --watch mode, since each mode prints it
 * differently. The last two tests call the summary and text-filter functions directly, with no
 * socket.
 */
#include <unistd.h>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "cli/cli_harness.h"
#include "krelo-cli/output.h"
#include "protocol/json/reader.h"

using ::testing::HasSubstr;

namespace krelo::cli::testing {
namespace {

// Builds balanced empty arrays, so nested(2) is "[[]]". Zero levels gives an empty string, which
// is not a JSON value.
std::string nested(int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "[";
    for (int i = 0; i < levels; ++i) s += "]";
    return s;
}

// A failing reply is matched through out_contains too, because in Json mode the error text goes to
// stdout.
struct ReplyCase {
    std::string name;
    std::string reply;
    int status;
    std::string out_contains;  // Json mode output
};

// Each reply as the daemon might send it, read through a real socket.
TEST(Replies, ReadStrictlyAndMappedToExitStatuses) {
    // The % is a slot that with_code fills with an error code. The "ok with error" case also cuts
    // the text at that spot, so no other % may come before it.
    const std::string err = R"("error":{"code":"%","message":"m","retryable":false,"details":{}})";
    auto with_code = [&](const std::string& code) {
        std::string e = err;
        e.replace(e.find('%'), 1, code);
        return R"({"request_id":"r","ok":false,)" + e + "}";
    };
    // The reply object is itself one level, so nested(126) makes 127 levels and is read, while
    // nested(127) makes 128 and is refused. 18446744073709551615 is 2^64-1, beyond a signed 64-bit
    // integer and beyond what a double holds exactly. Bytes that are not UTF-8 fail at the read
    // step, before parsing, hence the different text. An ok:false reply without an error parses,
    // but ends with 70 instead of 10.
    const std::vector<ReplyCase> cases = {
        {"ok only", R"({"request_id":"r","ok":true})", 0, "null"},
        {"payload null", R"({"request_id":"r","ok":true,"payload":null})", 0, "null"},
        {"ok with error kept as success", R"({"request_id":"r","ok":true,"payload":{"b":1,"a":2},)" + err.substr(0, err.find('%')) + R"(internal","message":"m","retryable":false,"details":{}}})", 0, "{\n  \"a\": 2,\n  \"b\": 1\n}"},
        {"big integer keeps digits", R"({"request_id":"r","ok":true,"payload":{"n":18446744073709551615}})", 0, "18446744073709551615"},
        {"unknown keys skipped", R"({"x":[1,{"y":2}],"ok":true,"request_id":"r","payload":1})", 0, "1"},
        {"trailing line feed", "{\"request_id\":\"r\",\"ok\":true}\n", 0, "null"},
        {"127 levels", R"({"request_id":"r","ok":true,"payload":)" + nested(126) + "}", 0, "["},
        {"128 levels", R"({"request_id":"r","ok":true,"payload":)" + nested(127) + "}", 10, "parse socket response"},
        {"missing daemon error", R"({"request_id":"r","ok":false})", 70, "missing daemon error"},
        {"unknown code", with_code("brand_new"), 10, "parse socket response"},
        {"code case", with_code("Internal"), 10, "parse socket response"},
        {"duplicate payload", R"({"request_id":"r","ok":true,"payload":null,"payload":1})", 10, "parse socket response"},
        {"duplicate ok", R"({"request_id":"r","ok":true,"ok":true})", 10, "parse socket response"},
        {"missing ok", R"({"request_id":"r"})", 10, "parse socket response"},
        {"details null", R"({"request_id":"r","ok":false,"error":{"code":"internal","message":"m","retryable":true,"details":null}})", 10, "parse socket response"},
        {"no details", R"({"request_id":"r","ok":false,"error":{"code":"internal","message":"m","retryable":true}})", 10, "parse socket response"},
        {"fractional detail", R"({"request_id":"r","ok":false,"error":{"code":"internal","message":"m","retryable":true,"details":{"s":1.5}}})", 10, "parse socket response"},
        {"error as string", R"({"request_id":"r","ok":false,"error":"boom"})", 10, "parse socket response"},
        {"second object", R"({"request_id":"r","ok":true}{})", 10, "parse socket response"},
        {"not an object", R"("ok")", 10, "parse socket response"},
        {"empty", "", 10, "parse socket response"},
        {"not utf-8", "{\"request_id\":\"r\xff\",\"ok\":true}", 10, "read socket response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness and daemon for each case keep the request count below to this case alone.
        CliHarness h;
        FakeDaemon daemon(h.socket(), {c.reply});
        auto r = h.run({"status", "--json", "--socket", h.socket().string()});
        EXPECT_EQ(r.status, c.status);
        EXPECT_THAT(r.out, HasSubstr(c.out_contains)) << r.out;
        // Holds for the failing cases as well: in Json mode stderr stays empty whatever the exit
        // status.
        EXPECT_TRUE(r.err.empty());
        // One request even when the reply can't be read, so the command must not ask again after a
        // parse failure.
        EXPECT_EQ(daemon.requests().size(), 1u);
    }
}

// Every error code the daemon can answer ends the run with its own exit
// status, in each output mode.
TEST(Replies, EveryErrorCodeEndsWithItsExitStatus) {
    // Statuses are not unique: permission_denied and manual_fence_review_required both give 50.
    // The number alone can't tell them apart, which is why the code in the output is checked too.
    const std::vector<std::pair<std::string, int>> codes = {
        {"daemon_unavailable", 10},
        {"local_auth_failed", 11},
        {"local_client_not_trusted", 12},
        {"account_reset_required", 13},
        {"backend_unreachable", 14},
        {"backend_rejected", 15},
        {"backend_unavailable", 16},
        {"backend_response_unexpected", 17},
        {"source_unsupported", 20},
        {"source_not_found", 21},
        {"repair_locked", 30},
        {"network_unavailable", 40},
        {"permission_denied", 50},
        {"manual_fence_review_required", 50},
        {"needs_user_action", 60},
        {"timed_out", 61},
        {"invalid_request", 2},
        {"internal", 70},
    };
    for (const auto& [code, status] : codes) {
        SCOPED_TRACE(code);
        CliHarness h;
        const std::string reply = R"({"request_id":"r","ok":false,"error":{"code":")" + code +
                                  R"(","message":"m","retryable":false,"details":{}}})";
        // The list holds one reply, yet the three runs below are each expected to receive it.
        FakeDaemon daemon(h.socket(), {reply});
        const std::string socket = h.socket().string();
        auto human = h.run({"status", "--socket", socket});
        EXPECT_EQ(human.status, status);
        EXPECT_EQ(human.err, "m\n");
        auto json = h.run({"status", "--json", "--socket", socket});
        EXPECT_EQ(json.status, status);
        // The space after the colon belongs to the indented --json form; the watch lines are
        // compact and have none.
        EXPECT_THAT(json.out, HasSubstr("\"code\": \"" + code + "\"")) << json.out;
        auto watch = h.run({"status", "--json", "--watch", "--socket", socket});
        EXPECT_EQ(watch.status, status);
        // The closing comma makes the number match whole: without it, status 2 would also match an
        // exit code of 20.
        EXPECT_THAT(watch.out, HasSubstr(R"("event":"final","exit_code":)" + std::to_string(status) + ","))
            << watch.out;
        EXPECT_EQ(daemon.requests().size(), 3u);
    }
}

TEST(Replies, ErrorPrintedInEachMode) {
    // The message mixes a carriage return, an escape character, U+0085 and a tab, so that each
    // mode shows which of them it drops, escapes or passes on.
    const std::string reply =
        R"({"request_id":"r9","ok":false,"error":{"code":"backend_rejected","message":"bad\r\u001b[31m\u0085x\ty","retryable":true,"details":{"z":1,"a":"s"}}})";
    CliHarness h;
    FakeDaemon daemon(h.socket(), {reply});
    auto human = h.run({"status", "--socket", h.socket().string()});
    EXPECT_EQ(human.status, 15);
    // Human mode drops the control characters but keeps the tab. Only the escape character itself
    // goes, so the "[31m" after it stays as plain text.
    EXPECT_EQ(human.err, "bad[31mx\ty\n");
    EXPECT_EQ(human.out, "");
    auto json = h.run({"status", "--json", "--socket", h.socket().string()});
    EXPECT_EQ(json.out,
              "{\n  \"error\": {\n    \"code\": \"backend_rejected\",\n    \"message\": \"bad\\r\\u001b[31m\xc2\x85x\\ty\",\n"
              "    \"retryable\": true,\n    \"details\": {\n      \"a\": \"s\",\n      \"z\": 1\n    }\n  }\n}\n");
    auto watch = h.run({"status", "--json", "--watch", "--socket", h.socket().string()});
    const std::string id = "req_" + std::to_string(::getpid());
    // The progress line carries the request id made from the process id, the final line the id
    // from the reply, r9. Unlike --json, this form sorts the keys at every level, so details comes
    // before message.
    EXPECT_EQ(watch.out,
              R"({"command":"status","event":"progress","protocol_version":15,"request_id":")" + id +
                  R"(","stage":"request_started"})" "\n"
                  R"({"error":{"code":"backend_rejected","details":{"a":"s","z":1},"message":"bad\r\u001b[31m)" "\xc2\x85"
                  R"(x\ty","retryable":true},"event":"final","exit_code":15,"ok":false,"request_id":"r9"})" "\n");
}

TEST(Replies, SuccessInEachMode) {
    CliHarness h;
    FakeDaemon daemon(h.socket(), {R"({"request_id":"r7","ok":true,"payload":{"daemon":"run\u0007ning","b":[]}})"});
    auto human = h.run({"status", "--socket", h.socket().string()});
    EXPECT_EQ(human.out, "Krelo local daemon: running\n");
    auto watch = h.run({"status", "--json", "--watch", "--socket", h.socket().string()});
    // Skips the progress line, whose id changes from run to run. With no line feed, find gives
    // npos, and adding 1 wraps to 0, so the whole output is kept and the comparison fails.
    auto second = watch.out.substr(watch.out.find('\n') + 1);
    EXPECT_EQ(second, R"({"event":"final","exit_code":0,"ok":true,"payload":{"b":[],"daemon":"run\u0007ning"},"request_id":"r7"})" "\n");
}

TEST(Output, HumanSummaryRules) {
    // The rows fix which field wins. A message counts only as an object with text; as a string it
    // is passed over for daemon. A status that is present but not a string gives "ok" and does not
    // fall through to state. An empty account is passed over, so schema_version or status decides.
    // Anything else, even an array or null, ends as "ok".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"message":{"text":"hi"},"daemon":"d"})", "hi"},
        {R"({"message":"str","daemon":"d"})", "Krelo local daemon: d"},
        {R"({"source":"codex","status":3,"state":"s"})", "Krelo codex: ok"},
        {R"({"source":"codex","state":"ready"})", "Krelo codex: ready"},
        {R"({"source":"codex"})", "Krelo codex: ok"},
        {R"({"account":{"state":"linked"}})", "Krelo account: linked"},
        {R"({"account":{},"schema_version":"agent_context.v1"})", "Krelo context: ok"},
        {R"({"account":{},"status":"waiting"})", "waiting"},
        {R"([1])", "ok"},
        {R"(null)", "ok"},
        {R"({})", "ok"},
    };
    for (const auto& [payload, text] : cases) {
        auto v = protocol::json::parse(payload);
        // Must stop the test here, since the next line dereferences v.
        ASSERT_TRUE(v) << payload;
        EXPECT_EQ(human_summary(*v), text) << payload;
    }
}

TEST(Output, PrintableTextDropsControls) {
    // The literal is split after \x1b and \x85 because the next letters, c and d, are hex digits
    // and would be read into the escape. U+0085 and U+00A0 share the lead byte c2, yet only the
    // first is dropped, so the filter can't judge by single bytes.
    EXPECT_EQ(printable_text("a\rb\x1b" "c\xc2\x85" "d\te\nf\x7f\xc2\xa0g"), "abcd\te\nf\xc2\xa0g");
}

}  // namespace
}  // namespace krelo::cli::testing
