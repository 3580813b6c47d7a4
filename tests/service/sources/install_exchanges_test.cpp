// The install session, its events, the device registration, the relay token
// and the verification marker against the fake backend: the requests as sent
// (paths, headers in order, bodies byte for byte) and how answers read.
#include <gmock/gmock.h>
#include "krelo-service/sources/install_exchanges.h"
#include "krelo-service/sources/verification_marker.h"
#include "service/sources/install_fixture.h"

using ::testing::HasSubstr;

namespace krelo::service::testing {
namespace {

namespace json = protocol::json;
using protocol::SourceKind;

// The extra member shows that unknown keys in an answer are ignored.
const std::string kSession = R"({"install_session_id":"is_1","install_session_token":"ist-secret","extra":[1]})";
const std::string kRegistered =
    R"({"device":{"id":"dev_9","machine_id":null,"sources":["codex"]},"device_secret":"dev-secret"})";

SetupRunActionApiResponse action(std::optional<std::string> source) {
    return {"act/1", "install_source", std::move(source)};
}

// Each test scripts the backend's answers with route, makes a call and then reads back what the
// backend received. Requests are looked up by method and path, so one sent to another path shows
// as a wrong count.
class InstallExchanges : public InstallHome {};

TEST_F(InstallExchanges, InstallSessionBodyAndHeadersWithTheSourceTextAsReceived) {
    backend.route("POST", kSessionPath, FakeReply::json(kSession));
    SetupRunCredentials c = credentials();
    // The three slashes at the end of the base URL are dropped; kept, they would lead to another
    // path than the one looked up below. The credentials are passed by reference because a refresh
    // may replace them.
    auto session = create_install_session(backend.base_url() + "///", c, action("claude-code"), install_machine());
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->install_session_id, "is_1");
    EXPECT_EQ(session->install_session_token, "ist-secret");
    auto seen = backend.requests("POST", kSessionPath);
    ASSERT_EQ(seen.size(), 1u);
    // The keys stand in alphabetical order, and the source keeps its hyphen as given in the
    // action, unlike the claude_code that the relay token request sends.
    EXPECT_EQ(seen[0].body,
              R"({"action_id":"act/1","architecture":"arm64","client_name":"krelo-service","machine_name":"Test Mac",)"
              R"("platform":"macos","setup_origin":"companion_setup_run","source":"claude-code"})");
    EXPECT_EQ(seen[0].header_names(),
              (std::vector<std::string>{"host", "accept-encoding", "accept", "x-krelo-setup-run-token", "content-type", "content-length"}));
    EXPECT_EQ(*seen[0].header("X-Krelo-Setup-Run-Token"), "run-token");
}

// The order of requests is: session with the old token, 401, refresh, session again under the new
// run id with the new token. The refresh depends on the stored device; the next test shows that
// without one it does not happen.
TEST_F(InstallExchanges, ARejectedTokenIsRefreshedOnceAndTheCallerKeepsTheNewCredentials) {
    store_device();
    // The first request gets the 401, a second one on the same path would get a session. So the
    // count on second_path below is what proves that the retry used the refreshed run id.
    backend.route("POST", kSessionPath, {FakeReply::json("{}", 401), FakeReply::json(kSession)});
    backend.route("POST", "/api/v1/setup-runs/run_1/local-client/refresh",
                  FakeReply::json(R"({"setup_run_id":"run 2","setup_run_token":"fresh","expires_at":"2026-06-01T00:00:00Z"})"));
    const std::string second_path = "/api/v1/setup-runs/run%202/local-client/install-sessions";
    backend.route("POST", second_path, FakeReply::json(kSession));
    SetupRunCredentials c = credentials();
    auto session = create_install_session(backend.base_url(), c, action("codex"), install_machine());
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(c.token, "fresh");
    EXPECT_EQ(c.connection.setup_run_id, "run 2");
    auto retried = backend.requests("POST", second_path);
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(*retried[0].header("X-Krelo-Setup-Run-Token"), "fresh");
    // The retry repeats the body byte for byte, as neither the run id nor the token is part of it.
    EXPECT_EQ(retried[0].body, backend.requests("POST", kSessionPath)[0].body);
}

TEST_F(InstallExchanges, A401AfterTheRefreshIsFinalAndAMissingDeviceKeepsTheFirstError) {
    store_device();
    backend.route("POST", kSessionPath, FakeReply::json(R"({"error":"first"})", 401));
    // This answer names no run id, so the old one stays and the retry goes to the same path. That
    // is why two requests are counted there, and a third would mean a second refresh.
    backend.route("POST", "/api/v1/setup-runs/run_1/local-client/refresh",
                  FakeReply::json(R"({"setup_run_token":"fresh","expires_at":"e"})"));
    SetupRunCredentials c = credentials();
    auto twice = create_install_session(backend.base_url(), c, action("codex"), install_machine());
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().backend_details()->status, 401);
    EXPECT_EQ(backend.requests("POST", kSessionPath).size(), 2u);

    // Fresh credentials and an empty request list separate this half from the first: the token
    // must still be run-token at the end, since nothing could refresh it.
    fs::remove(device_json());
    backend.clear_requests();
    c = credentials();
    auto first = create_install_session(backend.base_url(), c, action("codex"), install_machine());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().backend_details()->body_excerpt, R"({"error":"first"})");
    EXPECT_EQ(backend.requests("POST", kSessionPath).size(), 1u);
    EXPECT_EQ(c.token, "run-token");
}

TEST_F(InstallExchanges, EventsCarryEveryKeyAndAnyJsonAnswerIsSuccess) {
    const std::string path = "/api/v1/telemetry/devices/install-sessions/is%2F1/events";
    for (const std::string answer : {"{}", "[]", "true"}) {
        backend.route("POST", path, FakeReply::json(answer));
        EXPECT_TRUE(record_install_session_event(backend.base_url(), "is/1", "ist-secret",
                                                 {"device.registration.started", "running", "Registering", {}, {}}))
            << answer;
    }
    auto seen = backend.requests("POST", path);
    ASSERT_EQ(seen.size(), 3u);
    // Unset metadata and device id are sent as null and not left out.
    EXPECT_EQ(seen[0].body,
              R"({"device_id":null,"event_type":"device.registration.started","message":"Registering","metadata":null,"status":"running"})");
    EXPECT_EQ(*seen[0].header("X-Krelo-Install-Session-Token"), "ist-secret");

    // A status of 200 or 204 is not enough: a body that is not JSON, an empty one included, counts
    // as an unexpected response.
    for (const FakeReply& reply : {FakeReply::text("not json", 200), FakeReply::text("", 204)}) {
        backend.route("POST", path, reply);
        auto failed = record_install_session_event(backend.base_url(), "is/1", "t", {"e", "s", "m", {}, "dev_1"});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().backend_details()->kind, BackendErrorKind::ResponseUnexpected);
    }
}

TEST_F(InstallExchanges, RegistrationBodyAndAnswers) {
    const std::string path = "/api/v1/telemetry/devices/register";
    // Machine id and sources are missing from this answer and may be: they read as no value and an
    // empty list. The null for sources in the cases below is refused.
    backend.route("POST", path, FakeReply::json(R"({"device":{"id":"dev_9"},"device_secret":"s"})"));
    protocol::MachineIdentity m = install_machine();
    m.hardware_uuid.reset();
    auto registered = register_telemetry_device(backend.base_url() + "/", {"is_1", "ist-secret"}, m);
    ASSERT_TRUE(registered) << registered.error().to_string();
    EXPECT_EQ(registered->device.id, "dev_9");
    EXPECT_TRUE(registered->device.sources.empty());
    EXPECT_EQ(registered->device.machine_id, std::nullopt);
    auto seen = backend.requests("POST", path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body,
              R"({"client_name":"krelo-service","client_version":"0.1.42","hardware_uuid":null,"install_session_id":"is_1",)"
              R"("install_session_token":"ist-secret","machine_id":"krm_0123456789abcdef0123456789abcdef",)"
              R"("machine_name":"Test Mac","platform":"macos"})");
    // The session token travels in the body here, so no token header is sent.
    EXPECT_EQ(seen[0].header_names(), (std::vector<std::string>{"host", "accept-encoding", "accept", "content-type", "content-length"}));

    struct Case {
        std::string answer;
        std::string names;
    };
    // The answers fail in turn for a missing secret, a null where a list belongs, a missing device
    // id and a key given twice. An empty name means that the wording of the error is not checked
    // for that case.
    for (const Case& c : std::vector<Case>{{R"({"device":{"id":"d"}})", "device_secret"},
                                           {R"({"device":{"id":"d","sources":null},"device_secret":"s"})", ""},
                                           {R"({"device":{"machine_id":"m"},"device_secret":"s"})", "id"},
                                           {R"({"device_secret":"s","device_secret":"t","device":{"id":"d"}})", "device_secret"}}) {
        backend.route("POST", path, FakeReply::json(c.answer));
        auto failed = register_telemetry_device(backend.base_url(), {"is_1", "ist-secret"}, m);
        ASSERT_FALSE(failed) << c.answer;
        EXPECT_EQ(failed.error().backend_details()->kind, BackendErrorKind::ResponseUnexpected);
        if (!c.names.empty()) {
            EXPECT_THAT(*failed.error().backend_details()->body_excerpt, HasSubstr("`" + c.names + "`"))
                << *failed.error().backend_details()->body_excerpt;
        }
    }
}

TEST_F(InstallExchanges, RelayTokenFromTheStoredDevice) {
    auto missing = issue_source_relay_token(backend.base_url(), SourceKind::Codex);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "local operation failed: relay device binding is missing");
    EXPECT_TRUE(backend.requests().empty());

    store_device("  ");
    route_relay_token();
    auto token = issue_source_relay_token(backend.base_url() + "/", SourceKind::ClaudeCode);
    ASSERT_TRUE(token) << token.error().to_string();
    EXPECT_EQ(*token, "relay-token-1");
    auto seen = backend.requests("POST", "/api/v1/telemetry/devices/dev_1/relay-token");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(*seen[0].header("X-Krelo-Device-Secret"), "device-secret");
    EXPECT_EQ(seen[0].body,
              R"({"client_name":"krelo-service","client_version":"0.1.42","platform":"macos","source":"claude_code"})");
}

TEST_F(InstallExchanges, MarkerBodyExactly) {
    // Values that are not given leave out their attribute. The count is the string "0" because the
    // JSON form of protobuf writes 64-bit integers as strings.
    const json::Value bare = verification_marker_body(SourceKind::Pi, std::nullopt, std::nullopt, "m3-pi-5",
                                                      std::nullopt, std::nullopt);
    EXPECT_EQ(json::to_compact(bare),
              R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"name":"krelo.verification.smoke","sum":{"dataPoints":[)"
              R"({"asInt":"0","attributes":[)"
              R"({"key":"krelo.verification","value":{"boolValue":true}},)"
              R"({"key":"krelo.source","value":{"stringValue":"pi"}},)"
              R"({"key":"krelo.marker_id","value":{"stringValue":"m3-pi-5"}}]}]}}]}]}]})");
    // An empty machine id is a given value and keeps its attribute with an empty string, while
    // nullopt would drop it. The list below fixes the order of the attributes too.
    const json::Value full =
        verification_marker_body(SourceKind::ClaudeCode, "run_1", "", "m", std::string("k1"), std::string("org"));
    std::vector<std::string> keys;
    const auto& attributes = full.find("resourceMetrics")->as_array()[0].find("scopeMetrics")->as_array()[0]
                                 .find("metrics")->as_array()[0].find("sum")->find("dataPoints")->as_array()[0]
                                 .find("attributes")->as_array();
    for (const auto& a : attributes) keys.push_back(a.find("key")->as_string() + "=" + json::to_compact(*a.find("value")));
    EXPECT_EQ(keys, (std::vector<std::string>{R"(krelo.verification={"boolValue":true})",
                                              R"(krelo.source={"stringValue":"claude_code"})",
                                              R"(krelo.marker_id={"stringValue":"m"})",
                                              R"(krelo.setup_run_id={"stringValue":"run_1"})",
                                              R"(krelo.machine_id={"stringValue":""})",
                                              R"(krelo.key_id={"stringValue":"k1"})",
                                              R"(krelo.organization_id={"stringValue":"org"})"}));
    EXPECT_EQ(verification_marker_id(SourceKind::Codex, 1767225600123), "m3-codex-1767225600123");
    // A negative time counts as 0, so -5 gives m3-codex-0 and not m3-codex--5.
    EXPECT_EQ(verification_marker_id(SourceKind::Codex, -5), "m3-codex-0");
}

TEST_F(InstallExchanges, MarkerGoesToTheMetricsPathWithTheRelayToken) {
    store_device();
    route_relay_token();
    backend.route("POST", "/v1/metrics", FakeReply::json("{}"));
    // The clock gives nanoseconds and the marker id milliseconds: 1767225600123 times 1000000,
    // divided by 1000000, gives the number in the expected id.
    core::ScopedClock clock([] { return std::int64_t{1767225600123} * 1'000'000; });
    // The call first gets a relay token for the stored device and then sends the marker with it,
    // so both routes must stand before.
    auto marker = emit_setup_run_verification_marker(backend.base_url() + "//", SourceKind::Codex, "run_1", "krm_1");
    ASSERT_TRUE(marker) << marker.error().to_string();
    EXPECT_EQ(*marker, "m3-codex-1767225600123");
    auto seen = backend.requests("POST", "/v1/metrics");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header_names(), (std::vector<std::string>{"host", "accept-encoding", "accept", "authorization", "x-krelo-verification",
                                                                 "content-type", "content-length"}));
    EXPECT_EQ(*seen[0].header("Authorization"), "Bearer relay-token-1");
    EXPECT_EQ(*seen[0].header("X-Krelo-Verification"), "true");
    // The expected body is built with the returned id, which ties the id the caller gets to the
    // one that was sent.
    EXPECT_EQ(seen[0].body, json::to_compact(verification_marker_body(SourceKind::Codex, "run_1", "krm_1", *marker,
                                                                      std::nullopt, std::nullopt)));

    // A 202 with an empty body fails: the metrics answer must be JSON too, even though the status
    // is one of success.
    backend.route("POST", "/v1/metrics", FakeReply::text("", 202));
    auto empty = emit_setup_run_verification_marker(backend.base_url(), SourceKind::Codex, "run_1", std::nullopt);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().backend_details()->kind, BackendErrorKind::ResponseUnexpected);

    // The earlier calls are forgotten first, so that the empty list at the end speaks for this
    // call alone: without a token no marker is sent.
    backend.clear_requests();
    backend.route("POST", "/api/v1/telemetry/devices/dev_1/relay-token", FakeReply::json("{}", 503));
    auto no_token = emit_setup_run_verification_marker(backend.base_url(), SourceKind::Codex, "run_1", std::nullopt);
    ASSERT_FALSE(no_token);
    EXPECT_EQ(no_token.error().backend_details()->status, 503);
    EXPECT_TRUE(backend.requests("POST", "/v1/metrics").empty());
}

}  // namespace
}  // namespace krelo::service::testing
