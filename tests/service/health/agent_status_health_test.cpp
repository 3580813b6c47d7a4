// Source health from a fresh status snapshot, and the rule that keeps a
// blocking verification outcome across a refresh.
#include <gtest/gtest.h>

#include "krelo-core/account_store.h"
#include "krelo-core/clock.h"
#include "krelo-service/health/agent_status_health.h"
#include "service/collect/fake_agents.h"

namespace krelo::service {
namespace {

namespace p = protocol;
using krelo::testing::FakeAgents;

// Checks how one agent status snapshot becomes a source health record, and what an older record
// may hand on to a fresh one. The first tests feed snapshots and a fixed context to
// source_health_from_agent_status and look at state, problems, account binding and flags. A later
// one adds detected uses read from disk, whose quota figures are replaced by those of the matching
// account. The last test needs no fixture: it builds previous records by hand and merges each into
// a healthy record.
p::AgentStatusSnapshot snapshot(p::SourceKind source, p::AgentStatusState status) {
    p::AgentStatusSnapshot s;
    s.source = source;
    s.status = status;
    s.captured_at = "2026-03-01T12:00:00Z";
    s.expires_at = "2026-03-01T12:15:00Z";
    return s;
}

class AgentStatusHealth : public ::testing::Test {
protected:
    // Declared first so that the directories exist before the other members and the test body are
    // set up.
    FakeAgents agents;  // a support directory and HOME of the test's own
    // Only codex has a first-seen time and only claude_code has a reconciliation flag, so each
    // source also shows what a missing entry gives: an empty optional, not a default value.
    std::map<std::string, std::string> first_seen{{"codex", "2026-01-01T00:00:00Z"}};
    std::map<std::string, bool> reconciliation{{"claude_code", true}};
    TelemetryConfiguration telemetry{.codex = true, .claude_code = false};
    // Members are initialised in declaration order, so the context has to stay below the three
    // values it is built from.
    SourceHealthContext context{std::string("user-1"), first_seen, reconciliation, telemetry};
};

TEST_F(AgentStatusHealth, StatusDecidesStateGradeAndProblem) {
    struct Case {
        p::AgentStatusState status;
        p::SourceState state;
        p::HealthGrade grade;
        std::optional<p::StableProblemCode> code;
        bool retryable;
        const char* title;
    };
    using A = p::AgentStatusState;
    using S = p::SourceState;
    using G = p::HealthGrade;
    using C = p::StableProblemCode;
    // AuthRequired, Degraded and Unknown share one outcome on purpose: each asks for account
    // confirmation and can be retried. NotInstalled and Unsupported cannot be retried and grade as
    // Unknown, while Error is the one Critical row.
    const Case cases[] = {
        {A::Available, S::Healthy, G::Ok, std::nullopt, false, ""},
        {A::AuthRequired, S::NeedsConfirmation, G::Warning, C::SecretMissing, true, "Codex needs account confirmation"},
        {A::Degraded, S::NeedsConfirmation, G::Warning, C::SecretMissing, true, "Codex needs account confirmation"},
        {A::Unknown, S::NeedsConfirmation, G::Warning, C::SecretMissing, true, "Codex needs account confirmation"},
        {A::NotInstalled, S::NotFound, G::Unknown, C::SourceNotInstalled, false, "Codex is not installed"},
        {A::Unsupported, S::Unsupported, G::Unknown, C::UnsupportedPlatform, false, "Codex status is unsupported"},
        {A::Error, S::Failed, G::Critical, C::Unknown, true, "Codex status collection failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(p::wire_name(c.status));
        auto h = source_health_from_agent_status(context, snapshot(p::SourceKind::Codex, c.status), {});
        EXPECT_EQ(h.state, c.state);
        EXPECT_EQ(h.grade, c.grade);
        EXPECT_EQ(h.config.discovered, c.status != A::NotInstalled);
        // This must be an ASSERT, since the lines below index problems[0]. Available expects an
        // empty list and leaves the loop body at the next line.
        ASSERT_EQ(h.problems.size(), c.code ? 1u : 0u);
        if (!c.code) continue;
        EXPECT_EQ(h.problems[0].code, *c.code);
        EXPECT_EQ(h.problems[0].retryable, c.retryable);
        EXPECT_EQ(h.problems[0].title, c.title);
    }
    // Repeats one row for another source to show that the title is built from the source's display
    // name.
    auto h = source_health_from_agent_status(context, snapshot(p::SourceKind::ClaudeCode, A::Degraded), {});
    EXPECT_EQ(h.problems[0].title, "Claude Code needs account confirmation");
    EXPECT_EQ(h.problems[0].detail, "Krelo could not confirm a signed-in local account from safe CLI metadata.");
}

TEST_F(AgentStatusHealth, BindingTimesAndFlags) {
    auto s = snapshot(p::SourceKind::Codex, p::AgentStatusState::Available);
    auto h = source_health_from_agent_status(context, s, {});
    EXPECT_EQ(h.account_binding.expected_account_id, "user-1");
    EXPECT_EQ(h.account_binding.observed_account_id, std::nullopt);  // no account in the snapshot
    EXPECT_EQ(h.connected_at, "2026-01-01T00:00:00Z");
    EXPECT_EQ(h.last_seen_at, "2026-03-01T12:00:00Z");
    EXPECT_EQ(h.telemetry_configured, true);  // from the context, computed before the lock
    EXPECT_EQ(h.reconciliation_enabled, std::nullopt);
    EXPECT_EQ(h.agent_status, s);
    EXPECT_EQ(h.descriptor.display_name, "Codex");

    s.account = p::AgentAccountStatus{};
    s.account->email = "a@b.c";
    EXPECT_EQ(source_health_from_agent_status(context, s, {}).account_binding.observed_account_id, "a@b.c");
    s.account->account_id = "acct";
    EXPECT_EQ(source_health_from_agent_status(context, s, {}).account_binding.observed_account_id, "acct");

    // The context holds no telemetry value for Pi, so the field stays empty and is not reported as
    // false.
    auto pi = source_health_from_agent_status(context, snapshot(p::SourceKind::Pi, p::AgentStatusState::Available), {});
    EXPECT_EQ(pi.telemetry_configured, std::nullopt);
    auto claude = source_health_from_agent_status(context, snapshot(p::SourceKind::ClaudeCode, p::AgentStatusState::Available), {});
    EXPECT_EQ(claude.reconciliation_enabled, true);
    EXPECT_EQ(claude.connected_at, std::nullopt);
}

TEST_F(AgentStatusHealth, CachedDetectedUsesTakeTheSnapshotsQuota) {
    std::filesystem::create_directories(agents.support() / "detected_uses");
    // The real clock is used because old uses are dropped by age: the two entries stamped now
    // stay, and the one from the year 2000 goes.
    const auto now = core::rfc3339_from_epoch_ms(core::now_epoch_ms());
    FakeAgents::write(agents.support() / "detected_uses/claude_code.json",
                      R"([{"gateway_provider":"anthropic","subscription_product":" Claude_Max ","last_seen_at":")" + now +
                          R"(","quota_window_state":"unknown"},{"gateway_provider":"x","last_seen_at":")" + now +
                          R"(","quota_window_state":"ok","quota_used_percent":3},)"
                          R"({"gateway_provider":"old","last_seen_at":"2000-01-01T00:00:00Z","quota_window_state":"ok"}])");
    auto s = snapshot(p::SourceKind::ClaudeCode, p::AgentStatusState::Available);
    s.account = p::AgentAccountStatus{};
    // The stored use says " Claude_Max " with spaces and capitals, and still has to match this
    // product name.
    s.account->subscription_product = "claude_max";
    p::AgentQuotaWindow a, b;
    // Both windows stand at 85 percent, so usage cannot choose between them and only resets_at
    // tells which one was taken. The words "first" and "second" are carried through as plain text.
    a.used_percent = b.used_percent = 85;
    a.status = b.status = p::AgentQuotaWindowStatus::NearLimit;
    a.resets_at = "first";
    b.resets_at = "second";
    s.quota_windows = {a, b};
    auto h = source_health_from_agent_status(context, s, read_detected_uses_for_health(p::SourceKind::ClaudeCode));
    ASSERT_EQ(h.detected_uses.size(), 2u);  // the 26-year-old use is pruned
    EXPECT_EQ(h.detected_uses[0].quota_window_state, p::DetectedUseQuotaWindowState::NearLimit);
    EXPECT_EQ(h.detected_uses[0].quota_used_percent, 85);
    EXPECT_EQ(h.detected_uses[0].quota_resets_at, "second");  // a tie goes to the later window
    EXPECT_EQ(h.detected_uses[1].quota_used_percent, 3);      // no product: kept as stored
}

TEST(PreserveBlockingVerification, KeepsABlockingVerdictOnly) {
    using C = p::StableProblemCode;
    // Builds a previous record that is Failed and Critical with one repair action. The three
    // arguments vary just what the rule looks at: problem codes, whether a verification time
    // exists, and whether drift is recorded.
    auto record = [](std::vector<C> codes, bool verified, bool drift) {
        p::SourceHealth h;
        h.state = p::SourceState::Failed;
        h.grade = p::HealthGrade::Critical;
        for (auto c : codes) h.problems.push_back({c, "t", "d", false});
        if (verified) h.last_verified_at = "2026-02-01T00:00:00Z";
        if (drift) h.config.drift.push_back(p::ConfigDrift{"otel", {}, {}});
        h.recommended_actions.push_back(p::RepairAction{});
        return h;
    };
    struct Case {
        const char* name;
        p::SourceHealth previous;
        bool survives;
        bool drift_carried;
    };
    // A telemetry problem survives only with an earlier verification time, and a drift problem
    // only with recorded drift. The drift entries themselves carry over whenever the previous
    // record has them, even if its verdict does not: the SecretMissing row stays Healthy yet keeps
    // one drift entry.
    const Case cases[] = {
        {"verified, telemetry not verified", record({C::TelemetryNotVerified}, true, false), true, false},
        {"unverified, telemetry not verified", record({C::TelemetryNotVerified}, false, false), false, false},
        {"drift and a drift problem", record({C::ConfigDrift}, false, true), true, true},
        {"drift, verified, not verified", record({C::TelemetryNotVerified}, true, true), true, true},
        {"drift without a config problem", record({C::SecretMissing}, false, true), false, true},
        {"verified config drift without drift", record({C::ConfigDrift}, true, false), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p::SourceHealth fresh;
        fresh.state = p::SourceState::Healthy;
        fresh.grade = p::HealthGrade::Ok;
        fresh.last_seen_at = "now";
        // Changes the fresh record in place, which is why a new one is built for each case.
        preserve_blocking_verification_state(fresh, c.previous);
        EXPECT_EQ(fresh.state, c.survives ? p::SourceState::Failed : p::SourceState::Healthy);
        EXPECT_EQ(fresh.problems.size(), c.survives ? c.previous.problems.size() : 0u);
        EXPECT_EQ(fresh.recommended_actions.size(), c.survives ? 1u : 0u);
        // The verification time travels with the verdict. In the last row the previous record has
        // one, but the verdict is dropped and so is the time.
        EXPECT_EQ(fresh.last_verified_at, c.survives ? c.previous.last_verified_at : std::nullopt);
        EXPECT_EQ(fresh.config.drift.size(), c.drift_carried ? 1u : 0u);
        // The time of the fresh observation must never be replaced by the older record.
        EXPECT_EQ(fresh.last_seen_at, "now");
    }
}

}  // namespace
}  // namespace krelo::service
