// OTLP forwarding through a real relay to the fake backend: what goes
// upstream, what comes back, the relay-token cache with its expiry, the one
// retry after a 401, the base URL rule and every failure's 502.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fstream>
#include <string>

#include "krelo-core/clock.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/relay/relay_forward.h"
#include "relay_harness.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace krelo::service;
using krelo::testing::FakeReply;
using krelo::testing::RelayHarness;
using krelo::testing::RelayReply;
using krelo::testing::base64url_unpadded;
using krelo::testing::gzip_bytes;
using krelo::testing::relay_exchange;
using krelo::testing::http_request;
using krelo::testing::now_seconds;
using krelo::testing::relay_token_with_exp;

// Drives exports through a running relay whose backend is scripted, and judges it by what the
// backend recorded and what the client got back. Replies are queued per route and used in order,
// with the last one repeating, so the number and order of requests decide which answer each gets.
// Relay tokens are cached for the whole process, which is why loops over cases clear the cache
// before scripting new tokens. The last tests call the base URL, expiry and base64url functions
// directly, without an export.
FakeReply token_reply(const std::string& token) { return FakeReply::json(R"({"token":")" + token + R"(","expires_in":900})"); }

class RelayForward : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so tests may use the relay unchecked.
    // The device binding is written now because fetching a relay token depends on it.
    void SetUp() override {
        ASSERT_TRUE(h.relay) << h.start_error.message();
        h.write_device();
    }
    RelayReply post(std::string_view path, const std::vector<std::string>& headers, std::string_view body) {
        return relay_exchange(h.port(), http_request("POST", path, h.port(), headers, body));
    }
    // Counts what the backend has recorded since its last `clear_requests`, so it starts again
    // from zero wherever a test clears.
    std::size_t token_requests() const {
        return h.backend->requests("POST", "/api/v1/telemetry/devices/dev-1/relay-token").size();
    }
    RelayHarness h;
};

TEST_F(RelayForward, ExportGoesUpstreamUnderTheBearerTokenAndTheAnswerComesBack) {
    const std::string token = relay_token_with_exp(now_seconds() + 3600);
    h.script_tokens({token_reply(token)});
    FakeReply accepted = FakeReply::text(R"({"partialSuccess":{}})", 200);
    // The parameter after the semicolon shows that the type is returned to the client exactly as
    // the backend sent it.
    accepted.content_type = "application/x-protobuf; charset=binary";
    h.backend->route("POST", "/v1/metrics", accepted);
    // The explicit length keeps the zero byte in second place, where a plain C-string constructor
    // would stop after one byte. Nine also takes in the literal's closing zero, so the body ends
    // in one.
    const std::string protobuf("\x0a\x00\x12\x03\xff\xfe\r\n", 9);

    auto reply = post("/v1/metrics",
                      {"X-Krelo-Local-Relay: codex", "Content-Type: text/plain", "Content-Type: application/x-protobuf",
                       "User-Agent: exporter/1", "Cookie: session=1", "Authorization: Bearer agent-own"},
                      protobuf);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(*reply.header("Content-Type"), "application/x-protobuf; charset=binary");
    EXPECT_EQ(reply.body, R"({"partialSuccess":{}})");
    // The comparison covers order and number, so no other backend header may reach the client.
    EXPECT_EQ(reply.header_names(), (std::vector<std::string>{"Content-Type", "Content-Length", "Connection"}));

    auto token_calls = h.backend->requests("POST", "/api/v1/telemetry/devices/dev-1/relay-token");
    ASSERT_EQ(token_calls.size(), 1u);
    EXPECT_EQ(*token_calls[0].header("X-Krelo-Device-Secret"), "device-s3cret");
    EXPECT_EQ(*token_calls[0].header("Accept"), "application/json");
    EXPECT_EQ(*token_calls[0].header("Content-Type"), "application/json");
    // Compared as one exact string, so a change in key order or spacing fails here as well as a
    // change in value.
    EXPECT_EQ(token_calls[0].body, R"({"client_name":"krelo-service","client_version":"0.1.42",)"
                                   R"("machine_id":"krm_0123456789abcdef0123456789abcdef","platform":"macos",)"
                                   R"("source":"codex"})");

    auto exports = h.backend->requests("POST", "/v1/metrics");
    ASSERT_EQ(exports.size(), 1u);
    EXPECT_EQ(exports[0].body, protobuf);
    // The client sent its own Authorization header; the relay's token takes its place.
    EXPECT_EQ(*exports[0].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(*exports[0].header("Accept"), "application/json");
    EXPECT_EQ(*exports[0].header("Content-Type"), "application/x-protobuf") << "the last of two is kept";
    // The first three were sent by the client and must stop at the relay. Content-Encoding was not
    // sent, so none may be made up.
    for (const char* name : {"X-Krelo-Local-Relay", "User-Agent", "Cookie", "Content-Encoding"})
        EXPECT_EQ(exports[0].header(name), nullptr) << name;
}

TEST_F(RelayForward, ContentTypeDefaultEncodingPassedOnAndChunkedBodiesForwardedWhole) {
    h.script_tokens({token_reply(relay_token_with_exp(now_seconds() + 3600))});
    h.backend->route("POST", "/v1/traces", FakeReply::json("{}"));
    h.backend->route("POST", "/v1/logs", FakeReply::json("{}"));
    // 20 bytes of JSON and 70000 spaces make 70020 bytes, more than a 64 KiB buffer holds, so
    // forwarding can't depend on one such read.
    const std::string payload = "{\"resourceSpans\":[]}" + std::string(70000, ' ');

    // No Content-Type is sent here; the backend is expected to see application/x-protobuf further
    // down.
    EXPECT_EQ(post("/v1/traces", {}, "raw").status, 200);
    EXPECT_EQ(post("/v1/traces", {"Content-Type: application/json"}, payload).status, 200);
    std::string gz = gzip_bytes(payload);
    EXPECT_EQ(post("/v1/logs", {"Content-Type: application/json", "Content-Encoding: gzip"}, gz).status, 200);
    // A streamed export: chunked, no Content-Length.
    std::string chunked = "POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                          "Content-Type: application/x-protobuf\r\nContent-Encoding: gzip\r\n\r\n";
    for (std::size_t at = 0; at < gz.size(); at += 1000) {
        std::string piece = gz.substr(at, 1000);
        char size[16];
        // Chunk sizes are written in hexadecimal: a full piece of 1000 bytes is announced as 3e8.
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    // The chunk of size zero ends the body; without it the relay would go on waiting for more.
    chunked += "0\r\n\r\n";
    EXPECT_EQ(relay_exchange(h.port(), chunked).status, 200);

    auto traces = h.backend->requests("POST", "/v1/traces");
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(*traces[0].header("Content-Type"), "application/x-protobuf");
    EXPECT_EQ(traces[0].body, "raw");
    EXPECT_EQ(*traces[1].header("Content-Type"), "application/json");
    EXPECT_EQ(traces[1].body, payload);
    auto logs = h.backend->requests("POST", "/v1/logs");
    ASSERT_EQ(logs.size(), 2u);
    for (const auto& seen : logs) {
        EXPECT_EQ(*seen.header("Content-Encoding"), "gzip");
        // The fake backend decodes gzip bodies: what it read is the payload.
        EXPECT_EQ(seen.body, payload);
    }
    // The length is that of the compressed bytes, since the relay passes the gzip body on without
    // unpacking it.
    EXPECT_EQ(*logs[1].header("Content-Length"), std::to_string(gz.size())) << "sent in one piece with its length";
    EXPECT_EQ(logs[1].header("Transfer-Encoding"), nullptr);
}

TEST_F(RelayForward, TokenIsReusedOnlyWhileItsExpiryIsAhead) {
    struct Case {
        const char* name;
        std::string token;
        // 1 means the first post's token served all three posts; 3 means a fetch for every post.
        std::size_t token_requests_for_three;
    } cases[] = {
        {"exp an hour ahead", relay_token_with_exp(now_seconds() + 3600), 1},
        {"exp 20 seconds ahead", relay_token_with_exp(now_seconds() + 20), 3},
        {"one segment", relay_token_with_exp(std::nullopt), 3},
        {"payload padded", "h." + base64url_unpadded(R"({"exp":)" + std::to_string(now_seconds() + 3600) + "}") + "=.s", 3},
        {"exp fractional", "h." + base64url_unpadded(R"({"exp":)" + std::to_string(now_seconds() + 3600) + ".5}") + ".s", 3},
        {"exp a string", "h." + base64url_unpadded(R"({"exp":")" + std::to_string(now_seconds() + 3600) + "\"}") + ".s", 3},
        {"payload not JSON", "h." + base64url_unpadded("exp=1") + ".s", 3},
    };
    h.backend->route("POST", "/v1/traces", FakeReply::json("{}"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the hour-long token of the first case would serve the later ones and their
        // counts would be zero.
        clear_relay_token_cache();
        h.backend->clear_requests();
        h.script_tokens({token_reply(c.token)});
        // A token whose expiry can't be used is still good for the request it was fetched for, so
        // every post succeeds. With 20 seconds left, less than the 30-second margin, it counts as
        // expired at once.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(post("/v1/traces", {}, "span").status, 200);
        EXPECT_EQ(token_requests(), c.token_requests_for_three);
        for (const auto& seen : h.backend->requests("POST", "/v1/traces"))
            EXPECT_EQ(*seen.header("Authorization"), "Bearer " + c.token);
    }
}

TEST_F(RelayForward, CachedUntilThirtySecondsBeforeExp) {
    const std::int64_t t0 = 1'900'000'000;
    std::int64_t now = t0 * 1'000'000'000;
    // The lambda reads `now` by reference, so assigning to `now` moves the service's clock without
    // any waiting.
    krelo::core::ScopedClock clock([&] { return now; });
    // Token a expires at t0+3600 and is reusable until t0+3570. Token b is the last scripted
    // reply, so it answers the second fetch and every later one.
    h.script_tokens({token_reply(relay_token_with_exp(t0 + 3600, "a")), token_reply(relay_token_with_exp(t0 + 7200, "b"))});
    const std::string base = h.backend->base_url();
    ASSERT_TRUE(cached_relay_token(base, krelo::protocol::SourceKind::Codex));
    // One second before the limit: 3569 is still less than 3570, so no fetch may happen.
    now = (t0 + 3569) * 1'000'000'000LL;
    EXPECT_EQ(*cached_relay_token(base + "//", krelo::protocol::SourceKind::Codex), relay_token_with_exp(t0 + 3600, "a"))
        << "59 minutes 29 seconds later, and a base URL with trailing slashes is the same entry";
    EXPECT_EQ(token_requests(), 1u);
    // Another source is another entry.
    ASSERT_TRUE(cached_relay_token(base, krelo::protocol::SourceKind::ClaudeCode));
    EXPECT_EQ(token_requests(), 2u);
    // Exactly on the limit. The expiry must lie strictly ahead, so the entry is stale and the
    // third fetch brings token b.
    now = (t0 + 3570) * 1'000'000'000LL;
    EXPECT_EQ(*cached_relay_token(base, krelo::protocol::SourceKind::Codex), relay_token_with_exp(t0 + 7200, "b"));
    EXPECT_EQ(token_requests(), 3u);
}

TEST_F(RelayForward, OneRetryWithAFreshTokenAfterA401) {
    // The three may share the same expiry, so the id is what makes them differ and lets the
    // backend's record show which one was used.
    const std::string first = relay_token_with_exp(now_seconds() + 3600, "first");
    const std::string second = relay_token_with_exp(now_seconds() + 3600, "second");
    const std::string third = relay_token_with_exp(now_seconds() + 3600, "third");
    h.script_tokens({token_reply(first), token_reply(second), token_reply(third)});
    // The posts use up these answers in turn: the first takes 401 and 200, the second 403, the
    // third both remaining 401s. The final "{}" must stay unused; a second retry would reach it
    // and turn the last 401 into a 200.
    h.backend->route("POST", "/v1/logs",
                     {FakeReply::text("expired", 401), FakeReply::json(R"({"ok":1})"),
                      FakeReply::text("refused", 403), FakeReply::text("still expired", 401),
                      FakeReply::text("expired again", 401), FakeReply::json("{}")});

    auto retried = post("/v1/logs", {}, "log");
    EXPECT_EQ(retried.status, 200);
    EXPECT_EQ(retried.body, R"({"ok":1})");
    // 403: returned at once, the cached token kept.
    auto refused = post("/v1/logs", {}, "log");
    EXPECT_EQ(refused.status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(refused.body, "refused");
    // 401 twice: one retry, then the second 401 goes back to the agent.
    auto twice = post("/v1/logs", {}, "log");
    EXPECT_EQ(twice.status_line, "HTTP/1.1 401 OK");
    EXPECT_EQ(*twice.header("Content-Type"), "text/plain");
    EXPECT_EQ(twice.body, "expired again");

    auto exports = h.backend->requests("POST", "/v1/logs");
    ASSERT_EQ(exports.size(), 5u);
    // One entry per export, in order. The token changes only after a 401: first to second within
    // the first post, second to third within the last.
    const std::string* bearer[] = {&first, &second, &second, &second, &third};
    for (std::size_t i = 0; i < exports.size(); ++i) {
        EXPECT_EQ(*exports[i].header("Authorization"), "Bearer " + *bearer[i]) << i;
        EXPECT_EQ(exports[i].body, "log");
    }
    // One fetch for the first post and one for each of the two retries; the 403 causes none.
    EXPECT_EQ(token_requests(), 3u);
}

TEST_F(RelayForward, FailuresAreAnswered502WithTheOutermostMessage) {
    // The two drops differ in timing: here the connection ends before any answer, below it ends
    // within the body. Each has its own message.
    h.backend->route("POST", "/v1/traces", FakeReply::dropped());
    h.backend->route("POST", "/v1/metrics", FakeReply::dropped(FakeReply::Drop::MidBody));
    struct Case {
        const char* name;
        std::vector<FakeReply> tokens;
        const char* path;
        std::string message_start;
    } cases[] = {
        {"token refused", {FakeReply::text("no such device", 403)}, "/v1/logs",
         "issue relay token failed: " + h.backend->base_url() + "/api/v1/telemetry/devices/dev-1/relay-token: HTTP status 403"},
        {"token answer without token", {FakeReply::json(R"({"tok":"x"})")}, "/v1/logs",
         "parse relay token response failed: missing field `token`"},
        {"token answer not an object", {FakeReply::json(R"(["x"])")}, "/v1/logs",
         "parse relay token response failed: invalid type: sequence, expected struct RelayTokenResponse"},
        {"upstream reset before its answer", {token_reply("opaque")}, "/v1/traces", "upstream transport failed: "},
        {"upstream answer cut", {token_reply("opaque")}, "/v1/metrics", "read upstream response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The token scripted for a case is seen only if the relay has to ask for one.
        clear_relay_token_cache();
        h.script_tokens(c.tokens);
        auto reply = post(c.path, {}, "x");
        EXPECT_EQ(reply.status_line, "HTTP/1.1 502 Bad Gateway");
        EXPECT_EQ(reply.error(), "relay_forward_failed");
        // Only the start is compared, because the transport failure goes on with a cause that
        // isn't fixed here.
        EXPECT_TRUE(reply.message().starts_with(c.message_start)) << reply.message();
        EXPECT_THAT(reply.body, Not(HasSubstr("device-s3cret")));
        // "opaque" is the relay token of the last two cases; neither it nor the device secret may
        // show up in an error sent to the client.
        EXPECT_THAT(reply.body, Not(HasSubstr("opaque")));
    }
    // Compares the whole message, where the loop checked only its beginning. The script of the
    // last case is still in place and its token can't be cached, so it is fetched again.
    EXPECT_EQ(post("/v1/metrics", {}, "x").message(), "read upstream response") << "only the outermost message";

    // Without device.json the cached token still serves; once it is refused
    // the fresh fetch names the missing binding.
    clear_relay_token_cache();
    h.script_tokens({token_reply(relay_token_with_exp(now_seconds() + 3600))});
    // The first post fetches and caches the token, the second runs on the cache after device.json
    // is gone, and the 401 on the third forces a fetch. As that fetch fails, the client gets a 502
    // and not the 401.
    h.backend->route("POST", "/v1/logs", {FakeReply::json("{}"), FakeReply::json("{}"), FakeReply::text("", 401)});
    EXPECT_EQ(post("/v1/logs", {}, "x").status, 200);
    h.remove_device();
    EXPECT_EQ(post("/v1/logs", {}, "x").status, 200);
    auto missing = post("/v1/logs", {}, "x");
    EXPECT_EQ(missing.status, 502);
    EXPECT_EQ(missing.message(), "relay device binding is missing");
}

TEST(RelayBaseUrl, StoredConnectionThenEnvironmentThenBuiltIn) {
    // The resolution is only computed, nothing is sent, so no backend is needed.
    RelayHarness h({.backend = false});
    const auto connection = h.support_dir() / "support" / "connection.json";
    // The value is pasted into the JSON unescaped, so a case can hold a JSON escape: the backslash
    // and t in the blank case are read back as a tab. The stream closes on return, so the file is
    // complete before it is read.
    auto store = [&](std::optional<std::string> api_base_url) {
        std::ofstream out(connection);
        out << R"({"setup_run_id":"run_1","setup_run_token_expires_at":"2030-01-01T00:00:00Z")";
        if (api_base_url) out << R"(,"api_base_url":")" << *api_base_url << "\"";
        out << "}";
    };
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // none: no connection.json
        bool garbage_file;
        std::optional<std::string> env;
        std::string expected;
    } cases[] = {
        {"stored, trimmed and stripped", "  http://127.0.0.1:9/b// ", false, "http://env", "http://127.0.0.1:9/b"},
        {"stored blank wins over the variable", " \\t ", false, "http://env", builtin_backend_base_url()},
        {"stored empty", "", false, "http://env", builtin_backend_base_url()},
        {"no connection: the variable", std::nullopt, false, " http://env/// ", "http://env"},
        {"unreadable connection: the variable", std::nullopt, true, "http://env", "http://env"},
        {"variable only slashes", std::nullopt, false, "///", builtin_backend_base_url()},
        {"nothing at all", std::nullopt, false, std::nullopt, builtin_backend_base_url()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the file, or one stored by an earlier case would win over the
        // variable.
        std::filesystem::remove(connection);
        if (c.stored) store(c.stored);
        if (c.garbage_file) std::ofstream(connection) << "{not json";
        h.env.set("KRELO_API_BASE_URL", c.env);
        EXPECT_EQ(snapshot_api_base_url(), c.expected);
    }
}

TEST(RelayTokenExpiry, PayloadExpLessThirtySecondsWhenAhead) {
    // Nanoseconds since the epoch, while exp inside the token is in seconds.
    const std::int64_t now = 1'900'000'000LL * 1'000'000'000LL;
    // The payload is the middle segment; the first and last are never valid base64url JSON here,
    // so they can't matter to the result.
    auto with_payload = [](const std::string& json) { return "h." + base64url_unpadded(json) + ".s"; };
    struct Case {
        std::string token;
        // A result equal to `now` means the token may not be reused. For exp 1900003600 the result
        // is 1900003570 seconds; 1900000031 leaves one second, and 1900000030 leaves none.
        std::int64_t expiry;
    } cases[] = {
        {with_payload(R"({"exp":1900003600})"), 1'900'003'570LL * 1'000'000'000LL},
        {with_payload(R"({"exp":1900003600})").substr(0, with_payload(R"({"exp":1900003600})").size() - 2), 1'900'003'570LL * 1'000'000'000LL},
        {with_payload(R"({"exp":1900000031})"), 1'900'000'001LL * 1'000'000'000LL},
        {with_payload(R"({"exp":1900000030})"), now},
        {with_payload(R"({"exp":-5})"), now},
        {with_payload(R"({"exp":1e10})"), now},
        {with_payload(R"({"exp":99999999999999999999})"), now},
        {with_payload(R"({"exp":18446744073709551615})"), now},
        {with_payload(R"({"nbf":1})"), now},
        {with_payload(R"([1900003600])"), now},
        {"h." + base64url_unpadded(R"({"exp":1900003600})") + "=", now},
        {"h.***.s", now},
        {"no-dots", now},
        {"", now},
        {"h.." + base64url_unpadded(R"({"exp":1900003600})"), now},
    };
    // The second case cuts off ".s", so two segments are enough. The number must be written as an
    // integer in range: 1e10 is refused for its form, and 18446744073709551615 although it fits 64
    // unsigned bits. In the last case the JSON stands in the third segment and the empty middle
    // one is read.
    for (const auto& c : cases) EXPECT_EQ(relay_token_expiry(c.token, now), c.expiry) << c.token;
}

TEST(RelayTokenExpiry, Base64UrlWithoutPaddingOnly) {
    struct Case {
        const char* text;
        // No value means the text is refused, which is not the same as the empty result for empty
        // text.
        std::optional<std::string> bytes;
    } cases[] = {{"", ""},           {"TQ", "M"},          {"TWE", "Ma"},        {"TWFu", "Man"},
                 {"-_8", "\xfb\xff"}, {"TQ==", std::nullopt}, {"T", std::nullopt}, {"TR", std::nullopt},
                 {"+/8", std::nullopt}, {"TW u", std::nullopt}};
    // Spare low bits must be zero: in "TQ" the Q is 16, whose last four bits are 0, giving "M"; in
    // "TR" the R is 17 and leaves a 1, so it is refused. A single character holds six bits, too
    // few for a byte. Padding, spaces and the "+/" alphabet are refused.
    for (const auto& c : cases) EXPECT_EQ(decode_base64url_unpadded(c.text), c.bytes) << c.text;
}

}  // namespace
