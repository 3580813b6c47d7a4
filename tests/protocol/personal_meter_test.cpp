/*
 * Builds personal meter records from hand-filled inputs and checks every derived field that a rule
 * decides: collector status, pending delta, freshness, account and plan fallbacks, warnings and
 * source filtering. Each test starts from a default PersonalMeterSourceInput, sets what its rule
 * depends on, and passes it to build_personal_meter_source; the snapshot builder is then checked
 * for its envelope and its filter. Times are opaque strings here, so no result depends on a clock.
 * Whole records are compared as sorted JSON, single rules as plain fields.
 */
#include <gtest/gtest.h>

#include "protocol/json/writer.h"
#include "protocol/personal_meter.h"

using namespace krelo::protocol;

namespace {

// Sorting the keys keeps the expected texts independent of the order in which the records declare
// their members.
std::string tree(const auto& record) { return json::to_sorted(to_value(record)); }

TEST(PersonalMeter, BareSourceEntry) {
    // Only the source is set, so the expected text shows what each absent input turns into: no
    // collector gives zero counts and "unavailable", and an unset reconciliation policy gives the
    // "policy_unknown" basis. Optional fields without a value, such as the account or the plan,
    // have no key at all.
    PersonalMeterSourceInput in;
    in.source = SourceKind::ClaudeCode;
    auto s = build_personal_meter_source(in);
    EXPECT_EQ(tree(s),
              R"({"app":"claude_code","collector":{"last_scan_cap_hit":false,"last_scanned_file_count":0,)"
              R"("last_scanned_session_count":0,"last_uploaded_count":0,"status":"unavailable"},"confidence":"unknown",)"
              R"("freshness":{"status":"unavailable"},"included_in_totals":false,"pending_local_delta":{)"
              R"("basis":"local_usage_reconciliation_policy_unknown","detected_use_count":0,)"
              R"("included_in_totals":false,"status":"unavailable"},"quota_windows":[],"source":"claude_code"})");
    // An empty input list still yields the full envelope, with sources written as an empty array
    // rather than left out.
    auto snapshot = build_personal_meter_snapshot("g", "m", {});
    EXPECT_EQ(tree(snapshot),
              R"({"generated_at":"g","machine_id":"m","schema_version":"personal_meter.local_snapshot.v1","sources":[]})");
}

// The sample list may be empty: such a use still counts as local evidence, which the policy table
// below relies on when it passes no samples.
DetectedUse use(std::string gateway, std::vector<DetectedUseTokenSample> samples) {
    DetectedUse u;
    u.gateway_provider = std::move(gateway);
    u.last_seen_at = "t";
    u.token_volume_recent = std::move(samples);
    return u;
}

TEST(PersonalMeter, DeltaSumsPerHourAndSaturates) {
    PersonalMeterSourceInput in;
    // The hours arrive out of order and overlap between the two uses. For h2 the sum is 5 + 1 = 6.
    // For h1 it is UINT64_MAX - 1 + 7, which would wrap round to 5 in plain unsigned arithmetic,
    // so the sum has to stop at UINT64_MAX.
    in.detected_uses = {use("a", {{"h2", 5}, {"h1", UINT64_MAX - 1}}), use("b", {{"h1", 7}, {"h2", 1}})};
    auto d = build_personal_meter_source(in).pending_local_delta;
    EXPECT_EQ(d.detected_use_count, 2u);
    // The policy is unset here, yet the basis is not the "policy_unknown" one: having detected
    // uses takes precedence over not knowing the policy.
    EXPECT_EQ(d.basis, "backend_inclusion_watermark_unavailable");
    EXPECT_EQ(d.status, PersonalMeterLocalValueStatus::Unknown);
    ASSERT_EQ(d.recent_token_volume.size(), 2u);
    // The output is ordered by hour, h1 before h2, although the first use lists h2 first.
    EXPECT_EQ(d.recent_token_volume[0], (DetectedUseTokenSample{"h1", UINT64_MAX}));
    EXPECT_EQ(d.recent_token_volume[1], (DetectedUseTokenSample{"h2", 6}));
}

TEST(PersonalMeter, CollectorAndDeltaStatusByPolicy) {
    // A policy of false wins over everything else, so a failing collector with detected uses still
    // reads Disabled. Otherwise detected uses decide the basis first, and only without them does
    // it matter whether the policy is true or unset. With no collector, a true policy gives
    // Unknown and an unset one gives Unavailable.
    const struct {
        std::optional<bool> reconciliation;
        bool has_collector;
        LocalCollectorState state;
        bool has_uses;
        PersonalMeterLocalCollectorStatus collector;
        const char* basis;
    } cases[] = {
        {false, true, LocalCollectorState::Failing, true, PersonalMeterLocalCollectorStatus::Disabled,
         "local_usage_reconciliation_disabled"},
        {false, false, LocalCollectorState::Hot, false, PersonalMeterLocalCollectorStatus::Disabled,
         "local_usage_reconciliation_disabled"},
        {true, true, LocalCollectorState::Failing, false, PersonalMeterLocalCollectorStatus::Failing,
         "no_local_usage_evidence_yet"},
        {std::nullopt, true, LocalCollectorState::Warm, false, PersonalMeterLocalCollectorStatus::Ok,
         "local_usage_reconciliation_policy_unknown"},
        {std::nullopt, false, LocalCollectorState::Hot, true, PersonalMeterLocalCollectorStatus::Unavailable,
         "backend_inclusion_watermark_unavailable"},
        {true, false, LocalCollectorState::Hot, false, PersonalMeterLocalCollectorStatus::Unknown,
         "no_local_usage_evidence_yet"},
    };
    for (const auto& c : cases) {
        PersonalMeterSourceInput in;
        in.local_usage_reconciliation_enabled = c.reconciliation;
        // The state column reaches the input only when there is a collector; in the other rows Hot
        // is a filler without effect.
        if (c.has_collector) {
            PersonalMeterCollectorInput h;
            h.state = c.state;
            in.collector = h;
        }
        if (c.has_uses) in.detected_uses = {use("g", {})};
        auto s = build_personal_meter_source(in);
        EXPECT_EQ(s.collector.status, c.collector) << c.basis;
        EXPECT_EQ(s.pending_local_delta.basis, c.basis);
        // This compares optionals, so an unset policy must stay unset in the output and not turn
        // into false.
        EXPECT_EQ(s.collector.local_usage_reconciliation_enabled, c.reconciliation);
    }
}

TEST(PersonalMeter, FreshnessOrder) {
    // Windows are attached only together with an agent state, so a call with nullopt passes none
    // whatever the list holds. A collector success is modelled by last_success_at alone, with the
    // rest of the collector input left at its defaults.
    auto status_of = [](std::optional<AgentStatusState> state, std::vector<AgentQuotaWindowFreshness> windows,
                        bool collector_success) {
        PersonalMeterSourceInput in;
        if (state) {
            AgentStatusSnapshot s;
            s.status = *state;
            for (auto f : windows) {
                AgentQuotaWindow w;
                w.freshness = f;
                s.quota_windows.push_back(w);
            }
            in.agent_status = s;
        }
        if (collector_success) {
            PersonalMeterCollectorInput h;
            h.last_success_at = "t";
            in.collector = h;
        }
        return build_personal_meter_source(in).freshness.status;
    };
    using F = PersonalMeterLocalFreshnessStatus;
    using W = AgentQuotaWindowFreshness;
    // With no agent status, a past collector success is enough to lift the result from Unavailable
    // to Unknown, but not to Fresh, since it says nothing about quota windows.
    EXPECT_EQ(status_of(std::nullopt, {}, false), F::Unavailable);
    EXPECT_EQ(status_of(std::nullopt, {}, true), F::Unknown);
    // When windows exist, the worst one decides and not the first one listed: Stale with Error
    // gives Error, and Fresh with Stale gives Stale.
    EXPECT_EQ(status_of(AgentStatusState::Available, {W::Stale, W::Error}, false), F::Error);
    EXPECT_EQ(status_of(AgentStatusState::Available, {W::Fresh, W::Stale}, false), F::Stale);
    EXPECT_EQ(status_of(AgentStatusState::Available, {W::Fresh}, false), F::Fresh);
    // Without windows the agent state is the only evidence. Even AuthRequired and Degraded, which
    // do come from a status, give no more than Unknown.
    EXPECT_EQ(status_of(AgentStatusState::Error, {}, false), F::Error);
    EXPECT_EQ(status_of(AgentStatusState::NotInstalled, {}, false), F::Unsupported);
    EXPECT_EQ(status_of(AgentStatusState::Unsupported, {}, false), F::Unsupported);
    EXPECT_EQ(status_of(AgentStatusState::AuthRequired, {}, false), F::Unknown);
    EXPECT_EQ(status_of(AgentStatusState::Degraded, {}, false), F::Unknown);
}

TEST(PersonalMeter, FallbacksAccountPlanAndWarnings) {
    PersonalMeterSourceInput in;
    in.source = SourceKind::Pi;
    AgentStatusSnapshot s;
    s.captured_at = "c";
    s.expires_at = "e";
    AgentAccountStatus a;
    a.login_state = AgentLoginState::Unknown;
    a.confidence = AgentStatusConfidence::Low;
    s.account = a;
    // The first window has no model, so the model has to come from the second; a lookup that
    // stopped at the first window would find nothing.
    AgentQuotaWindow w1, w2;
    w2.model = "from-window";
    s.quota_windows = {w1, w2};
    // The first diagnostic, d0, is Info and the other five are warnings. This lets one list test
    // both the severity filter and the length limit.
    for (int i = 0; i < 6; ++i)
        s.diagnostics.push_back(AgentStatusDiagnostic::source(
            "c", i == 0 ? AgentDiagnosticSeverity::Info : AgentDiagnosticSeverity::Warning, "d" + std::to_string(i)));
    in.agent_status = s;
    AgentStatusPlanObservation first, current;
    first.provider = "first";
    current.billing_provider = "google";
    current.plan_type = "pro";
    current.account_label = "label";
    current.is_current = true;
    // The current observation is placed second, so picking by position would wrongly yield the
    // provider "first".
    in.plan_observations = {first, current};
    DetectedUse u = use("gw", {});
    u.account_identifier_hash = "use-hash";
    in.detected_uses = {u};
    in.problem_titles = {"p1", "p2", "p3", "p4", "p5", "p6"};
    in.recommended_action_titles = {"Repair Pi", "Other"};
    in.last_seen_at = "seen";

    auto e = build_personal_meter_source(in);
    EXPECT_EQ(e.app, "pi");
    EXPECT_EQ(e.provider, "google");
    EXPECT_EQ(e.model, "from-window");
    EXPECT_EQ(e.plan, "pro");
    ASSERT_TRUE(e.account);
    // The account is merged from three places: login state and confidence from the agent status,
    // the label from the current plan, and the hash from the detected use.
    EXPECT_EQ(e.account->label, "label");
    EXPECT_EQ(e.account->account_identifier_hash, "use-hash");
    EXPECT_EQ(e.confidence, AgentStatusConfidence::Low);
    // Problem titles come first and are all kept, then diagnostics fill up the list to eight
    // entries: 6 titles leave room for d1 and d2. The Info entry d0 is skipped and takes no place.
    EXPECT_EQ(e.warnings, (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "p6", "d1", "d2"}));
    EXPECT_EQ(e.recommendation, "Repair Pi");
    EXPECT_EQ(e.quota_windows.size(), 2u);
    EXPECT_EQ(e.freshness.captured_at, "c");
    EXPECT_EQ(e.freshness.last_seen_at, "seen");

    // The last argument filters by source. A filter that matches no input gives an empty list, and
    // the matching one gives the single entry back.
    auto snapshot = build_personal_meter_snapshot("g", "m", std::span(&in, 1), SourceKind::Codex);
    EXPECT_TRUE(snapshot.sources.empty());
    snapshot = build_personal_meter_snapshot("g", "m", std::span(&in, 1), SourceKind::Pi);
    ASSERT_EQ(snapshot.sources.size(), 1u);
    EXPECT_TRUE(tree(snapshot.sources[0])
                    .starts_with(R"({"account":{"account_identifier_hash":"use-hash","confidence":"low",)"
                                 R"("label":"label","login_state":"unknown"},"app":"pi","collector":)"));
}

}  // namespace
