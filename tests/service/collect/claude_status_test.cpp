// The Claude Code collector against a fake claude program and the cache the
// real `krelo claude-code-statusline` command writes.
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "krelo-core/clock.h"
#include "krelo-core/process_runner.h"
#include "krelo-service/collect/claude_status.h"
#include "krelo-service/collect/plan_identity.h"
#include "service/collect/fake_agents.h"

namespace krelo::service {
namespace {

using krelo::testing::diagnostic_codes;
using krelo::testing::FakeAgents;
namespace p = protocol;

using krelo::testing::kCaptured;

// googletest builds a new fixture object for each test, so answers, files and modes set through
// agents do not pass from one test to the next. Within one test they stay until replaced, which
// the loops below rely on.
class ClaudeStatus : public ::testing::Test {
protected:
    FakeAgents agents;
    void SetUp() override { agents.install("claude"); }
    // Both arguments get the same time, so no test on this fixture can tell one from the other.
    p::AgentStatusSnapshot collect() { return collect_claude_status(kCaptured, kCaptured); }
};

TEST_F(ClaudeStatus, AccountFromTheAuthCommand) {
    // The optional members are compared with the account's fields as they are, so an empty one
    // demands that the field is absent; it does not mean that the field is left unchecked.
    struct Case {
        const char* out;
        p::AgentLoginState login;
        std::optional<std::string> plan, product, channel, org_id, org_label, evidence;
    };
    using L = p::AgentLoginState;
    // An email alone counts as signed in, while an unrecognised status text leaves the login
    // unknown. The product is the plan with claude_ before it: max gives claude_max and claude
    // gives claude_claude, but "Claude Pro" becomes claude_pro with no second prefix. The provider
    // anthropic means direct_api until a plan is present, which turns the channel back to
    // subscription.
    const Case cases[] = {
        {R"({"loggedIn": true})", L::SignedIn, {}, {}, "subscription", {}, {}, {}},
        {R"({"loggedIn": false, "email": "a@b.c"})", L::SignedOut, {}, {}, "subscription", {}, {}, {}},
        {R"({"status": "Signed_In"})", L::Unknown, {}, {}, "subscription", {}, {}, {}},
        {R"({"email": "a@b.c", "subscriptionType": "Claude Pro"})", L::SignedIn, "claude_pro", "claude_pro",
         "subscription", {}, {}, {}},
        {R"({"plan": "claude"})", L::Unknown, "claude", "claude_claude", "subscription", {}, {}, {}},
        {R"({"apiProvider": "firstParty"})", L::Unknown, {}, {}, "subscription", {}, {}, {}},
        {R"({"apiProvider": "Amazon Bedrock"})", L::Unknown, {}, {}, "amazon_bedrock", {}, {}, {}},
        {R"({"apiProvider": "vertex"})", L::Unknown, {}, {}, "google_vertex", {}, {}, {}},
        {R"({"apiProvider": "anthropic"})", L::Unknown, {}, {}, "direct_api", {}, {}, {}},
        {R"({"apiProvider": "anthropic", "plan": "max"})", L::Unknown, "max", "claude_max", "subscription", {}, {}, {}},
        {R"({"apiProvider": "openai"})", L::Unknown, {}, {}, "subscription", {}, {}, {}},
        {R"({"organization": {"id": "org-1", "name": "Acme"}})", L::Unknown, {}, {}, "subscription", "org-1", "Acme",
         "organization_identifier"},
        {R"({"accountId": "u-1", "org": {"id": "o", "label": "L"}})", L::Unknown, {}, {}, "subscription", "o", "L",
         "provider_account_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        agents.answer("claude", "auth_status_--json", c.out);
        auto s = collect();
        EXPECT_EQ(s.status, p::AgentStatusState::Available);
        EXPECT_EQ(s.collection_method, p::AgentStatusCollectionMethod::CliJson);
        // The account is dereferenced from here on, so a missing one has to end the test. The rows
        // after it are then not run.
        ASSERT_TRUE(s.account);
        EXPECT_EQ(s.account->login_state, c.login);
        EXPECT_EQ(s.account->plan_type, c.plan);
        EXPECT_EQ(s.account->subscription_product, c.product);
        EXPECT_EQ(s.account->billing_channel, c.channel);
        EXPECT_EQ(s.account->organization_id, c.org_id);
        EXPECT_EQ(s.account->organization_label, c.org_label);
        EXPECT_EQ(s.account->billing_identity_evidence, c.evidence);
        // No row names an authentication method, so oauth is what the collector fills in. A method
        // in the output replaces it, as the none of TheRealToolSignedOut shows.
        EXPECT_EQ(s.account->auth_method, "oauth");
        EXPECT_EQ(s.account->confidence, p::AgentStatusConfidence::High);
    }
}

// Signed out, the tool exits with 1 and prints its status object: a reading,
// not a failure.
TEST_F(ClaudeStatus, TheStatusObjectIsReadWhateverTheExitStatus) {
    struct Case {
        const char* out;
        int exit_code;
        p::AgentStatusState status;
        std::optional<p::AgentLoginState> login;  // none: no account
        std::vector<std::string> diagnostics;
    };
    using S = p::AgentStatusState;
    using L = p::AgentLoginState;
    // An object is read at exit 1 and at exit 3 alike. The array tells the two paths apart: at
    // exit 1 it counts as a failed command with a diagnostic, at exit 0 as a reading that says
    // nothing about the login.
    const Case cases[] = {
        {R"({"loggedIn": false, "authMethod": "none"})", 1, S::Available, L::SignedOut, {}},
        {R"({"loggedIn": true, "email": "a@b.c"})", 3, S::Available, L::SignedIn, {}},
        {R"(["loggedIn", false])", 1, S::Degraded, L::Unsupported, {"claude_auth_status_failed"}},
        {"Not logged in", 1, S::Degraded, L::Unsupported, {"claude_auth_status_failed"}},
        {R"(["loggedIn", false])", 0, S::Available, L::Unknown, {}},
    };
    agents.mode("claude", "--version", "signal");  // only the auth command's diagnostics
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.out) + " exit " + std::to_string(c.exit_code));
        agents.answer("claude", "auth_status_--json", c.out, c.exit_code, "some error");
        auto s = collect();
        EXPECT_EQ(s.status, c.status);
        ASSERT_TRUE(s.account);
        EXPECT_EQ(s.account->login_state, c.login);
        EXPECT_EQ(diagnostic_codes(s), c.diagnostics);
    }
}

TEST_F(ClaudeStatus, TheRealToolSignedOut) {
    agents.replay("signed-out");
    auto s = collect();
    EXPECT_EQ(s.status, p::AgentStatusState::Available);
    EXPECT_EQ(s.collection_method, p::AgentStatusCollectionMethod::CliJson);
    ASSERT_TRUE(s.account);
    EXPECT_EQ(s.account->login_state, p::AgentLoginState::SignedOut);
    EXPECT_EQ(s.account->auth_method, "none");
    EXPECT_EQ(s.account->billing_channel, "subscription");  // apiProvider firstParty
    EXPECT_EQ(s.account->email, std::nullopt);
    EXPECT_EQ(diagnostic_codes(s), std::vector<std::string>{"claude_version_detected"});
}

// Two kinds of failure are kept apart. A command that exits with an error and prints nothing still
// yields an account, marked unsupported, and a diagnostic; a command that succeeds with unreadable
// output yields no account.
TEST_F(ClaudeStatus, UnusableAuthCommands) {
    agents.answer("claude", "auth_status_--json", "", 1, "Error: secret detail");
    agents.answer("claude", "--version", "2.0.0 (Claude Code)\n");
    auto s = collect();
    EXPECT_EQ(s.status, p::AgentStatusState::Degraded);
    EXPECT_EQ(s.account->login_state, p::AgentLoginState::Unsupported);
    EXPECT_EQ(s.account->confidence, p::AgentStatusConfidence::Unknown);
    EXPECT_EQ(diagnostic_codes(s), (std::vector<std::string>{"claude_auth_status_failed", "claude_version_detected"}));
    // The whole message is compared so that nothing of the standard error text, here "secret
    // detail", can slip into it. Only the exit status is passed on.
    EXPECT_EQ(s.diagnostics[0].message, "claude auth status --json did not return usable JSON. exit 1. stderr redacted");

    // Output that is not one JSON value: no account and no diagnostic.
    for (const char* out : {"Logged in as a@b.c", "{} {}", "{\"a\":\"\xff\"}"}) {
        SCOPED_TRACE(out);
        // "{} {}" holds two values, and the last text holds the byte 0xff, which is never valid in
        // UTF-8. Both begin like a usable object, so a parser that stops at the first value or
        // ignores the encoding would show up here.
        agents.answer("claude", "auth_status_--json", out);
        s = collect();
        EXPECT_EQ(s.status, p::AgentStatusState::Degraded);
        EXPECT_EQ(s.collection_method, p::AgentStatusCollectionMethod::CliJson);
        EXPECT_FALSE(s.account);
        // A plan observation describes an account, so none may be left when no account was read.
        EXPECT_TRUE(s.plan_observations.empty());
    }
    agents.mode("claude", "auth_status_--json", "flood");
    s = collect();
    EXPECT_FALSE(s.account);
    EXPECT_EQ(s.status, p::AgentStatusState::Degraded);
}

TEST_F(ClaudeStatus, SettingsWithoutTheTool) {
    std::filesystem::remove(agents.bin() / "claude");
    EXPECT_EQ(collect().status, p::AgentStatusState::NotInstalled);
    // An empty settings object is enough to move the result from not installed to degraded: the
    // file's presence counts, as it says nothing about a login.
    agents.home_file(".claude/settings.json", "{}");
    auto s = collect();
    EXPECT_EQ(s.status, p::AgentStatusState::Degraded);
    EXPECT_EQ(s.account->login_state, p::AgentLoginState::Unsupported);
    EXPECT_TRUE(diagnostic_codes(s).empty());
    // The single window named usage is the placeholder for missing figures. Real figures come as
    // session and weekly, so code that reads the windows must not take a non-empty list for a
    // measurement.
    ASSERT_EQ(s.quota_windows.size(), 1u);
    EXPECT_EQ(s.quota_windows[0].name, "usage");
    EXPECT_EQ(s.capabilities.size(), 3u);
}

// The cache as the client's status-line command writes it from Claude
// Code's status-line payload.
void run_statusline(const FakeAgents& agents, const std::string& payload) {
    // The payload goes through a file because the shell line below redirects standard input from a
    // path.
    const auto input = agents.root() / "statusline-input.json";
    FakeAgents::write(input, payload);
    // The test runs the krelo program from the build tree, so that program has to be built before
    // this test runs.
    const std::string krelo = (std::filesystem::path(KRELO_BINARY_DIR) / "krelo-cli" / "krelo").string();
    // With sh -c the first argument after the script is $0 and the next is $1, so the paths need
    // no quoting of their own. Because of exec the shell is replaced, and the status checked below
    // is that of krelo.
    auto run = core::run_process({"/bin/sh", "-c", "exec \"$0\" claude-code-statusline < \"$1\"", krelo, input.string()});
    // A failed ASSERT leaves only this helper, not the test that called it. The caller therefore
    // checks for the cache file itself.
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->status.success()) << run->stderr_bytes;
}

TEST_F(ClaudeStatus, WindowsFromTheStatusLineCache) {
    agents.answer("claude", "auth_status_--json", R"({"loggedIn":true,"email":"a@b.c","subscriptionType":"max"})");
    // The reset times follow the real clock because krelo runs as a separate process and is not
    // given kCaptured. With a fixed time the test would break once that time had passed, since a
    // window past its reset is dropped.
    const auto now = static_cast<std::uint64_t>(core::now_epoch_ms() / 1000);
    run_statusline(agents, R"({"model":{"id":"x"},"rate_limits":{"five_hour":{"used_percentage":95,"resets_at":)" +
                               std::to_string(now + 3600) + R"(},"seven_day":{"used_percentage":12.4,"resets_at":)" +
                               std::to_string(now + 86400) + "}}}");
    ASSERT_TRUE(std::filesystem::exists(agents.support() / "claude-code-rate-limits.json"));
    auto s = collect();
    EXPECT_EQ(s.collection_method, p::AgentStatusCollectionMethod::StatusLine);
    ASSERT_EQ(s.quota_windows.size(), 2u);
    EXPECT_EQ(s.quota_windows[0].name, "session");
    // 95 percent used is close to the limit but not at it, and the five hours become 5 * 3600 =
    // 18000 seconds. The 12.4 percent of the weekly window arrives as the whole number 12.
    EXPECT_EQ(s.quota_windows[0].status, p::AgentQuotaWindowStatus::NearLimit);
    EXPECT_EQ(s.quota_windows[0].window_seconds, 18000u);
    EXPECT_EQ(s.quota_windows[1].name, "weekly");
    EXPECT_EQ(s.quota_windows[1].used_percent, 12);
    EXPECT_EQ(s.capabilities[1].status, p::AgentCapabilityStatus::Supported);
    ASSERT_EQ(s.plan_observations.size(), 1u);
    EXPECT_EQ(s.plan_observations[0].evidence_method, "status_line");
    // The two sources meet here: the product comes from the subscriptionType of the auth command,
    // the evidence method from the cache.
    EXPECT_EQ(s.plan_observations[0].subscription_product, "claude_max");
}

TEST_F(ClaudeStatus, AnUnreadableCacheIsADiagnostic) {
    // A version command that fails adds no diagnostic, so the lists below can be compared whole.
    agents.answer("claude", "--version", "", 1);
    const auto cache = agents.support() / "claude-code-rate-limits.json";
    // A FIFO without a writer blocks a plain open for reading, so the collector must not wait on
    // it. The last shape puts 2 << 20 = 2,097,152 spaces before its object, which makes the file
    // large without making it malformed JSON.
    const std::function<void()> shapes[] = {
        [&] { FakeAgents::write(cache, "{not json"); },
        [&] { FakeAgents::write(cache, R"({"schema_version":1,"observed_at_epoch_seconds":"x","windows":[]})"); },
        [&] { std::filesystem::create_directories(cache); },
        [&] { ::mkfifo(cache.c_str(), 0600); },
        [&] { FakeAgents::write(cache, std::string(2 << 20, ' ') + "{}"); },
    };
    for (std::size_t i = 0; i < std::size(shapes); ++i) {
        SCOPED_TRACE(i);
        // The previous round may have left a directory or a FIFO at this path. Writing over either
        // would fail or block, so the path is emptied before each shape.
        std::filesystem::remove_all(cache);
        shapes[i]();
        auto s = collect();
        EXPECT_EQ(diagnostic_codes(s), std::vector<std::string>{"claude_statusline_cache_unavailable"});
        EXPECT_EQ(s.quota_windows.size(), 1u);
    }
    std::filesystem::remove_all(cache);
    FakeAgents::write(cache, R"({"schema_version":2,"observed_at_epoch_seconds":1,"windows":[]})");
    EXPECT_TRUE(diagnostic_codes(collect()).empty());  // another schema is no cache
}

// The time is passed in as a number and the cache is built in memory, so the limits can be tested
// to the second without files or a clock.
TEST(ClaudeCacheRules, AgeFutureAndResetRules) {
    const std::uint64_t now = 1'800'000'000;
    // A row that expects no window can leave out freshness and left, because the loop skips those
    // checks for it.
    struct Case {
        const char* name;
        std::int64_t observed_offset;  // observed at now + this
        std::uint8_t used;
        std::uint64_t resets;
        const char* window;
        std::optional<p::AgentQuotaWindowStatus> status;  // none: no window
        p::AgentQuotaWindowFreshness freshness = p::AgentQuotaWindowFreshness::Fresh;
        std::uint8_t left = 0;
    };
    using S = p::AgentQuotaWindowStatus;
    using F = p::AgentQuotaWindowFreshness;
    // A reading is fresh up to 900 seconds, stale up to 86400 and dropped at 86401; it may lie at
    // most 60 seconds ahead. Staleness wins over the level: 95 percent is near the limit at 900
    // seconds and merely stale at 901. A reset equal to now already counts as past.
    const Case cases[] = {
        {"901 s old", -901, 95, now + 60, "five_hour", S::Stale, F::Stale, 5},
        {"900 s old", -900, 95, now + 60, "five_hour", S::NearLimit, F::Fresh, 5},
        {"61 s ahead", 61, 10, now + 60, "five_hour", std::nullopt},
        {"60 s ahead", 60, 10, now + 60, "five_hour", S::Ok, F::Fresh, 90},
        {"a day old", -86400, 10, now + 60, "five_hour", S::Stale, F::Stale, 90},
        {"a day and a second", -86401, 10, now + 60, "five_hour", std::nullopt},
        {"100 %", 0, 100, now + 60, "five_hour", S::Exhausted, F::Fresh, 0},
        {"120 %", 0, 120, now + 60, "seven_day", S::Exhausted, F::Fresh, 0},
        {"past reset", 0, 10, now, "seven_day", std::nullopt},
        {"reset in year 10000", 0, 10, 253402300800ULL, "seven_day", std::nullopt},
        {"unknown name", 0, 10, now + 60, "hourly", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::ClaudeStatusLineRateLimitCache cache;
        cache.observed_at_epoch_seconds = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + c.observed_offset);
        cache.windows.push_back({c.window, c.used, c.resets});
        auto windows = claude_windows_from_cache(cache, now);
        ASSERT_EQ(windows.size(), c.status ? 1u : 0u);
        if (!c.status) continue;
        EXPECT_EQ(windows[0].status, *c.status);
        EXPECT_EQ(windows[0].freshness, c.freshness);
        // The figure is passed on as it was cached, even above 100: for 120 used it stays 120 and
        // only left stops at 0. The Codex rules differ and cap the used figure at 100.
        EXPECT_EQ(windows[0].used_percent, c.used);
        EXPECT_EQ(windows[0].left_percent, c.left);
        EXPECT_EQ(windows[0].scope, p::AgentQuotaWindowScope::Account);
    }
    core::ClaudeStatusLineRateLimitCache cache;
    cache.observed_at_epoch_seconds = now;
    cache.windows.push_back({"five_hour", 1, 1772384400});
    cache.observed_at_epoch_seconds = 1772384400 - 100;
    // 1772384400 lies 5,158,800 seconds after the start of 2026, which is 59 days and 17 hours,
    // hence 1 March at 17:00. Taking now as 100 seconds before it keeps the window from being
    // dropped as past its reset.
    EXPECT_EQ(claude_windows_from_cache(cache, 1772384400 - 100)[0].resets_at, "2026-03-01T17:00:00Z");
}

}  // namespace
}  // namespace krelo::service
