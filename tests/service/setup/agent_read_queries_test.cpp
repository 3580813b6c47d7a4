// The agent read queries through the request handler: each command's
// resource and query string at the fake backend, the answer passed through,
// the refusals before any call, and the 401 rule (one refresh, one retry).
#include <gtest/gtest.h>

#include "service/setup/setup_fixture.h"

namespace krelo::service::testing {
namespace {

namespace cmd = protocol::command;

// Members stand out of alphabetical order (b before a) and the text holds null, a nested array and
// 2.5, so comparing compact text shows that the answer keeps its member order and values on the
// way through.
const std::string kAnswer = R"({"items":[{"b":1,"a":[true,null,"x"]}],"next":null,"total":2.5})";

class AgentReads : public SetupFixture {
protected:
    // The account connection lives in the daemon object, so a test that replaces daemon_ loses it
    // and must call connect_account again.
    void SetUp() override {
        SetupFixture::SetUp();
        connect_account();
    }
};

// Fields left unset are missing from the expected query, and the parameters come in a fixed order
// whatever order they were assigned in: limit is set last here but is sent first.
TEST_F(AgentReads, EachQueryReachesItsResource) {
    attached();
    protocol::AgentSessionsQuery sessions;
    sessions.range = " 7d ";
    sessions.search = "a b&c";
    sessions.all_machines = true;
    // Zero is a value, not "unset": it has to show up as limit=0.
    sessions.limit = 0;
    protocol::AgentCostsQuery costs;
    costs.timezone = "Europe/Berlin";
    protocol::AgentProviderImpactQuery impact;
    // In UTF-8 this letter is the two bytes C3 A9, and each is escaped on its own, giving %C3%A9.
    impact.q = "é";
    impact.limit = 3;
    struct Case {
        protocol::LocalControlCommand command;
        std::string resource;
        std::string query;
    };
    // The range " 7d " loses its outer spaces, while the space inside "a b&c" becomes a plus sign
    // and the ampersand %26, so the search text cannot start a new parameter.
    const std::vector<Case> cases{
        {cmd::AgentCosts{}, "costs", ""},
        {cmd::AgentCosts{costs}, "costs", "timezone=Europe%2FBerlin"},
        {cmd::AgentSessions{sessions}, "sessions", "limit=0&range=7d&search=a+b%26c&all_machines=true"},
        {cmd::AgentContext{}, "agent-context", ""},
        {cmd::AgentRecommendations{}, "recommendations", ""},
        {cmd::AgentProviderImpact{impact}, "provider-impact", "q=%C3%A9&limit=3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resource + "?" + c.query);
        // The fake keeps requests across cases; without clearing them the count of one below would
        // fail from the second case on.
        backend.clear_requests();
        backend.route("GET", kRun + c.resource, FakeReply::json(kAnswer));
        auto a = ask(c.command);
        ASSERT_TRUE(a.ok) << protocol::json::to_compact(a.error);
        EXPECT_EQ(protocol::json::to_compact(a.payload), kAnswer);
        auto seen = backend.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method + " " + seen[0].path, "GET " + kRun + c.resource);
        EXPECT_EQ(seen[0].query, c.query);
        EXPECT_EQ(*seen[0].header("X-Krelo-Setup-Run-Token"), "run-token");
        EXPECT_EQ(*seen[0].header("Accept"), "application/json");
    }
}

// The steps build on each other: each one supplies what the step before lacked, so that the next
// refusal is reached. Their order matters.
TEST_F(AgentReads, RefusedBeforeAnyCall) {
    auto sessions = ask(cmd::AgentSessions{});
    EXPECT_EQ(code_of(sessions), "needs_user_action");
    store_connection(connection());
    // The connection stored just above stays on disk, so these refusals come from the missing
    // account alone. The message names the command that was asked.
    daemon_.emplace(test_machine(), kControlToken, "2026-01-01T00:00:00Z");  // not connected
    EXPECT_EQ(message_of(ask(cmd::AgentCosts{})),
              "invalid local control request: krelo costs requires this Mac to be connected to Krelo");
    EXPECT_EQ(message_of(ask(cmd::AgentProviderImpact{})),
              "invalid local control request: krelo provider-impact requires this Mac to be connected to Krelo");
    connect_account();
    auto moved = connection();
    // The host merely begins with "localhost"; a check by prefix would accept it and send the run
    // token there.
    moved.api_base_url = "http://localhost.evil";
    store_connection(moved);
    daemon_.emplace(test_machine(), kControlToken, "2026-01-01T00:00:00Z");
    connect_account();
    EXPECT_EQ(code_of(ask(cmd::AgentContext{})), "network_unavailable");
    // The state is the one that just gave network_unavailable, so this code shows that the control
    // token is checked before the backend address.
    EXPECT_EQ(code_of(ask(cmd::AgentContext{}, "wrong")), "local_auth_failed");
    // Nothing was cleared during the test, so this covers all the refusals above.
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(AgentReads, A401IsRefreshedOnceAnd403Never) {
    struct Case {
        const char* name;
        bool device;
        std::vector<FakeReply> answers;
        FakeReply refresh;
        std::string code;  // "<ok>" for success
        std::size_t calls;
    };
    // One listed answer has to serve both calls in "401 twice". A failed refresh ends the command
    // without a second GET and reports the refresh's own failure. The 403 case shows that the
    // status decides, not the wording: a body that speaks of an expired token starts no refresh.
    const std::vector<Case> cases{
        {"401 then success", true, {FakeReply::json("{}", 401), FakeReply::json(kAnswer)},
         FakeReply::json(R"({"setup_run_token":"new","expires_at":"e"})"), "<ok>", 2},
        {"401 twice", true, {FakeReply::json("{}", 401)}, FakeReply::json(R"({"setup_run_token":"new","expires_at":"e"})"),
         "backend_rejected", 2},
        {"a refresh that fails", true, {FakeReply::json("{}", 401)}, FakeReply::json("{}", 500), "backend_unavailable",
         1},
        {"no device to refresh with", false, {FakeReply::json("{}", 401)}, FakeReply::json("{}"), "needs_user_action",
         1},
        {"403 saying the token expired", true,
         {FakeReply::json(R"({"e":"setup run companion token expired"})", 403)}, FakeReply::json("{}"),
         "backend_rejected", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The earlier cases leave a device file behind, which would give "no device to refresh
        // with" a secret to refresh with.
        fs::remove(support() / "device.json");
        if (c.device) store_device();
        // Every case starts from the token "old", so "new" on a second GET can only have come from
        // that case's refresh.
        attached("old");
        backend.clear_requests();
        backend.route("GET", kRun + "recommendations", c.answers);
        backend.route("POST", kRun + "refresh", c.refresh);
        auto a = ask(cmd::AgentRecommendations{});
        EXPECT_EQ(code_of(a), c.code) << protocol::json::to_compact(a.error);
        // Only GETs are counted; the POST to refresh is not part of `calls`.
        auto gets = backend.requests("GET", kRun + "recommendations");
        ASSERT_EQ(gets.size(), c.calls);
        if (c.calls == 2) {
            EXPECT_EQ(*gets[1].header("X-Krelo-Setup-Run-Token"), "new");
        }
    }
}

// No token is stored, so the refresh comes before the first GET rather than after a 401, and that
// GET already carries the new token.
TEST_F(AgentReads, WithoutAStoredTokenTheDeviceSecretObtainsOne) {
    store_device();
    store_connection(connection());
    backend.route("POST", kRun + "refresh", FakeReply::json(R"({"setup_run_token":"fresh","expires_at":"e"})"));
    // An array at the top level is passed through just as an object is.
    backend.route("GET", kRun + "costs", FakeReply::json("[1,2]"));
    auto a = ask(cmd::AgentCosts{});
    ASSERT_TRUE(a.ok) << protocol::json::to_compact(a.error);
    EXPECT_EQ(protocol::json::to_compact(a.payload), "[1,2]");
    EXPECT_EQ(*backend.requests("GET", kRun + "costs")[0].header("X-Krelo-Setup-Run-Token"), "fresh");
}

}  // namespace
}  // namespace krelo::service::testing
