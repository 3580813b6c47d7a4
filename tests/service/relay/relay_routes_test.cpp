// Routing, the browser route gate (origin, host, CORS, preflight) and the
// browser routes /control, /whoami, /local-health and /healthz.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <openssl/sha.h>

#include <optional>
#include <string>

#include "krelo-service/relay/relay_routes.h"
#include "protocol/json/writer.h"
#include "relay_harness.h"
#include "support/json_checks.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace krelo::service;
using krelo::testing::FakeReply;
using krelo::testing::RelayHarness;
using krelo::testing::RelayReply;
using krelo::testing::relay_exchange;
using krelo::testing::http_request;
namespace json = krelo::protocol::json;

// The full header list of a CORS reply, in the order it is sent, since header_names() is compared
// whole. Allow-Origin has to stay last: two tests get the list for a request without an Origin by
// stopping at end() - 1.
const std::vector<std::string> kCorsNames{"Content-Type",
                                          "Content-Length",
                                          "Connection",
                                          "Access-Control-Allow-Methods",
                                          "Access-Control-Allow-Headers",
                                          "Access-Control-Allow-Private-Network",
                                          "Access-Control-Max-Age",
                                          "Vary",
                                          "Access-Control-Allow-Origin"};
// The full header list of replies without CORS headers: the 404 for unrouted requests, the gate's
// 403 and /healthz.
const std::vector<std::string> kPlainNames{"Content-Type", "Content-Length", "Connection"};

// The defaults give a body that /control accepts, so a test that changes one argument has one
// reason for a refusal. The command is pasted in without escaping and must need none. One test
// finds the literal req_web_1 in the text and replaces it, so the id can't change here alone.
std::string telemetry_request(std::uint16_t version = 15, std::string_view command = "telemetry_control") {
    return R"({"request_id":"req_web_1","protocol_version":)" + std::to_string(version) + R"(,"client_kind":"web_ui",)" +
           R"("command":")" + std::string(command) +
           R"(","action":"status","source":"codex","control_token":"ctl-secret"})";
}

class RelayRoutes : public ::testing::Test {
protected:
    // Googletest builds a new fixture for each test, so devices, scripted replies and recorded
    // requests don't carry over. Tests that send a request first assert that h.relay is set.
    RelayHarness h;
    // A page of this user's, as the pages the browser routes admit are.
    krelo::testing::PageServer page;
    std::string page_origin(std::string_view scheme = "http", std::string_view host = "localhost") const {
        return page.origin(scheme, host);
    }
    // Tests that need a foreign Host, or none, can't use this: they write the request text
    // themselves and pass it to relay_exchange.
    RelayReply send(std::string_view method, std::string_view path, const std::vector<std::string>& headers = {},
                    std::string_view body = {}) {
        return relay_exchange(h.port(), http_request(method, path, h.port(), headers, body));
    }
};

// Routes match the exact method and the exact, case-sensitive path. A query counts as part of the
// path, so "/v1/traces?x=1" is not "/v1/traces", and the telemetry paths have no preflight.
TEST_F(RelayRoutes, UnroutedRequestsGetThePlainNotFound) {
    ASSERT_TRUE(h.relay);
    struct Case {
        const char* method;
        const char* path;
    } cases[] = {{"POST", "/v1/traces?x=1"}, {"GET", "/v1/traces"},  {"OPTIONS", "/v1/logs"}, {"POST", "/healthz"},
                 {"OPTIONS", "/healthz"},    {"GET", "/Healthz"},    {"GET", "/"},           {"POST", "/v1/trace"}};
    for (const auto& c : cases) {
        // The origin is one the browser routes admit, so the 404 can't come from the origin check,
        // and the missing CORS headers are due to the path alone.
        auto reply = send(c.method, c.path, {"Origin: " + page_origin()});
        EXPECT_EQ(reply.status_line, "HTTP/1.1 404 Not Found") << c.method << " " << c.path;
        EXPECT_EQ(reply.body, R"({"error":"not_found","message":"Unsupported local relay endpoint"})");
        EXPECT_EQ(reply.header_names(), kPlainNames);
    }
    // Even the POST that differs from a telemetry upload by nothing but its query is not
    // forwarded.
    EXPECT_TRUE(h.backend->requests().empty());
}

// Both checks are plain functions, so no request is sent. An origin is compared with case:
// loopback names pass under http or https with an optional port of digits, the app's own hosts
// under https without a port.
TEST_F(RelayRoutes, OriginsAllowedAndRefused) {
    for (const char* origin : {"http://localhost", "http://localhost:3000", "https://127.0.0.1:8443", "http://127.0.0.1",
                               "https://localhost", "https://app.krelo.dev", "https://www.app.krelo.dev"})
        EXPECT_TRUE(is_allowed_control_origin(origin)) << origin;
    for (const char* origin :
         {"http://localhost:", "http://localhost:3000/", "http://localhost.evil.test", "http://localhostx",
          "http://[::1]:3000", "null", "HTTP://localhost", "http://LOCALHOST", "https://app.krelo.dev:443",
          "http://app.krelo.dev", "https://app.krelo.dev/", "https://evil.app.krelo.dev", "", "http://127.0.0.2",
          "http://localhost:3a"})
        EXPECT_FALSE(is_allowed_control_origin(origin)) << origin;
    for (const char* host : {"127.0.0.1", "127.0.0.1:43119", "localhost", "LocalHost:80"})
        EXPECT_TRUE(is_loopback_host_header(host)) << host;
    for (const char* host : {"", "evil.test", "evil.test:43119", "127.0.0.1:", "localhost.evil.test", "[::1]:43119",
                             "127.0.0.1:80/x", "127.0.0.10"})
        EXPECT_FALSE(is_loopback_host_header(host)) << host;
}

// Fixes the order of the gate for three routes: Host and Origin first, then the preflight, then
// the method. Swapping the first and last would turn the 403s below into 404s.
TEST_F(RelayRoutes, GateAnswersPreflightWrongMethodAndRefusals) {
    ASSERT_TRUE(h.relay);
    struct Route {
        const char* path;
        const char* methods;
        // A method the route doesn't serve. With an admitted origin it gives 404, with a refused
        // one 403, which shows which check runs first.
        const char* wrong_method;
        const char* forbidden;
        const char* unsupported;
    } routes[] = {
        {"/control", "POST, OPTIONS", "PUT", "Origin is not allowed for local Krelo control",
         "Unsupported local control endpoint"},
        {"/local-health", "GET, OPTIONS", "POST", "Origin is not allowed for local Krelo health",
         "Unsupported local health endpoint"},
        {"/whoami", "GET, OPTIONS", "DELETE", "Origin is not allowed for local Krelo identity",
         "Unsupported local identity endpoint"},
    };
    for (const auto& r : routes) {
        SCOPED_TRACE(r.path);
        auto preflight = send("OPTIONS", r.path, {"Origin: " + page_origin()});
        EXPECT_EQ(preflight.status_line, "HTTP/1.1 204 No Content");
        EXPECT_EQ(preflight.header_names(), kCorsNames);
        EXPECT_EQ(*preflight.header("Content-Type"), "application/json");
        EXPECT_EQ(*preflight.header("Content-Length"), "0");
        EXPECT_EQ(*preflight.header("Access-Control-Allow-Methods"), r.methods);
        EXPECT_EQ(*preflight.header("Access-Control-Allow-Headers"), "Content-Type");
        // Browsers that guard private networks ask for this before they let a public page reach a
        // loopback address.
        EXPECT_EQ(*preflight.header("Access-Control-Allow-Private-Network"), "true");
        EXPECT_EQ(*preflight.header("Access-Control-Max-Age"), "300");
        // The allowed origin is echoed from the request, so a cache must not hand one origin's
        // answer to another.
        EXPECT_EQ(*preflight.header("Vary"), "Origin, Access-Control-Request-Private-Network");
        EXPECT_EQ(*preflight.header("Access-Control-Allow-Origin"), page_origin());
        EXPECT_EQ(preflight.body, "");

        // A second scheme and host show that Allow-Origin repeats what was sent and is no fixed
        // value. The 404 keeps its CORS headers, without which the browser would hide the error
        // from the page.
        auto wrong = send(r.wrong_method, r.path, {"Origin: " + page_origin("https", "127.0.0.1")});
        EXPECT_EQ(wrong.status, 404);
        EXPECT_EQ(wrong.message(), r.unsupported);
        EXPECT_EQ(wrong.header_names(), kCorsNames);
        EXPECT_EQ(*wrong.header("Access-Control-Allow-Origin"), page_origin("https", "127.0.0.1"));

        // Without an Origin the gate lets the request through, without Allow-Origin.
        auto no_origin = send(r.wrong_method, r.path);
        EXPECT_EQ(no_origin.status, 404);
        // The first eight of the nine names: with no Origin to echo, the last one is left out.
        EXPECT_EQ(no_origin.header_names(), std::vector<std::string>(kCorsNames.begin(), kCorsNames.end() - 1));

        // A refused origin, and a page reached by another host name (DNS
        // rebinding), get 403 without CORS headers, before anything else.
        for (const std::vector<std::string>& headers :
             {std::vector<std::string>{"Origin: http://evil.test"}, std::vector<std::string>{"Origin: null"}}) {
            // The method is wrong as well, so a 403 here means the origin was judged before the
            // method.
            auto refused = send(r.wrong_method, r.path, headers);
            EXPECT_EQ(refused.status_line, "HTTP/1.1 403 Forbidden");
            EXPECT_EQ(refused.body, std::string(R"({"error":"origin_forbidden","message":")") + r.forbidden + "\"}");
            EXPECT_EQ(refused.header_names(), kPlainNames);
        }
        // The origin is an admitted one, so the Host alone causes this 403, and a preflight gets
        // no exemption from it.
        std::string rebound = "OPTIONS " + std::string(r.path) + " HTTP/1.1\r\nHost: evil.test:" +
                              std::to_string(h.port()) + "\r\nOrigin: " + page_origin() + "\r\n\r\n";
        EXPECT_EQ(relay_exchange(h.port(), rebound).status, 403);
        // HTTP/1.0 lets a client leave out Host. A missing name counts as not loopback.
        EXPECT_EQ(relay_exchange(h.port(), "GET " + std::string(r.path) + " HTTP/1.0\r\n\r\n").status, 403) << "no Host";
    }
    // PUT /control with an admitted origin passed the gate, yet neither it nor the preflights
    // reached the handler.
    EXPECT_TRUE(h.control_requests().empty());
    // /healthz has no Origin gate: any origin, and no CORS headers.
    auto health = send("GET", "/healthz", {"Origin: http://evil.test"});
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.header_names(), kPlainNames);
}

// Every route answers only a request that names the relay by a loopback Host.
// A rebinding page reaches it under a name of its own: it learns nothing (not
// even that Krelo runs here), changes nothing and sends nothing upstream.
TEST_F(RelayRoutes, EveryRouteAnswersOnlyALoopbackHost) {
    ASSERT_TRUE(h.relay);
    // The device, the token and the upstream replies are set up so that each route can answer 200.
    // The Host is then the one thing left that can cause a 403.
    h.write_device();
    h.script_tokens({FakeReply::json(R"({"token":"host-token","expires_in":900})")});
    for (const char* path : {"/v1/traces", "/v1/metrics", "/v1/logs"})
        h.backend->route("POST", path, FakeReply::json(R"({"partialSuccess":{}})"));
    const char* telemetry = "Origin is not allowed for local Krelo telemetry";
    struct Route {
        const char* method;
        const char* path;
        std::string body;
        const char* forbidden;
    } routes[] = {
        {"GET", "/healthz", "", "Origin is not allowed for local Krelo health"},
        {"POST", "/v1/traces", "spans", telemetry},
        {"POST", "/v1/metrics", "points", telemetry},
        {"POST", "/v1/logs", "records", telemetry},
        {"GET", "/whoami", "", "Origin is not allowed for local Krelo identity"},
        {"GET", "/local-health", "", "Origin is not allowed for local Krelo health"},
        {"POST", "/control", telemetry_request(), "Origin is not allowed for local Krelo control"},
    };
    const std::string port = std::to_string(h.port());
    struct Host {
        std::optional<std::string> value;  // none: no Host header
        bool answered;
    } hosts[] = {{"127.0.0.1:" + port, true},
                 {"localhost:" + port, true},
                 {"evil.test:" + port, false},
                 {"localhost.evil.test:" + port, false},
                 {std::nullopt, false}};
    std::size_t answered = 0;
    // Two of the five hosts are loopback names, so answered is 2: the number of times each upload
    // path and the control handler should be reached.
    for (const auto& host : hosts) answered += host.answered ? 1 : 0;
    for (const auto& r : routes) {
        for (const auto& host : hosts) {
            SCOPED_TRACE(std::string(r.method) + " " + r.path + ", Host " + host.value.value_or("(none)"));
            // Built by hand to control the Host line. No Origin is sent, since a refused origin
            // would give the same 403 and hide which check was at work.
            std::string request = std::string(r.method) + " " + r.path + " HTTP/1.1\r\n";
            if (host.value) request += "Host: " + *host.value + "\r\n";
            request += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
            auto reply = relay_exchange(h.port(), request);
            if (host.answered) {
                EXPECT_EQ(reply.status, 200) << reply.body;
                continue;
            }
            EXPECT_EQ(reply.status_line, "HTTP/1.1 403 Forbidden");
            // A refused Host gets the same error code and message as a refused Origin, so the
            // reply doesn't tell which of the two failed.
            EXPECT_EQ(reply.body, std::string(R"({"error":"origin_forbidden","message":")") + r.forbidden + "\"}");
            EXPECT_EQ(reply.header_names(), kPlainNames);
        }
    }
    // Five hosts were tried on each path but two requests are expected, so the three refused ones
    // sent nothing upstream.
    for (const char* path : {"/v1/traces", "/v1/metrics", "/v1/logs"})
        EXPECT_EQ(h.backend->requests("POST", path).size(), answered) << path;
    EXPECT_EQ(h.control_requests().size(), answered);
}

TEST_F(RelayRoutes, ControlAdmitsOnlyTelemetryControlAndAnswersWhatTheHandlerSays) {
    ASSERT_TRUE(h.relay);
    const std::vector<std::string> origin{"Origin: " + page_origin(), "Content-Type: application/json"};
    struct Refusal {
        const char* name;
        std::string body;
        const char* error;
        // Just the start is compared, because a parser's own wording may follow the fixed prefix.
        // Where the rest matters, as for protocol 14, the case spells it out.
        const char* message_start;
    } refusals[] = {
        {"another command", telemetry_request(15, "status"), "unsupported_command",
         "Browser local control only accepts telemetry_control"},
        {"empty body", "", "bad_request", "Invalid local control request: "},
        {"not JSON", "{nope", "bad_request", "Invalid local control request: "},
        {"protocol 14", telemetry_request(14), "bad_request",
         "Invalid local control request: unsupported local control protocol_version 14; expected 15"},
        {"trailing text", telemetry_request() + " x", "bad_request", "Invalid local control request: "},
    };
    // A well-formed request for another command gets its own code, unsupported_command. Text that
    // can't be read, or has the wrong version, is a bad_request.
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        auto reply = send("POST", "/control", origin, r.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.error(), r.error);
        EXPECT_TRUE(reply.message().starts_with(r.message_start)) << reply.message();
        // Refusals past the gate carry the CORS headers too, so the page can read why its request
        // failed.
        EXPECT_EQ(reply.header_names(), kCorsNames);
    }
    EXPECT_TRUE(h.control_requests().empty()) << "the handler is never called for a refused request";

    // The handler's answer (here a refusal) comes back as 200 with its keys sorted.
    h.set_control_answer(R"({"request_id":"req_web_1","ok":false,"payload":null,"error":{"code":"local_auth_failed",)"
                         R"("message":"no","retryable":false,"details":{"z":1,"a":2}}})");
    std::string body = telemetry_request();
    auto reply = send("POST", "/control", origin, body);
    // The HTTP status says that the handler answered, not that it agreed: "ok":false still travels
    // under 200.
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    // Sorting reaches into nested objects. The handler wrote details as z, a and they come back as
    // a, z; the top level goes from request_id, ok, payload, error to error, ok, payload,
    // request_id.
    EXPECT_EQ(reply.body, R"({"error":{"code":"local_auth_failed","details":{"a":2,"z":1},"message":"no",)"
                          R"("retryable":false},"ok":false,"payload":null,"request_id":"req_web_1"})");
    EXPECT_EQ(*reply.header("Access-Control-Allow-Origin"), page_origin());
    // The request the route read is the one handed over, read once; its id
    // stays in the body, and the answer's id is written from there.
    auto handed = *krelo::protocol::read_local_control_request(body);
    // Reading the body here yields req_web_1, but the route hands the request over with an empty
    // id, so the copy must lose it before the two are compared.
    handed.request_id.clear();
    // Exactly one entry: the refusals above left none. This has to run before the next send, which
    // adds another.
    EXPECT_EQ(h.control_requests(), std::vector{handed});
    // No Origin at all is handled like an allowed one.
    EXPECT_EQ(send("POST", "/control", {}, body).status, 200);

    // An id with escapes comes back as the text they stand for.
    std::string escaped = body;
    escaped.replace(escaped.find("req_web_1"), 9, R"(req\u005fweb\/2\u00e9)");
    auto echoed = send("POST", "/control", origin, escaped);
    EXPECT_EQ(echoed.status, 200);
    EXPECT_TRUE(echoed.body.ends_with(R"("ok":false,"payload":null,"request_id":"req_web/2é"})")) << echoed.body;
}

TEST_F(RelayRoutes, IdentityAndHealthNameTheSameMachineWithoutAccountIds) {
    ASSERT_TRUE(h.relay);
    krelo::protocol::LocalAccountBinding account;
    account.state = krelo::protocol::LocalAccountState::Connected;
    account.user = krelo::protocol::LocalAccountUser{"usr_4711", "dev@example.test", std::nullopt};
    account.organization = krelo::protocol::LocalAccountOrganization{"org_0815", "Example"};
    // The account has to be in the daemon's state before the requests, or the checks for absent
    // ids would pass with nothing to leave out.
    h.daemon.with_account(account);

    auto whoami = send("GET", "/whoami", {"Origin: " + page_origin("http", "127.0.0.1")});
    EXPECT_EQ(whoami.status, 200);
    // Comparing the whole body also proves that no third member, such as an account id, is
    // present.
    EXPECT_EQ(whoami.body, R"({"machine_id":"krm_0123456789abcdef0123456789abcdef","machine_name":"Test Mac"})");

    auto health = send("GET", "/local-health", {"Origin: " + page_origin("http", "127.0.0.1")});
    ASSERT_EQ(health.status, 200) << health.body;
    EXPECT_EQ(health.header_names(), kCorsNames);
    json::Value v = health.json();
    ASSERT_TRUE(v.is_object());
    EXPECT_TRUE(krelo::testing::keys_sorted(v));
    EXPECT_EQ(v.find("machine_id")->as_string(), "krm_0123456789abcdef0123456789abcdef");
    EXPECT_EQ(v.find("machine_name")->as_string(), "Test Mac");
    const json::Value* record = v.find("health");
    ASSERT_TRUE(record && record->is_object());
    EXPECT_EQ(record->find("org_id"), nullptr);
    EXPECT_EQ(record->find("user_id"), nullptr);
    EXPECT_EQ(record->find("machine_id")->as_string(), "krm_0123456789abcdef0123456789abcdef");
    // A search of the raw text finds an id under any name and at any depth, which the two key
    // lookups above would miss.
    EXPECT_THAT(health.body, Not(HasSubstr("usr_4711")));
    EXPECT_THAT(health.body, Not(HasSubstr("org_0815")));
    // The state keeps the ids: only the reply leaves them out.
    auto status = h.daemon.status_for_authorized_client();
    ASSERT_TRUE(status && status->canonical_health);
    // Proves that the health record did hold the organization's id, so its absence from the reply
    // is the route's doing.
    EXPECT_EQ(status->canonical_health->org_id, "org_0815");
}

TEST_F(RelayRoutes, UnreadableStateIsUnavailable) {
    ASSERT_TRUE(h.relay);
    try {
        // The exception destroys the guard while the state is locked. From then on the state
        // counts as unreadable, because a holder that unwound may have left it half changed.
        auto guard = h.daemon.state().lock();
        throw std::runtime_error("a holder unwinds");
    } catch (const std::runtime_error&) {
    }
    auto whoami = send("GET", "/whoami");
    EXPECT_EQ(whoami.status_line, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(whoami.body, R"({"error":"unavailable","message":"Machine identity is not available"})");
    auto health = send("GET", "/local-health");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body, R"({"error":"unavailable","message":"Local health is not available"})");
    // A 503 is still a reply that passed the gate, so it has the CORS headers, less Allow-Origin
    // because no Origin was sent.
    EXPECT_EQ(health.header_names(), std::vector<std::string>(kCorsNames.begin(), kCorsNames.end() - 1));
}

TEST_F(RelayRoutes, HealthzFingerprintsSourceBaseUrlAndDevice) {
    ASSERT_TRUE(h.relay);
    // Computes the fingerprint independently of the relay, so a change to its recipe fails here
    // instead of passing unseen.
    auto expected = [](const std::string& source, const std::string& base, const std::string& device) {
        // The zero bytes keep the parts apart: without them "ab" + "c" and "a" + "bc" would hash
        // alike. They are built as one-character strings because appending the literal "\0" would
        // add nothing.
        std::string message = source + std::string(1, '\0') + base + std::string(1, '\0') + device;
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
        static const char hex[] = "0123456789abcdef";
        std::string out;
        // The first 8 digest bytes become 16 hex digits, high half first: a byte 0x3f gives 3 and
        // then 15, written "3f".
        for (int i = 0; i < 8; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
        return out;
    };
    const std::string base = h.backend->base_url();
    // No device has been written yet. The word "missing" takes its place in the hash, and ok is
    // false.
    auto missing = send("GET", "/healthz");
    EXPECT_EQ(missing.body, R"({"ok":false,"source":"claude_code","state_fingerprint":")" +
                                expected("claude_code", base, "missing") + "\"}");
    EXPECT_EQ(send("GET", "/healthz").body, missing.body) << "stable between calls";

    // Written while the relay runs: the next call must see the device without a restart.
    h.write_device("dev-9");
    auto present = send("GET", "/healthz");
    EXPECT_EQ(present.body, R"({"ok":true,"source":"claude_code","state_fingerprint":")" +
                                expected("claude_code", base, "dev-9") + "\"}");

    // The base URL is also read again for each call, and its trailing slashes are dropped before
    // hashing: "/other//" counts as "/other".
    h.env.set("KRELO_API_BASE_URL", base + "/other//");
    EXPECT_EQ(send("GET", "/healthz").json().find("state_fingerprint")->as_string(),
              expected("claude_code", base + "/other", "dev-9"));
    // The replies above all name claude_code, so the function is called directly to show that the
    // source changes the result.
    EXPECT_NE(relay_state_fingerprint("codex", base, "dev-9"), relay_state_fingerprint("claude_code", base, "dev-9"));
    EXPECT_TRUE(h.backend->requests().empty()) << "/healthz never calls the backend";
}

// The value is trimmed, lowercased and has its hyphen read as an underscore: " Claude-Code "
// becomes claude_code. The short form "claude" is not accepted, nor is "pi"; both give no source,
// just like an absent header.
TEST_F(RelayRoutes, SourceHeaderNamesCodexOrClaudeCodeOnly) {
    struct Case {
        std::optional<std::string> value;
        std::optional<krelo::protocol::SourceKind> source;
    } cases[] = {{" Claude-Code ", krelo::protocol::SourceKind::ClaudeCode},
                 {" CODEX ", krelo::protocol::SourceKind::Codex},
                 {"claude_code", krelo::protocol::SourceKind::ClaudeCode},
                 {"pi", std::nullopt},
                 {"claude", std::nullopt},
                 {"", std::nullopt},
                 {std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        RelayHttpRequest request;
        // The map is filled directly, without the HTTP parser, so the key must be written in the
        // lower case that the lookup uses.
        if (c.value) request.headers["x-krelo-local-relay"] = *c.value;
        EXPECT_EQ(source_from_request(request), c.source) << c.value.value_or("(absent)");
    }
}

}  // namespace
