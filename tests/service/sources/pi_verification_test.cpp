// Pi's session files, their import-run upload byte for byte, the live and
// passive route checks with the fake `pi` and the fake backend, and the
// folding of route results.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "krelo-core/calendar.h"
#include "krelo-service/sources/pi_import_run.h"
#include "krelo-service/sources/pi_route_verification.h"
#include "krelo-service/backend/query_params.h"
#include "service/sources/install_fixture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::service::testing {
namespace {

using namespace std::chrono_literals;
using protocol::SourceKind;
using protocol::SourceRouteVerificationResult;
using Status = protocol::SourceVerificationStatus;

constexpr VerificationBounds kBounds{{5s, 1s}, {50ms, 200ms}};

// An API-key route where only provider and model vary: model_provider and billing_provider stay
// "openai" whatever provider is passed, which the query filters expected further down rely on.
// Thinking level, gateway and subscription product stay unset.
PiRoute route(std::string provider, std::string model) {
    PiRoute r;
    r.provider = std::move(provider);
    r.model = std::move(model);
    r.model_provider = "openai";
    r.billing_provider = "openai";
    r.billing_channel = "direct_api";
    r.auth_mode = "api_key";
    r.source_category = "openai_api_key";
    return r;
}

// Starts from the API-key route and replaces its billing fields. is_rotating_oauth_pi_route()
// accepts the result, which sends verify() down the passive path instead of running `pi`.
PiRoute oauth_route() {
    PiRoute r = route("openai-codex", "gpt-5");
    r.billing_channel = "subscription";
    r.auth_mode = "oauth";
    r.subscription_product = "chatgpt";
    return r;
}

class PiVerification : public InstallHome {
protected:
    // The import endpoint accepts uploads by default. A test that needs another answer routes the
    // same method and path again, and the later reply takes over.
    PiVerification() {
        store_device();
        route_relay_token();
        backend.route("POST", kImportPath, FakeReply::json(R"({"import_run_id":"ir_1"})"));
    }
    // The readers are registered through a free function and would outlive the fixture, so they
    // are emptied here; otherwise one test's routes would reach the next, and tests that count on
    // the default route would fail.
    ~PiVerification() override { register_pi_route_readers({}); }

    fs::path sessions() const { return home() / ".pi" / "agent" / "sessions"; }
    // The inner lambda copies the routes, so they stay valid after this call returns. The account
    // hash is built from the route's provider, so "default" gives "hash-of-default" and a result
    // shows which route its hints were read for.
    void use_routes(std::vector<PiRoute> routes) {
        register_pi_route_readers({[routes] { return routes; }, [] { return protocol::json::Value::object(); },
                                   [](const std::optional<protocol::json::Value>&, const PiRoute& r) {
                                       PiRouteHints h;
                                       h.account_identifier_hash = "hash-of-" + r.provider;
                                       h.billing_identity_confidence = protocol::AgentStatusConfidence::High;
                                       return h;
                                   }});
    }
    protocol::SourceVerificationResult verify() {
        return run_pi_route_verification_with_credentials(backend.base_url(), creds, kBounds);
    }

    // As a member initializer this runs after InstallHome is built but before the constructor
    // body, so credentials() cannot depend on store_device() or route_relay_token() having been
    // called.
    SetupRunCredentials creds = credentials();
};

// Of the entries made here three count. The extension must be exactly .jsonl, so upper.JSONL and
// later.jsonl.bak drop out, and dir.jsonl drops out because it is a directory.
TEST_F(PiVerification, SessionFilesAtAnyDepthWithLinksFollowedOnce) {
    EXPECT_TRUE(pi_session_files().empty());
    write_bytes(sessions() / "a" / "one.jsonl", "{}\n");
    write_bytes(sessions() / "a" / "b" / "c" / "two.jsonl", "{}\n");
    write_bytes(sessions() / "upper.JSONL", "{}\n");
    write_bytes(sessions() / "later.jsonl.bak", "{}\n");
    fs::create_directories(root() / "elsewhere");
    write_bytes(root() / "elsewhere" / "linked.jsonl", "{}\n");
    fs::create_directory_symlink(root() / "elsewhere", sessions() / "link");
    // Without a record of visited directories the walk would come back through this link and list
    // one.jsonl again as a/loop/a/one.jsonl, and so on.
    fs::create_directory_symlink(sessions(), sessions() / "a" / "loop");  // a cycle back to the top
    fs::create_directory(sessions() / "dir.jsonl");
    const PiSessionFiles files = pi_session_files();
    std::vector<std::string> names;
    // The lexical form keeps the path as it was walked, giving link/linked.jsonl; fs::relative()
    // would resolve the link and lead outside the sessions folder.
    for (const auto& f : files) names.push_back(f.lexically_relative(sessions()).string());
    // The order is part of the check: a/b/c/two.jsonl comes before a/one.jsonl because the paths
    // are sorted as a whole, not file by file within a folder.
    EXPECT_EQ(names, (std::vector<std::string>{"a/b/c/two.jsonl", "a/one.jsonl", "link/linked.jsonl"}));
}

TEST_F(PiVerification, ImportRunBodyByteForByte) {
    write_bytes(root() / "s1.jsonl", "{\"a\":1}\n");
    write_bytes(root() / "we\"ird.jsonl", "line\n");
    // With just provider and model set, no form field is written and the body starts directly with
    // the first file.
    PiRoute bare;
    bare.provider = "x";
    bare.model = "y";
    auto files_only = pi_import_run_body("B", bare, {root() / "s1.jsonl", root() / "we\"ird.jsonl"});
    ASSERT_TRUE(files_only);
    EXPECT_EQ(*files_only,
              "--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"s1.jsonl\"\r\n"
              "Content-Type: application/x-ndjson\r\n\r\n{\"a\":1}\n\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"we_ird.jsonl\"\r\n"
              "Content-Type: application/x-ndjson\r\n\r\nline\n\r\n"
              "--B--\r\n");

    // The gateway field goes between auth_mode and subscription_product. Its newline is kept,
    // since a field value is body text, whereas a file name sits inside a quoted header parameter
    // and is sanitized. An empty file list still gives a complete body with its closing delimiter.
    PiRoute fields = oauth_route();
    fields.gateway_provider = "multi\nline";
    auto with_fields = pi_import_run_body("B", fields, {});
    ASSERT_TRUE(with_fields);
    EXPECT_EQ(*with_fields,
              "--B\r\nContent-Disposition: form-data; name=\"billing_provider\"\r\n\r\nopenai\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"model_provider\"\r\n\r\nopenai\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"billing_channel\"\r\n\r\nsubscription\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"auth_mode\"\r\n\r\noauth\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"gateway_provider\"\r\n\r\nmulti\nline\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"subscription_product\"\r\n\r\nchatgpt\r\n"
              "--B--\r\n");

    // The byte 0xff cannot occur in UTF-8, so the whole name is replaced by a fixed one, while the
    // file itself is still opened by its real path.
    write_bytes(root() / "\xff.jsonl", "x");
    auto odd_name = pi_import_run_body("B", bare, {root() / "\xff.jsonl"});
    ASSERT_TRUE(odd_name);
    EXPECT_THAT(*odd_name, HasSubstr("filename=\"session.jsonl\""));
    // Each unwanted character becomes one underscore: CR and LF give two, the quote gives one, so
    // the length stays the same.
    EXPECT_EQ(sanitize_multipart_param("a\r\nb\"c"), "a__b_c");
    EXPECT_EQ(pi_import_run_boundary(1767225600123), "krelo-pi-route-1767225600123");
}

TEST_F(PiVerification, UploadHeadersAndAVanishedFileSendsNothing) {
    write_bytes(root() / "s1.jsonl", "{}\n");
    // The base URL ends in a slash here, yet the request must arrive at exactly kImportPath,
    // without a doubled slash.
    auto uploaded = upload_pi_import_run(backend.base_url() + "/", "relay-token-1", route("openai", "gpt-5"),
                                         {root() / "s1.jsonl"});
    ASSERT_TRUE(uploaded) << uploaded.error().to_string();
    auto seen = backend.requests("POST", kImportPath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(*seen[0].header("Authorization"), "Bearer relay-token-1");
    const std::string content_type = *seen[0].header("Content-Type");
    ASSERT_TRUE(content_type.starts_with("multipart/form-data; boundary=krelo-pi-route-")) << content_type;
    // The fake backend parses a multipart body into its parts and logs none of
    // them; the length sent is that of the exact body for this boundary.
    const std::string boundary = content_type.substr(content_type.find('=') + 1);
    EXPECT_EQ(*seen[0].header("Content-Length"),
              std::to_string(pi_import_run_body(boundary, route("openai", "gpt-5"), {root() / "s1.jsonl"})->size()));
    std::vector<std::string> names = seen[0].header_names();
    // The slice covers the third to fifth header names in the order sent, and it needs at least
    // five headers to be present. The first two are not checked.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.begin() + 5),
              (std::vector<std::string>{"accept", "authorization", "content-type"}));

    // Cleared so that the last check, which covers requests of every method and path, speaks of
    // the failing upload alone.
    backend.clear_requests();
    auto gone = upload_pi_import_run(backend.base_url(), "t", route("openai", "gpt-5"), {root() / "missing.jsonl"});
    ASSERT_FALSE(gone);
    // The file is read before anything is sent, so the failure is reported as a local one and not
    // as a backend error.
    EXPECT_EQ(gone.error().to_string(), "local operation failed: No such file or directory (os error 2)");
    EXPECT_TRUE(backend.requests().empty());
}

// No readers are registered, so verify() falls back to the single default route, which has no
// provider or model to report, to pass to `pi` or to filter by.
TEST_F(PiVerification, DefaultRouteLiveCheckUploadsTheNewSessionAndWaits) {
    install_agents({"pi"});
    // With this set the fake `pi` leaves a new session file behind. The next test leaves it unset
    // and gets pi_no_local_session_created.
    env.set("KRELO_FAKE_PI_SESSIONS", "1");
    // This file exists before the run and so is not a new session. Its 5000 bytes would change the
    // Content-Length plainly if it were uploaded by mistake.
    write_bytes(sessions() / "old.jsonl", std::string(5000, '\n'));
    backend.route("GET", kVerifyPath,
                  FakeReply::json(R"({"verified":true,"records_seen":4,"last_record_id":"r","last_received_at":"t9",)"
                                  R"("smoke_after":"2026-01-01T00:00:00Z"})"));
    auto r = verify();
    EXPECT_EQ(r.status, Status::Verified);
    EXPECT_EQ(r.message.text, "Verified 1 Pi model routes.");
    ASSERT_EQ(r.route_results.size(), 1u);
    const SourceRouteVerificationResult& one = r.route_results[0];
    EXPECT_EQ(one.provider, std::nullopt);
    EXPECT_EQ(one.model, std::nullopt);
    EXPECT_EQ(one.source_category, "unknown");
    EXPECT_EQ(one.message.text, "Saw 4 recent Pi telemetry records for default route.");
    EXPECT_EQ(one.local_session_observed, true);
    EXPECT_TRUE(one.command_succeeded);
    EXPECT_EQ(agent_runs(), (std::vector<std::vector<std::string>>{{"--no-builtin-tools", "--no-context-files", "--print",
                                                                    "Reply with exactly: krelo smoke test"}}));
    auto query = backend.requests("GET", kVerifyPath)[0].query;
    EXPECT_TRUE(query.starts_with("source=pi&smoke_after=")) << query;
    EXPECT_THAT(query, Not(HasSubstr("model")));
    auto imports = backend.requests("POST", kImportPath);
    ASSERT_EQ(imports.size(), 1u);
    // The new session only, not the old one: the length sent is that of the
    // body holding exactly the new file.
    std::vector<fs::path> created;
    // The test does not know what name the fake gave its session, so the new file is found as
    // whatever is there besides old.jsonl.
    for (const auto& f : pi_session_files())
        if (f.filename() != "old.jsonl") created.push_back(f);
    ASSERT_EQ(created.size(), 1u);
    const std::string content_type = *imports[0].header("Content-Type");
    const std::string boundary = content_type.substr(content_type.find('=') + 1);
    EXPECT_EQ(*imports[0].header("Content-Length"),
              std::to_string(pi_import_run_body(boundary, default_pi_route(), created)->size()));
    EXPECT_EQ(*imports[0].header("Authorization"), "Bearer relay-token-1");
    EXPECT_EQ(r.records_seen, 4u);
    EXPECT_EQ(r.last_received_at, "t9");
}

TEST_F(PiVerification, NamedRoutesCarryTheirArgumentsFiltersAndHints) {
    install_agents({"pi"});
    // A provider that happens to be called "default" is still a named route: it is passed with
    // --provider and used in the query and label, unlike the default route, which has neither
    // field.
    PiRoute named = route("default", "gpt-5");
    named.thinking_level = "high";
    use_routes({named});
    backend.route("GET", kVerifyPath,
                  FakeReply::json(R"({"verified":false,"records_seen":0,"smoke_after":"2026-01-01T00:00:00Z"})"));
    auto r = verify();
    ASSERT_EQ(r.route_results.size(), 1u);
    const auto& one = r.route_results[0];
    EXPECT_EQ(agent_runs()[0], (std::vector<std::string>{"--no-builtin-tools", "--no-context-files", "--print",
                                                         "--provider", "default", "--model", "gpt-5", "--thinking",
                                                         "high", "Reply with exactly: krelo smoke test"}));
    // The route's filters follow smoke_after, so that telemetry from another model or provider
    // cannot confirm this route.
    EXPECT_THAT(backend.requests("GET", kVerifyPath)[0].query, HasSubstr("&model=gpt-5&model_provider=openai&billing_provider=openai"));
    EXPECT_EQ(one.status, Status::NoFreshTelemetry);
    // The run itself succeeded but left no session file, so there is nothing to upload and the
    // import endpoint must see no request.
    EXPECT_EQ(one.error_code, "pi_no_local_session_created");
    EXPECT_EQ(one.message.text, "Pi route default / gpt-5 completed smoke, but Krelo did not receive matching telemetry.");
    EXPECT_EQ(one.account_identifier_hash, "hash-of-default");
    EXPECT_EQ(one.billing_identity_confidence, protocol::AgentStatusConfidence::High);
    // A route without fresh telemetry counts as a failure in the total, and the total has its own
    // code, different from the route's.
    EXPECT_EQ(r.status, Status::Failed);
    EXPECT_EQ(r.message.code, "pi_route_smoke_failed");
    EXPECT_TRUE(backend.requests("POST", kImportPath).empty());
}

TEST_F(PiVerification, AFailedSmokeIsTheRouteResult) {
    install_agents({"pi"});
    // In this mode the fake agent exits with 1. The route keeps that exit status, and the backend
    // is not asked about telemetry after a failed run.
    env.set("KRELO_FAKE_AGENT_MODE", "both");
    auto r = verify();
    const auto& one = r.route_results.at(0);
    EXPECT_EQ(one.status, Status::Failed);
    EXPECT_EQ(one.error_code, "smoke_command_failed");
    EXPECT_TRUE(one.message.text.starts_with("Pi route default route failed smoke: Pi smoke session failed")) << one.message.text;
    EXPECT_EQ(one.exit_status, 1);
    EXPECT_TRUE(backend.requests("GET", kVerifyPath).empty());
}

TEST_F(PiVerification, ARotatingOAuthRouteIsCheckedPassively) {
    install_agents({"pi"});
    // The clock is frozen at the real present: the file written next gets a real modification time
    // that falls inside the window, and the expected window start can be computed exactly.
    const std::int64_t now = core::now_epoch_nanos();
    core::ScopedClock clock([now] { return now; });
    write_bytes(sessions() / "recent.jsonl", "{}\n");
    use_routes({oauth_route()});
    backend.route("GET", kVerifyPath,
                  FakeReply::json(R"({"verified":false,"records_seen":0,"smoke_after":"2026-01-01T00:00:00Z"})"));
    auto r = verify();
    EXPECT_TRUE(agent_runs().empty());
    const auto& one = r.route_results.at(0);
    EXPECT_EQ(one.status, Status::Warning);
    EXPECT_EQ(one.error_code, "pi_oauth_reauth_required");
    // The command was located but not started, hence found without success and with a duration of
    // zero.
    EXPECT_TRUE(one.command_found);
    EXPECT_FALSE(one.command_succeeded);
    EXPECT_EQ(one.duration_ms, 0u);
    EXPECT_EQ(one.local_session_observed, true);
    // Nanoseconds are divided down to milliseconds, then six hours, 21,600,000 ms, are taken off.
    const std::string window = core::format_rfc3339(core::instant_from_epoch_ms(now / 1'000'000 - 6 * 3600 * 1000));
    // The passive result reports the start of its own window and ignores the smoke_after in the
    // reply, here a fixed date and in the second round the text "whatever".
    EXPECT_EQ(one.smoke_after, window);
    EXPECT_EQ(pi_passive_window_start(), window);
    EXPECT_THAT(backend.requests("GET", kVerifyPath)[0].query, HasSubstr("smoke_after=" + encode_query_value(window)));
    EXPECT_EQ(backend.requests("POST", kImportPath).size(), 1u);
    EXPECT_EQ(r.status, Status::Warning);
    EXPECT_EQ(r.message.code, "pi_oauth_reauth_required");

    // This reply replaces the earlier one. The clock is still frozen, so the same window string
    // holds for the second check.
    backend.route("GET", kVerifyPath,
                  FakeReply::json(R"({"verified":true,"records_seen":1,"smoke_after":"whatever"})"));
    auto verified = verify();
    EXPECT_EQ(verified.route_results.at(0).message.text,
              "Saw 1 recent Pi telemetry record(s) for openai-codex / gpt-5 (verified from observed usage; no live "
              "smoke for this rotating-OAuth route).");
    EXPECT_EQ(verified.route_results.at(0).smoke_after, window);
    EXPECT_EQ(verified.status, Status::Verified);
}

// The passive check uploads the sessions changed in the last six hours: one
// changed at the very start of the window counts, one a second earlier not.
TEST_F(PiVerification, ThePassiveCheckUploadsTheLastSixHoursOfSessions) {
    install_agents({"pi"});
    // In seconds: 1,790,000,000 less 21,600 puts the window start at 1,789,978,400. The clock
    // below wants nanoseconds, and 1.79e18 still fits in 64 signed bits.
    constexpr std::int64_t kNow = 1'790'000'000, kWindowStart = kNow - 6 * 3600;
    core::ScopedClock clock([] { return kNow * 1'000'000'000; });
    use_routes({oauth_route()});
    backend.route("GET", kVerifyPath,
                  FakeReply::json(R"({"verified":false,"records_seen":0,"smoke_after":"2026-01-01T00:00:00Z"})"));
    struct Case {
        std::int64_t changed_at;
        bool uploaded;
    };
    const Case cases[] = {{kWindowStart - 1, false}, {kWindowStart, true}, {kWindowStart + 1, true}, {kNow, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changed_at - kWindowStart);
        // Emptied for each case, so the upload count depends on this case's file alone.
        fs::remove_all(sessions());
        const fs::path file = sessions() / "s.jsonl";
        write_bytes(file, "{}\n");
        // Access and modification time, both in whole seconds, so the second case lands exactly on
        // the boundary. They are set after the write, which would otherwise reset them to the real
        // time.
        const timespec times[2] = {{c.changed_at, 0}, {c.changed_at, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        backend.clear_requests();
        auto r = verify();
        EXPECT_EQ(backend.requests("POST", kImportPath).size(), c.uploaded ? 1u : 0u);
        // True even for the file that is too old to upload, so this flag says nothing about
        // whether an upload took place.
        EXPECT_EQ(r.route_results.at(0).local_session_observed, true);
        EXPECT_EQ(r.route_results.at(0).smoke_after, core::format_rfc3339(core::instant_from_epoch_ms(kWindowStart * 1000)));
    }
}

TEST_F(PiVerification, UploadFailuresAreLoggedAndChangeNothing) {
    install_agents({"pi"});
    // Without a new session there would be nothing to upload, and the failing endpoint set up next
    // would not be reached.
    env.set("KRELO_FAKE_PI_SESSIONS", "1");
    backend.route("POST", kImportPath, FakeReply::json(R"({"error":"no"})", 500));
    backend.route("GET", kVerifyPath,
                  FakeReply::json(R"({"verified":true,"records_seen":1,"smoke_after":"2026-01-01T00:00:00Z"})"));
    ::testing::internal::CaptureStderr();
    auto r = verify();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The verdict comes from the verify endpoint alone; the failed import shows up just as a line
    // on stderr, which must not contain the token.
    EXPECT_EQ(r.status, Status::Verified);
    EXPECT_TRUE(err.starts_with("Pi route smoke session import failed: backend request failed: ")) << err;
    EXPECT_THAT(err, Not(HasSubstr("relay-token-1")));
}

// The smoke run succeeds and the query after it gets a 404. The route therefore keeps
// command_succeeded but asks for a reconnect, and the total counts that as failed.
TEST_F(PiVerification, BackendErrorsBecomeRouteResults) {
    install_agents({"pi"});
    backend.route("GET", kVerifyPath, FakeReply::json("{}", 404));
    auto r = verify();
    const auto& one = r.route_results.at(0);
    EXPECT_EQ(one.status, Status::ReconnectRequired);
    EXPECT_EQ(one.error_code, "setup_run_missing");
    EXPECT_EQ(one.message.text,
              "Pi route default route could not be verified: We can't find an active Krelo session for this Mac. Use "
              "Sign in in the Krelo app, then try verifying again.");
    EXPECT_TRUE(one.command_succeeded);
    EXPECT_EQ(r.status, Status::Failed);
}

// An unverified result gets Status::Failed whatever its error code, so where the fold treats a
// re-authentication case differently, it must do so by the code.
SourceRouteVerificationResult folded(bool verified, std::optional<std::string> error_code,
                                     std::optional<std::string> received, std::optional<std::string> after,
                                     std::uint64_t records = 1) {
    SourceRouteVerificationResult r;
    r.verified = verified;
    r.status = verified ? Status::Verified : Status::Failed;
    r.error_code = std::move(error_code);
    r.last_received_at = received;
    // The record id is derived from the time, so the folded id shows which result it was taken
    // from.
    r.last_record_id = received ? "id-" + *received : std::optional<std::string>();
    r.smoke_after = std::move(after);
    r.records_seen = records;
    return r;
}

TEST(PiRouteFolding, Aggregates) {
    // Records add up to 1 + 1 + 5 = 7, the latest time received is "t2", and the earliest
    // smoke_after is "s1", though it belongs to the failed route. One verified route is enough to
    // set verified, but not for a Verified status.
    auto two_of_three = fold_pi_route_results({folded(true, {}, "t2", "s2"), folded(false, "smoke_command_failed", {}, "s1"),
                                               folded(true, {}, "t2", "s3", 5)});
    EXPECT_EQ(two_of_three.status, Status::Warning);
    EXPECT_TRUE(two_of_three.verified);
    EXPECT_EQ(two_of_three.message.code, "pi_route_warnings");
    EXPECT_EQ(two_of_three.message.text,
              "Verified 2 of 3 Pi model routes; review the remaining routes (re-sign in if a provider asks).");
    EXPECT_EQ(two_of_three.records_seen, 7u);
    EXPECT_EQ(two_of_three.last_record_id, "id-t2");
    EXPECT_EQ(two_of_three.smoke_after, "s1");
    EXPECT_EQ(two_of_three.route_results.size(), 3u);
    EXPECT_EQ(two_of_three.source, SourceKind::Pi);

    // No route is verified, yet the total is a warning because one of them needs
    // re-authentication. Times missing from every result stay empty.
    auto mixed = fold_pi_route_results({folded(false, "pi_oauth_reauth_required", {}, {}), folded(false, "x", {}, {})});
    EXPECT_EQ(mixed.message.code, "pi_route_warnings");
    EXPECT_EQ(mixed.message.text,
              "Verified 0 of 2 Pi model routes; review the remaining routes (re-sign in if a provider asks).");
    EXPECT_FALSE(mixed.verified);
    EXPECT_EQ(mixed.last_received_at, std::nullopt);
    EXPECT_EQ(mixed.smoke_after, std::nullopt);

    // A lone re-authentication result keeps its own code instead of the general warning, while a
    // lone timeout is a plain failure.
    EXPECT_EQ(fold_pi_route_results({folded(false, "pi_oauth_reauth_required", {}, {})}).message.code,
              "pi_oauth_reauth_required");
    EXPECT_EQ(fold_pi_route_results({folded(false, "smoke_timeout", {}, {})}).status, Status::Failed);

    PiRoute def = default_pi_route();
    EXPECT_EQ(pi_route_label(def), "default route");
    EXPECT_TRUE(is_default_pi_route(def));
    // A model next to the provider "default" makes this a named route, so the label shows both
    // parts.
    EXPECT_EQ(pi_route_label(route("default", "m")), "default / m");
    EXPECT_TRUE(is_rotating_oauth_pi_route(oauth_route()));
    EXPECT_FALSE(is_rotating_oauth_pi_route(route("openai", "gpt-5")));
}

}  // namespace
}  // namespace krelo::service::testing
