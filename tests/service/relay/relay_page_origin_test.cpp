// A page of a loopback origin is trusted only when this user serves it: the
// socket listening on the origin's port, on every loopback address the
// browser may have reached it by, is this user's. Another account's page on
// localhost is refused as a foreign site's is.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "krelo-core/platform/peer_credentials.h"
#include "krelo-service/relay/relay_routes.h"
#include "relay_harness.h"

namespace {

using krelo::service::LoopbackOrigin;
using krelo::service::loopback_origin;
using krelo::testing::FakeReply;
using krelo::testing::PageServer;
using krelo::testing::RelayHarness;
using krelo::testing::http_request;
using krelo::testing::relay_exchange;
using Owner = PageServer::Owner;

TEST(RelayPageOrigins, ThePortAPageCameFromIsTheOriginsOrItsSchemes) {
    struct Case {
        const char* origin;
        std::optional<LoopbackOrigin> expected;
    } cases[] = {
        {"http://localhost", LoopbackOrigin{80, true}},
        {"https://localhost", LoopbackOrigin{443, true}},
        {"http://127.0.0.1", LoopbackOrigin{80, false}},
        {"https://127.0.0.1", LoopbackOrigin{443, false}},
        {"http://localhost:3000", LoopbackOrigin{3000, true}},
        {"https://127.0.0.1:8443", LoopbackOrigin{8443, false}},
        {"http://localhost:080", LoopbackOrigin{80, true}},
        {"http://localhost:0", LoopbackOrigin{0, true}},
        {"http://localhost:65535", LoopbackOrigin{65535, true}},
        // Digits beyond any port: a loopback origin, which no listener serves.
        {"http://localhost:65536", LoopbackOrigin{std::nullopt, true}},
        {"https://127.0.0.1:99999999999999999999", LoopbackOrigin{std::nullopt, false}},
        // Not loopback origins at all.
        {"https://app.krelo.dev", std::nullopt},
        {"http://[::1]:3000", std::nullopt},
        {"http://localhost.evil.test", std::nullopt},
        {"HTTP://localhost:3000", std::nullopt},
        {"http://localhost:", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        auto found = loopback_origin(c.origin);
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (!found) continue;
        EXPECT_EQ(found->port, c.expected->port);
        EXPECT_EQ(found->ipv6_loopback, c.expected->ipv6_loopback);
    }
    // A port no listener can have is refused without a lookup; the product's
    // own origins need none.
    EXPECT_FALSE(krelo::service::is_this_users_control_origin("http://localhost:65536"));
    EXPECT_TRUE(krelo::service::is_this_users_control_origin("https://app.krelo.dev"));
    EXPECT_TRUE(krelo::service::is_this_users_control_origin("https://www.app.krelo.dev"));
    EXPECT_FALSE(krelo::service::is_this_users_control_origin("https://evil.test"));
}

// A port bound on 127.0.0.1 without listening: nobody else can listen there
// while it is held.
struct ReservedPort {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    ReservedPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port = ntohs(a.sin_port);
    }
    ~ReservedPort() { ::close(fd); }
};

// One socket listening on the origin's port.
struct PageListener {
    Owner owner;
    const char* address;
    bool v6_only = false;  // "::" without IPv4 connections (IPV6_V6ONLY)
};

// Who listens on the origin's port P.
struct Listeners {
    const char* name;
    // Each listener; the first one picks P.
    std::vector<PageListener> sockets;
    // Whether the page counts, for http://localhost:P and for
    // http(s)://127.0.0.1:P (https://localhost:P counts as localhost does).
    bool localhost, ipv4;
};

TEST(RelayPageOrigins, ALoopbackPageIsAnsweredOnlyWhenThisUsersSocketListensOnItsPort) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a listener of another uid";
    RelayHarness h;
    ASSERT_TRUE(h.relay);
    h.write_device();
    h.script_tokens({FakeReply::json(R"({"token":"page-token","expires_in":900})")});
    h.backend->route("POST", "/v1/traces", FakeReply::json(R"({"partialSuccess":{}})"));

    const Listeners setups[] = {
        {"this user's, on 127.0.0.1", {{Owner::ThisUser, "127.0.0.1"}}, true, true},
        {"this user's, on :: (IPv4 too)", {{Owner::ThisUser, "::"}}, true, true},
        {"another uid's, on 127.0.0.1", {{Owner::OtherUser, "127.0.0.1"}}, false, false},
        {"another uid's, on 0.0.0.0", {{Owner::OtherUser, "0.0.0.0"}}, false, false},
        {"another uid's, on :: (IPv4 too)", {{Owner::OtherUser, "::"}}, false, false},
        // No IPv4 connection reaches an IPv6-only wildcard; "localhost" may.
        {"this user's on 127.0.0.1, another uid's on :: (IPv6 only)",
         {{Owner::ThisUser, "127.0.0.1"}, {Owner::OtherUser, "::", true}},
         false,
         true},
        {"this user's on 0.0.0.0, another uid's on :: (IPv6 only)",
         {{Owner::ThisUser, "0.0.0.0"}, {Owner::OtherUser, "::", true}},
         false,
         true},
        {"another uid's on 127.0.0.1, this user's on :: (IPv6 only)",
         {{Owner::OtherUser, "127.0.0.1"}, {Owner::ThisUser, "::", true}},
         false,
         false},
        {"this user's, on :: (IPv6 only)", {{Owner::ThisUser, "::", true}}, true, false},
        {"another uid's, on :: (IPv6 only)", {{Owner::OtherUser, "::", true}}, false, false},
        // The browser may reach "localhost" on ::1, where the other page is.
        {"this user's on 127.0.0.1, another uid's on ::1",
         {{Owner::ThisUser, "127.0.0.1"}, {Owner::OtherUser, "::1"}},
         false,
         true},
        {"this user's on 127.0.0.1 and on ::1", {{Owner::ThisUser, "127.0.0.1"}, {Owner::ThisUser, "::1"}}, true, true},
        {"none", {}, false, false},
    };
    const std::string control = R"({"request_id":"req_page","protocol_version":15,"client_kind":"web_ui",)"
                                R"("command":"telemetry_control","action":"status","source":"codex",)"
                                R"("control_token":"ctl-secret"})";
    struct Route {
        const char* method;
        const char* path;
        std::string body;
        const char* forbidden;
    } routes[] = {
        {"GET", "/whoami", "", "Origin is not allowed for local Krelo identity"},
        {"GET", "/local-health", "", "Origin is not allowed for local Krelo health"},
        {"POST", "/control", control, "Origin is not allowed for local Krelo control"},
        {"POST", "/v1/traces", "spans", "Origin is not allowed for local Krelo telemetry"},
    };

    std::size_t forwarded = 0, controlled = 0;
    for (const auto& setup : setups) {
        SCOPED_TRACE(setup.name);
        // P: the first listener's port; for the row without one, a port held
        // without listening, so that nothing else listens there meanwhile.
        ReservedPort reserved;
        std::vector<std::unique_ptr<PageServer>> servers;
        std::uint16_t port = reserved.port;
        for (const auto& listener : setup.sockets) {
            servers.push_back(std::make_unique<PageServer>(listener.owner, listener.address,
                                                           servers.empty() ? 0 : port, listener.v6_only));
            ASSERT_NE(servers.back()->port(), 0) << listener.address << ": could not listen";
            port = servers.back()->port();
        }
        const std::string p = std::to_string(port);
        const struct {
            std::string origin;
            bool counts;
        } origins[] = {{"http://localhost:" + p, setup.localhost},
                       {"http://127.0.0.1:" + p, setup.ipv4},
                       {"https://localhost:" + p, setup.localhost}};
        for (const auto& origin : origins) {
            for (const auto& r : routes) {
                SCOPED_TRACE(origin.origin + " " + r.method + " " + r.path);
                auto reply = relay_exchange(
                    h.port(), http_request(r.method, r.path, h.port(),
                                           {"Origin: " + origin.origin, "Content-Type: application/json"}, r.body));
                if (origin.counts) {
                    EXPECT_EQ(reply.status, 200) << reply.body;
                    if (std::string_view(r.path) == "/v1/traces") ++forwarded;
                    if (std::string_view(r.path) == "/control") ++controlled;
                    continue;
                }
                EXPECT_EQ(reply.status_line, "HTTP/1.1 403 Forbidden");
                EXPECT_EQ(reply.body, std::string(R"({"error":"origin_forbidden","message":")") + r.forbidden + "\"}");
            }
        }
        EXPECT_EQ(h.backend->requests("POST", "/v1/traces").size(), forwarded) << "only this user's pages go upstream";
        EXPECT_EQ(h.control_requests().size(), controlled);
    }
    EXPECT_GT(forwarded, 0u);
}

// The lookup of the page's listeners, like the peer check, waits out a
// shortage of descriptors, buffers or memory instead of refusing the page,
// through the relay's one wait and with its pause line; any other failure
// refuses it.
TEST(RelayPageOrigins, AListenerLookupThatMeetsAShortageIsAskedAgain) {
    using krelo::platform::OwnerLookupError;
    struct Case {
        const char* name;
        OwnerLookupError failure;
        int status;
        const char* line;
    } cases[] = {
        {"three shortages, then the answer", OwnerLookupError::Shortage, 200,
         "local OTLP relay origin check paused: Too many open files (os error 24)\n"},
        {"three other failures, then the answer", OwnerLookupError::Unanswered, 403, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Owned by the hook: a worker may still call it after the relay stops.
        auto failures = std::make_shared<std::atomic<int>>(3);
        RelayHarness h({.backend = false,
                        .listener_owners = [failures, failure = c.failure](std::uint16_t port, bool ipv6_loopback)
                            -> krelo::protocol::Result<std::vector<uid_t>> {
                            if (failures->fetch_sub(1) > 0)
                                return krelo::protocol::fail(failure, "Too many open files (os error 24)");
                            return krelo::platform::loopback_listener_owners(port, ipv6_loopback);
                        }});
        ASSERT_TRUE(h.relay);
        PageServer page;
        testing::internal::CaptureStderr();
        auto reply = relay_exchange(h.port(), http_request("GET", "/whoami", h.port(), {"Origin: " + page.origin()}));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.failure == OwnerLookupError::Shortage) {
            EXPECT_LE(failures->load(), 0) << "asked until it answered";
        }
    }
}

}  // namespace
