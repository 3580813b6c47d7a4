// The backend helpers of the control paths: which base URL a command gets,
// which ones are trusted, how excerpts are made safe, and how every answer
// of the fake backend and every transport failure maps to a LocalApiError.
#include "krelo-service/backend/backend_http.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>


#include "krelo-core/account_store.h"
#include "krelo-service/backend/setup_run_records.h"
#include "protocol/json/writer.h"
#include "protocol/text.h"
#include "support/fake_backend.h"
#include "support/scoped_env.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::service {
namespace {

using namespace std::chrono_literals;
using krelo::testing::FakeBackend;
using krelo::testing::FakeReply;
using krelo::testing::ScopedEnv;

// Read once at start-up, before a test touches the environment, so the expected addresses follow
// the built-in one instead of repeating it.
const std::string kDefault = builtin_backend_base_url();

TEST(BackendBaseUrl, TheOverrideTheEnvironmentOrTheDefault) {
    struct Case {
        const char* name;
        // No value and an empty value are different cases: without the variable the default
        // applies, while an empty one is used as given and refused.
        std::optional<std::string> env;
        std::optional<std::string> override_base;
        std::optional<std::string> want;  // none: NetworkUnavailable
    };
    const std::vector<Case> cases{
        {"nothing given", std::nullopt, std::nullopt, kDefault},
        {"the default with a trailing slash", std::nullopt, kDefault + "/", kDefault},
        {"the default with a further segment", std::nullopt, kDefault + "/x", std::nullopt},
        {"loopback override trimmed, slashes removed", std::nullopt, "  http://127.0.0.1:8080///  ",
         "http://127.0.0.1:8080"},
        {"a blank override falls back to the environment", "http://localhost:9", " \t ", "http://localhost:9"},
        {"a blank override falls back to the default", std::nullopt, "   ", kDefault},
        {"the environment is not trimmed", " http://localhost:9", std::nullopt, std::nullopt},
        {"an empty environment value is refused", "", std::nullopt, std::nullopt},
        {"the override wins over the environment", "http://localhost:9", "http://127.0.0.1:7/p", "http://127.0.0.1:7/p"},
        {"an untrusted override", std::nullopt, "https://evil.example", std::nullopt},
        {"the API host of connection bindings", std::nullopt, core::builtin_api_host_base_url(),
         core::builtin_api_host_base_url()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created inside the loop so that each row has its own scope for the environment.
        ScopedEnv env;
        env.set("KRELO_API_BASE_URL", c.env);
        auto got = validated_api_base_url(c.override_base);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().debug();
            EXPECT_EQ(*got, *c.want);
        } else {
            // If an address comes back where none was expected, the message prints it, since there
            // is no error to show.
            ASSERT_FALSE(got) << *got;
            EXPECT_EQ(got.error().kind(), LocalApiErrorKind::NetworkUnavailable);
        }
    }
}

TEST(BackendBaseUrl, ApiUrlTakesTheEnvironmentUnchecked) {
    ScopedEnv env;
    env.set("KRELO_API_BASE_URL", std::nullopt);
    // This helper joins the base and the path without the trust test used above. It still removes
    // trailing slashes, so "//" does not double up with the slash of the path. An empty variable
    // is not replaced by the default, which leaves the bare path.
    EXPECT_EQ(api_url("/api/v1/setup-claims"), kDefault + "/api/v1/setup-claims");
    env.set("KRELO_API_BASE_URL", "");
    EXPECT_EQ(api_url("/api/v1/setup-claims"), "/api/v1/setup-claims");
    env.set("KRELO_API_BASE_URL", "https://anywhere.example//");
    EXPECT_EQ(api_url("/api/v1/setup-claims"), "https://anywhere.example/api/v1/setup-claims");
}

TEST(BackendBaseUrl, TrustTest) {
    struct Case { std::string url; bool trusted; };
    for (const auto& c : std::vector<Case>{{"", false},
                                           {kDefault, true},
                                           {core::builtin_api_host_base_url(), true},
                                           {kDefault + "?x", false},
                                           {"http://localhost", true},
                                           {"http://localhost:43119/base", true},
                                           {"http://127.0.0.1", true},
                                           {"http://127.0.0.1:9/", true},
                                           {"http://127.0.0.1:9/?q=1", false},
                                           {"http://127.0.0.1:9#f", false},
                                           {"http://127.0.0.1@evil.example", false},
                                           {"http://localhost.evil.example", false},
                                           {"http://127.0.0.10", false},
                                           {"https://localhost", false},
                                           {"https://127.0.0.1:9", false},
                                           {"HTTP://localhost", false}})
        EXPECT_EQ(is_trusted_api_base_url(c.url), c.trusted) << c.url;
}

TEST(BackendExcerpt, CollapsedRedactedAndCut) {
    // White space alone gives no excerpt at all, so an error never carries an empty one.
    EXPECT_EQ(safe_backend_body_excerpt(" \n\t "), std::nullopt);
    EXPECT_EQ(safe_backend_body_excerpt("  bad\n\n request\t here  "), "bad request here");
    // One character over the limit: 281 become 280 plus three dots, which makes 283 the longest
    // possible result.
    const std::string a281(281, 'z');
    EXPECT_EQ(safe_backend_body_excerpt(a281), std::string(280, 'z') + "...");
    // Each of these letters takes two bytes, so the text has 560 bytes but only 280 characters and
    // must stay whole. A limit counted in bytes would cut it, possibly in the middle of a letter.
    std::string wide;
    for (int i = 0; i < 280; ++i) wide += "é";
    EXPECT_EQ(truncate_diagnostic(wide), wide);
    EXPECT_EQ(truncate_diagnostic(wide + "é"), wide + "...");
    auto secret = safe_backend_body_excerpt("token rejected: Bearer sk-live-abcdefghijklmnopqrstuvwx");
    ASSERT_TRUE(secret);
    // Only the absence of the key is checked, so the wording that replaces it is free to change.
    EXPECT_THAT(*secret, Not(HasSubstr("sk-live-abcdefghijklmnopqrstuvwx"))) << *secret;
    // Everything from the first question mark on is dropped, including the second one inside the
    // query.
    EXPECT_EQ(safe_backend_endpoint("http://h/api/v1/x?token=1?2"), "http://h/api/v1/x");
}


TEST(BackendRequest, SendsTheFixedHeadersAndACompactBody) {
    FakeBackend backend;
    backend.route("POST", "/api/v1/diagnostics/support-bundles",
                  FakeReply::json(R"({"upload_id":"up_1","extra":{"ignored":[1,2]}})"));
    // Members are written in the order they are pushed, which the exact body text below depends
    // on.
    protocol::json::Value body = protocol::json::Value::object();
    body.push("a", 1);
    body.push("b", "two");
    auto answer = backend_post_json<DiagnosticsUploadResponse>(
        backend.url("/api/v1/diagnostics/support-bundles"), body, {"X-Krelo-Support-Claim", "claim-secret"});
    ASSERT_TRUE(answer) << answer.error().debug();
    // The unknown key "extra" in the reply is skipped, and the upload time it lacks is read as
    // unset instead of failing.
    EXPECT_EQ(answer->upload_id, "up_1");
    EXPECT_EQ(answer->uploaded_at, std::nullopt);

    auto seen = backend.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"a":1,"b":"two"})");
    // The HTTP client may add headers of its own, so the list is narrowed to these three before
    // their order is compared.
    std::vector<std::string> ours;
    for (const auto& name : seen[0].header_names())
        if (name == "accept" || name == "x-krelo-support-claim" || name == "content-type") ours.push_back(name);
    EXPECT_EQ(ours, (std::vector<std::string>{"accept", "x-krelo-support-claim", "content-type"}));
    EXPECT_EQ(*seen[0].header("Accept"), "application/json");
    EXPECT_EQ(*seen[0].header("Content-Type"), "application/json");

    backend.route("GET", "/api/v1/agent/context", FakeReply::json(R"({"z":1,"a":[true,null]})"));
    // This reply is returned as a plain value instead of a record. Its keys are not in
    // alphabetical order, so the comparison also shows that reading and writing keep the order.
    // The query is part of the URL and has to reach the backend.
    auto value = backend_get_json_with_timeout(backend.url("/api/v1/agent/context?days=7"),
                                               {"X-Krelo-Setup-Run-Token", "t"}, 60s);
    ASSERT_TRUE(value) << value.error().debug();
    EXPECT_EQ(protocol::json::to_compact(*value), R"({"z":1,"a":[true,null]})");
    EXPECT_EQ(backend.requests().back().query, "days=7");
}

TEST(BackendRequest, EveryFailureMapsToItsError) {
    FakeBackend backend, elsewhere;
    // Nothing listens on this port, so the connection itself is refused and no HTTP answer exists.
    const std::string refused = "http://127.0.0.1:" + std::to_string(krelo::testing::closed_loopback_port());
    // The body is 4002 bytes long but stalls after 10, so the status and headers have arrived when
    // the time runs out. That is reported as an unexpected response, unlike a stall before any
    // answer, which is a timeout.
    FakeReply cut = FakeReply::json(std::string(4000, ' ') + "{}");
    // Stalls outlast their case's bound many times over (they end when the
    // backend stops); every other case's bound is never near.
    cut.stall_after_bytes = 10;
    cut.stall = 120s;
    // The error body is compressed and full of white space, so the excerpt is right only if it is
    // unpacked first and collapsed afterwards.
    FakeReply zipped = FakeReply::json("  upstream \n\n exploded  ", 502);
    zipped.gzip = true;
    const std::vector<std::pair<std::string, FakeReply>> routes{
        {"/rejected", FakeReply::json(R"({"error":"bad","detail":"Bearer sk-live-abcdefghijklmnopqrstuvwx"})", 499)},
        {"/unavailable", FakeReply::text("  try\n later ", 500)},
        {"/zipped", zipped},
        {"/huge-error", FakeReply::sized(12 * 1024 * 1024, 503)},
        {"/empty", FakeReply::json("", 200)},
        {"/not-json", FakeReply::text("<html>", 200)},
        {"/wrong-type", FakeReply::json(R"({"upload_id":7})", 200)},
        {"/not-an-object", FakeReply::json(R"("text")", 200)},
        {"/duplicate", FakeReply::json(R"({"upload_id":"a","upload_id":"b"})", 200)},
        {"/redirect", FakeReply::redirect(elsewhere.url("/steal"), 302)},
        {"/stall", FakeReply::stalled(120s)},
        {"/stall-in-body", cut},
        {"/reset", FakeReply::dropped()},
    };
    for (const auto& [path, reply] : routes) backend.route("POST", path, reply);

    struct Case {
        std::string url;
        LocalApiErrorKind kind;
        std::optional<BackendErrorKind> backend_kind;
        // Set for the cases where an HTTP error status decides the result. A body that can't be
        // decoded and the redirect carry none; the redirect names its status in the excerpt
        // instead.
        std::optional<std::uint16_t> status;
        // A leading star asks for the rest of the text somewhere in the excerpt, a star alone for
        // any excerpt, and text without one for an exact match. None means that there must be no
        // excerpt, as for the 12 MiB error body.
        std::optional<std::string> excerpt;  // "*" for any
        std::chrono::milliseconds bound = 60s;
    };
    // The status separates the two refusals: 499 is Rejected, while 500, 502 and 503 are
    // Unavailable. A 200 whose body is empty, malformed, of the wrong type or has a repeated key
    // is ResponseUnexpected. Failures to connect and dropped connections are Unreachable. Some
    // URLs carry a query so that its removal from the reported endpoint is tested too.
    const std::vector<Case> cases{
        {backend.url("/rejected?k=v"), LocalApiErrorKind::Backend, BackendErrorKind::Rejected, 499, "*"},
        {backend.url("/unavailable"), LocalApiErrorKind::Backend, BackendErrorKind::Unavailable, 500, "try later"},
        {backend.url("/zipped"), LocalApiErrorKind::Backend, BackendErrorKind::Unavailable, 502, "upstream exploded"},
        {backend.url("/huge-error"), LocalApiErrorKind::Backend, BackendErrorKind::Unavailable, 503, std::nullopt},
        {backend.url("/empty"), LocalApiErrorKind::Backend, BackendErrorKind::ResponseUnexpected, std::nullopt, "*"},
        {backend.url("/not-json"), LocalApiErrorKind::Backend, BackendErrorKind::ResponseUnexpected, std::nullopt, "*"},
        {backend.url("/wrong-type"), LocalApiErrorKind::Backend, BackendErrorKind::ResponseUnexpected, std::nullopt,
         "*"},
        {backend.url("/not-an-object"), LocalApiErrorKind::Backend, BackendErrorKind::ResponseUnexpected,
         std::nullopt, "*struct DiagnosticsUploadResponse"},
        {backend.url("/duplicate"), LocalApiErrorKind::Backend, BackendErrorKind::ResponseUnexpected, std::nullopt,
         "*duplicate field `upload_id`"},
        {backend.url("/redirect"), LocalApiErrorKind::Backend, BackendErrorKind::ResponseUnexpected, std::nullopt,
         "*unexpected HTTP status 302"},
        {backend.url("/stall-in-body"), LocalApiErrorKind::Backend, BackendErrorKind::ResponseUnexpected,
         std::nullopt, "*Failed to read JSON: ", 2s},
        {backend.url("/stall?k=v"), LocalApiErrorKind::TimedOut, std::nullopt, std::nullopt, std::nullopt, 2s},
        {backend.url("/reset"), LocalApiErrorKind::Backend, BackendErrorKind::Unreachable, std::nullopt, "*"},
        {refused + "/api/v1/x?k=v", LocalApiErrorKind::Backend, BackendErrorKind::Unreachable, std::nullopt,
         "*connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = backend_exchange(core::HttpMethod::Post, c.url, "{}", {{"X-Krelo-Setup-Run-Token", "run-secret"}},
                                    c.bound);
        // The exchange may fail before there is an answer to decode. Both steps end in one result,
        // so the checks below don't depend on which of them reported the error.
        std::expected<DiagnosticsUploadResponse, LocalApiError> decoded =
            got ? decode_backend_answer<DiagnosticsUploadResponse>(c.url, *got)
                : std::unexpected(got.error());
        ASSERT_FALSE(decoded);
        const LocalApiError& e = decoded.error();
        EXPECT_EQ(e.kind(), c.kind) << e.debug();
        // The header value sent with the request must not turn up in the error text, and neither
        // must the key that the /rejected reply puts in its body.
        EXPECT_THAT(e.to_string(), Not(HasSubstr("run-secret")));
        EXPECT_THAT(e.to_string(), Not(HasSubstr("sk-live-abcdefghijklmnopqrstuvwx"))) << e.debug();
        const std::string endpoint(core::url_endpoint(c.url));
        // A timeout has no backend details, so its text is compared here and the rest is skipped;
        // the assertion that follows would fail for it.
        if (c.kind == LocalApiErrorKind::TimedOut) {
            EXPECT_EQ(e.text(), "backend request timed out for " + endpoint);
            continue;
        }
        ASSERT_TRUE(e.backend_details());
        const BackendErrorDetails& d = *e.backend_details();
        EXPECT_EQ(d.kind, *c.backend_kind);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.endpoint, endpoint);
        if (!c.excerpt) {
            EXPECT_EQ(d.body_excerpt, std::nullopt);
        } else if (c.excerpt->starts_with("*")) {
            ASSERT_TRUE(d.body_excerpt);
            EXPECT_THAT(*d.body_excerpt, HasSubstr(c.excerpt->substr(1))) << *d.body_excerpt;
            // The limit of 280 characters plus three dots holds for decoding and transport
            // messages as well as for reply bodies.
            EXPECT_LE(protocol::text::scalar_count(*d.body_excerpt), 283u);
        } else {
            EXPECT_EQ(d.body_excerpt, c.excerpt);
        }
    }
    // The redirect points to a second backend, so a client that followed it would leave a request
    // there.
    EXPECT_TRUE(elsewhere.requests().empty()) << "a redirect was followed";
}

}  // namespace
}  // namespace krelo::service
