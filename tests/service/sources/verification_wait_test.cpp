// The backend verification GET, the poll loop with its one token refresh,
// the query encoding, and the mapping of a failed wait to a result.
#include "krelo-service/sources/verification_wait.h"

#include <gmock/gmock.h>

#include <chrono>

#include "krelo-service/backend/query_params.h"
#include "service/sources/install_fixture.h"

using ::testing::HasSubstr;

namespace krelo::service::testing {
namespace {

using namespace std::chrono_literals;
using protocol::SourceKind;
using Status = protocol::SourceVerificationStatus;

// The run id in this path is the one the single-request test passes itself; the polling tests get
// theirs from credentials(), so the fixture's run has to be run_1 as well or the route would not
// match.
const std::string kPath = "/api/v1/setup-runs/run_1/local-client/verification";
// Leaves out last_record_id and last_received_at, which an answer may lack. smoke_after has to be
// present even here, or the answer would be an error instead of a reason to poll again.
const std::string kUnverified = R"({"verified":false,"records_seen":0,"smoke_after":"2026-01-01T00:00:00Z"})";
// The extra "ignored" member makes each test that uses this answer show as well that unknown
// fields do not spoil the reading.
const std::string kVerified =
    R"({"verified":true,"records_seen":3,"last_record_id":"rec_9","last_received_at":"2026-01-01T00:00:05Z",)"
    R"("smoke_after":"2026-01-01T00:00:00Z","ignored":{"x":1}})";

// The first value is the pause between polls, the second the limit on the whole wait, so 400ms
// leaves room for at most about eight pauses of 50ms.
constexpr VerificationWaitTiming kFast{50ms, 400ms};

// A space becomes a plus sign, so a literal plus has to be escaped or the server would read it
// back as a space. The percent sign is escaped for the same reason.
TEST(QueryEncoding, EncodesByteByByte) {
    struct Case {
        std::string in, out;
    };
    // Escaping works on bytes, not characters: the two UTF-8 bytes C3 A9 of one letter give two
    // escapes. The asterisk is escaped and the tilde kept, the reverse of what browsers do when
    // they encode a form.
    for (const Case& c : std::vector<Case>{{"a b", "a+b"},
                                           {"a+b", "a%2Bb"},
                                           {"50%", "50%25"},
                                           {"Europe/Berlin", "Europe%2FBerlin"},
                                           {"\xC3\xA9", "%C3%A9"},
                                           {"\t", "%09"},
                                           {"*'()!", "%2A%27%28%29%21"},
                                           {"-._~", "-._~"},
                                           {"2026-01-01T00:00:00Z", "2026-01-01T00%3A00%3A00Z"}})
        EXPECT_EQ(encode_query_value(c.in), c.out) << c.in;
    // With no parameters the URL stays as it is, without a trailing question mark.
    EXPECT_EQ(url_with_query_params("http://h/p", {}), "http://h/p");
    // Keys are encoded like values, and an empty value keeps its equals sign, so "d" is sent as
    // "d=" and not dropped.
    EXPECT_EQ(url_with_query_params("http://h/p", {{"a b", "c"}, {"d", ""}}), "http://h/p?a+b=c&d=");
}

class VerificationWait : public InstallHome {
protected:
    // The credentials are taken by reference because a refresh writes the new token into them, and
    // the tests read c.token afterwards. Tests that depend on time pass their own timing.
    std::expected<SetupRunVerificationResponse, LocalApiError> wait(SetupRunCredentials& c,
                                                                    VerificationWaitTiming timing = kFast) {
        // The two extra slashes check that the base URL is trimmed before the path is appended;
        // otherwise the request path would not equal kPath and no route would answer.
        return wait_for_setup_run_verification_with_refresh_mut(backend.base_url() + "//", c, SourceKind::Codex,
                                                                "2026-01-01T00:00:00Z", std::nullopt, timing);
    }
};

TEST_F(VerificationWait, OneRequestWithItsQueryAndToken) {
    backend.route("GET", kPath, FakeReply::json(kVerified));
    // The three filters cover the three cases: a value that needs encoding, one that is not set,
    // and one that is set but empty.
    SetupRunVerificationFilters filters{"gpt 5", std::nullopt, ""};
    // Calls the single request directly, with neither the loop nor the refresh around it, so the
    // token and run id are plain arguments here.
    auto answer = get_setup_run_verification_with_base(backend.base_url() + "/", "run_1", "run-token", SourceKind::Pi,
                                                       "2026-01-01T00:00:00Z", filters);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_TRUE(answer->verified);
    EXPECT_EQ(answer->records_seen, 3u);
    EXPECT_EQ(answer->last_record_id, "rec_9");
    auto seen = backend.requests("GET", kPath);
    ASSERT_EQ(seen.size(), 1u);
    // The filter that is not set leaves no key behind, while the empty one is still sent as
    // "billing_provider=". The comparison also fixes the order of the parameters.
    EXPECT_EQ(seen[0].query, "source=pi&smoke_after=2026-01-01T00%3A00%3A00Z&model=gpt+5&billing_provider=");
    EXPECT_EQ(*seen[0].header("X-Krelo-Setup-Run-Token"), "run-token");
    EXPECT_EQ(*seen[0].header("Accept"), "application/json");
}

TEST_F(VerificationWait, VerifiedAtOnceEndsWithoutSleeping) {
    backend.route("GET", kPath, FakeReply::json(kVerified));
    SetupRunCredentials c = credentials();
    const auto start = std::chrono::steady_clock::now();
    // With a pause of 5s, even one sleep before returning would break the 2s bound below.
    auto answer = wait(c, {5s, 60s});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->verified);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(backend.requests("GET", kPath).size(), 1u);
}

TEST_F(VerificationWait, VerifiedAfterThreePolls) {
    // The replies are given out in order, one for each request, so exactly three requests show
    // that the loop stops at the first verified answer.
    backend.route("GET", kPath, {FakeReply::json(kUnverified), FakeReply::json(kUnverified), FakeReply::json(kVerified)});
    SetupRunCredentials c = credentials();
    // The 60s limit keeps a slow machine from ending the wait before the third poll.
    auto answer = wait(c, {50ms, 60s});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->verified);
    EXPECT_EQ(backend.requests("GET", kPath).size(), 3u);
}

TEST_F(VerificationWait, NeverVerifiedEndsWithTheLastAnswerAfterTheLimit) {
    // The second reply differs in its count and its smoke_after, so the checks below can tell the
    // last answer from the first. It is repeated once the list is used up, which is why two
    // replies can serve three or more polls.
    backend.route("GET", kPath,
                  {FakeReply::json(kUnverified),
                   FakeReply::json(R"({"verified":false,"records_seen":7,"last_record_id":"r","smoke_after":"late"})")});
    SetupRunCredentials c = credentials();
    // A limit long enough for three polls however slow the machine is.
    constexpr VerificationWaitTiming timing{50ms, 2s};
    const auto start = std::chrono::steady_clock::now();
    auto answer = wait(c, timing);
    // Running out of time is not an error: the wait returns the last unverified answer, and the
    // caller has to look at verified.
    ASSERT_TRUE(answer);
    EXPECT_GE(std::chrono::steady_clock::now() - start, timing.limit);
    EXPECT_FALSE(answer->verified);
    EXPECT_EQ(answer->records_seen, 7u);
    EXPECT_EQ(answer->smoke_after, "late");
    EXPECT_GE(backend.requests("GET", kPath).size(), 3u);
}

TEST_F(VerificationWait, AnExpiredTokenIsRefreshedOnceAroundTheWholeWait) {
    // The refresh needs a stored relay device; the test without one shows that the 401 is then
    // returned as it is.
    store_device();
    backend.route("GET", kPath,
                  {FakeReply::json(R"({"error":"Setup run companion token EXPIRED"})", 401), FakeReply::json(kVerified)});
    backend.route("POST", "/api/v1/setup-runs/run_1/local-client/refresh",
                  FakeReply::json(R"({"setup_run_token":"fresh","expires_at":"2026-06-01T00:00:00Z"})"));
    SetupRunCredentials c = credentials();
    auto answer = wait(c);
    ASSERT_TRUE(answer) << answer.error().to_string();
    // The new token has to end up in the caller's credentials, not just in the repeated request,
    // so that later calls use it too.
    EXPECT_EQ(c.token, "fresh");
    auto seen = backend.requests("GET", kPath);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(*seen[1].header("X-Krelo-Setup-Run-Token"), "fresh");

    // A second 401 after the refresh is final.
    backend.clear_requests();
    // Now each GET answers 401, while the refresh route from above still works.
    backend.route("GET", kPath, FakeReply::json(R"({"error":"setup run companion token expired"})", 401));
    SetupRunCredentials again = credentials();
    auto failed = wait(again);
    ASSERT_FALSE(failed);
    // One request before the refresh and one after it. More would mean that the refresh is
    // repeated.
    EXPECT_EQ(backend.requests("GET", kPath).size(), 2u);
    // The code comes from the 401 together with the word "expired" in the kept response body; the
    // status alone would give setup_run_token_invalid.
    EXPECT_EQ(verification_result_for_backend_error_with_config(SourceKind::Codex, {}, "t", failed.error()).message.code,
              "setup_run_token_expired");
}

TEST_F(VerificationWait, WithoutARelayDeviceTheFirst401Stands) {
    backend.route("GET", kPath, FakeReply::json(R"({"error":"first"})", 401));
    SetupRunCredentials c = credentials();
    auto failed = wait(c);
    ASSERT_FALSE(failed);
    // The backend's own body comes back, so the caller sees the first failure and not one about
    // the refresh that could not be made.
    EXPECT_EQ(failed.error().backend_details()->body_excerpt, R"({"error":"first"})");
    EXPECT_EQ(c.token, "run-token");
}

TEST_F(VerificationWait, AnAnswerWithoutSmokeAfterIsUnexpected) {
    // The reply says verified, yet without smoke_after the whole answer is refused: a partly
    // readable answer does not count as success.
    backend.route("GET", kPath, FakeReply::json(R"({"verified":true,"records_seen":1})"));
    SetupRunCredentials c = credentials();
    auto failed = wait(c);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().backend_details()->kind, BackendErrorKind::ResponseUnexpected);
    EXPECT_THAT(*failed.error().backend_details()->body_excerpt, HasSubstr("missing field `smoke_after`"));
    // The recorded endpoint is the URL without its query and without the extra slashes that wait()
    // adds to the base.
    EXPECT_EQ(failed.error().backend_details()->endpoint, backend.url(kPath));
}

// The answer may be an object or an array of the five values in field order.
TEST_F(VerificationWait, AnswersAreReadAsAnObjectOrAnArray) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<SetupRunVerificationResponse> read;  // else unexpected, with `refused` in the excerpt
        std::string refused;
    };
    const SetupRunVerificationResponse verified{true, 3, "rec_9", "2026-01-01T00:00:05Z", "2026-01-01T00:00:00Z"};
    // A null in an array reads as a value that is not set. The length has to be exactly five, so
    // both four and six values are refused, and the message names the length found.
    const std::vector<Case> cases = {
        {"object", kVerified, verified, ""},
        {"array", R"([true,3,"rec_9","2026-01-01T00:00:05Z","2026-01-01T00:00:00Z"])", verified, ""},
        {"array with nulls", R"([true,1,null,null,"t0"])",
         SetupRunVerificationResponse{true, 1, std::nullopt, std::nullopt, "t0"}, ""},
        {"array too short", R"([true,3,null,null])", std::nullopt,
         "invalid length 4, expected struct SetupRunVerificationResponse with 5 elements"},
        {"array too long", R"([true,3,null,null,"t0",1])", std::nullopt,
         "invalid length 6, expected struct SetupRunVerificationResponse with 5 elements"},
        {"array of the wrong kinds", R"(["yes",3,null,null,"t0"])", std::nullopt, "invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the count of one request, checked below for each readable case, would
        // include the requests of earlier cases.
        backend.clear_requests();
        backend.route("GET", kPath, FakeReply::json(c.body));
        SetupRunCredentials creds = credentials();
        auto answer = wait(creds);
        if (c.read) {
            // EXPECT with continue lets the remaining cases run after a failure. error() is
            // evaluated just when the expectation fails, so streaming it is fine on a successful
            // answer.
            EXPECT_TRUE(answer.has_value()) << answer.error().to_string();
            if (!answer) continue;
            EXPECT_EQ(*answer, *c.read);
            EXPECT_EQ(backend.requests("GET", kPath).size(), 1u);
            continue;
        }
        EXPECT_FALSE(answer.has_value());
        if (answer) continue;
        const auto& details = answer.error().backend_details();
        EXPECT_TRUE(details.has_value());
        if (!details) continue;
        EXPECT_EQ(details->kind, BackendErrorKind::ResponseUnexpected);
        EXPECT_THAT(details->body_excerpt.value_or(""), ::testing::HasSubstr(c.refused));
    }
}

TEST(VerificationResults, BackendErrorsMapToStatusAndCode) {
    auto backend_error = [](BackendErrorKind kind, std::optional<std::uint16_t> status,
                            std::optional<std::string> excerpt = std::nullopt) {
        return LocalApiError::backend({kind, status, std::move(excerpt), "http://h/x"});
    };
    struct Case {
        LocalApiError error;
        Status status;
        std::string code;
    };
    // Errors that a new sign-in can cure map to ReconnectRequired: a missing connection, 401 and
    // 404. The others, 403 included, map to Failed. The two 401 cases differ in the excerpt alone,
    // and "Token Expired" is matched whatever its case.
    const std::vector<Case> cases = {
        {LocalApiError(LocalApiErrorKind::SetupRunConnectionMissing), Status::ReconnectRequired,
         "setup_run_connection_missing"},
        {backend_error(BackendErrorKind::Rejected, 401, "Token Expired"), Status::ReconnectRequired,
         "setup_run_token_expired"},
        {backend_error(BackendErrorKind::Rejected, 401), Status::ReconnectRequired, "setup_run_token_invalid"},
        {backend_error(BackendErrorKind::Rejected, 404), Status::ReconnectRequired, "setup_run_missing"},
        {backend_error(BackendErrorKind::Rejected, 403), Status::Failed, "verification_service_rejected"},
        {backend_error(BackendErrorKind::Unavailable, 503), Status::Failed, "verification_service_unavailable"},
        {backend_error(BackendErrorKind::ResponseUnexpected, std::nullopt), Status::Failed,
         "verification_service_unavailable"},
        {LocalApiError::timed_out("t"), Status::Failed, "verification_service_unavailable"},
        {LocalApiError(LocalApiErrorKind::StatePoisoned), Status::Failed, "verification_service_unavailable"},
    };
    protocol::SourceConfigState config;
    // A config that differs from the default, so that comparing r.config shows it was carried over
    // and not left empty.
    config.path_hint = "~/.codex/config.toml";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto r = verification_result_for_backend_error_with_config(SourceKind::Codex, config, "t0", c.error);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.message.code, c.code);
        EXPECT_FALSE(r.verified);
        EXPECT_EQ(r.records_seen, 0u);
        EXPECT_EQ(r.smoke_after, "t0");
        EXPECT_EQ(r.config, config);
    }
    EXPECT_EQ(verification_result_for_backend_error_with_config(SourceKind::Pi, {}, std::nullopt,
                                                                backend_error(BackendErrorKind::Rejected, 404))
                  .message.text,
              "We can't find an active Krelo session for this Mac. Use Sign in in the Krelo app, then try verifying "
              "again.");

    // Of the two smoke errors tried here usage_limited gives a warning and smoke_timeout a
    // failure. The code and text of the smoke result become the message unchanged.
    SmokeResult usage;
    usage.error_code = "usage_limited";
    usage.message = "limited";
    auto warned = smoke_failure_verification_result_with_config(SourceKind::Codex, {}, usage, "t1");
    EXPECT_EQ(warned.status, Status::Warning);
    EXPECT_EQ(warned.message, (protocol::StableMessage{"usage_limited", "limited"}));
    usage.error_code = "smoke_timeout";
    EXPECT_EQ(smoke_failure_verification_result_with_config(SourceKind::Codex, {}, usage, "t1").status, Status::Failed);
}

}  // namespace
}  // namespace krelo::service::testing
