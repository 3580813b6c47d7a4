// The personal-meter snapshot: what each source's health record contributes,
// and the "personal_meter_local_snapshot" answer of a running daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "krelo-core/account_store.h"
#include "krelo-service/health/personal_meter_status.h"
#include "protocol/codec.h"
#include "protocol/json/reader.h"
#include "protocol/json/writer.h"
#include "support/daemon_process.h"

namespace {

namespace fs = std::filesystem;
namespace p = krelo::protocol;
using krelo::service::personal_meter_local_snapshot_from_status;
using krelo::service::personal_meter_source_from_health;
using Text = std::optional<std::string>;

// Capture and expiry are fixed, five minutes apart, so the freshness test can compare exact texts.
// Account, model, quota windows and diagnostics stay unset; a case that needs them adds them
// afterwards.
p::AgentStatusSnapshot snapshot(p::AgentStatusState state = p::AgentStatusState::Available) {
    p::AgentStatusSnapshot s;
    s.status = state;
    s.captured_at = "2026-03-01T10:00:00Z";
    s.expires_at = "2026-03-01T10:05:00Z";
    return s;
}

// The model is absent by default, which lets a case put a window without one ahead of a window
// that has one.
p::AgentQuotaWindow window(p::AgentQuotaWindowFreshness freshness, Text model = std::nullopt) {
    p::AgentQuotaWindow w;
    w.name = "5h";
    w.freshness = freshness;
    w.model = std::move(model);
    return w;
}

// With no samples given, a use still counts as local evidence but adds nothing to the recent token
// volume.
p::DetectedUse use(std::string gateway, std::vector<p::DetectedUseTokenSample> samples = {}) {
    p::DetectedUse u;
    u.gateway_provider = std::move(gateway);
    u.last_seen_at = "2026-03-01T09:00:00Z";
    u.token_volume_recent = std::move(samples);
    return u;
}

// The three counts differ (7, 3 and 11), so a mix-up between fields shows in the copy checks. The
// scan finish time is left unset on purpose: the tests check that it stays absent in the result.
p::LocalCollectorHealth collector(p::LocalCollectorState state, Text last_success = std::nullopt) {
    p::LocalCollectorHealth c;
    c.state = state;
    c.last_scan_started_at = "2026-03-01T08:00:00Z";
    c.last_success_at = std::move(last_success);
    c.last_uploaded_count = 7;
    c.last_scanned_session_count = 3;
    c.last_scanned_file_count = 11;
    c.last_scan_cap_hit = true;
    c.collector_version = "c1";
    c.parser_version = "p2";
    return c;
}

// All three arguments have the same type, so their order matters: active model, default model,
// provider.
p::AgentModelStatus model_status(Text active, Text fallback, Text provider) {
    p::AgentModelStatus m;
    m.active_model = std::move(active);
    m.default_model = std::move(fallback);
    m.provider = std::move(provider);
    return m;
}

// A bare record: no agent status, collector, uses, problems or reconciliation policy. Each test
// adds just the parts it is about.
p::SourceHealth health(p::SourceKind source = p::SourceKind::Codex) {
    p::SourceHealth h;
    h.source = source;
    return h;
}

// Each output field walks its own chain, so one source entry can mix the account part, the model
// part, a plan observation and a detected use. A field that finds no candidate stays absent, while
// confidence falls back to Unknown.
TEST(PersonalMeterSource, ChainsTakeTheFirstPresentValue) {
    // Each case fills some candidates; the expected texts are what the chains pick.
    struct Case {
        // The five texts are listed in the order provider, plan, model, label, hash. The last flag
        // tells whether the result carries an account part at all; label and hash are compared
        // when it does.
        const char* name;
        std::function<void(p::SourceHealth&)> fill;
        Text provider, plan, model, label, hash;
        p::AgentStatusConfidence confidence;
        bool account;
    };
    // Creates the snapshot and the account on first use and otherwise keeps what is there. The
    // reference points into the record, so assigning a new agent status afterwards would leave it
    // dangling; setting the model beside it does not.
    auto account = [](p::SourceHealth& h) -> p::AgentAccountStatus& {
        if (!h.agent_status) h.agent_status = snapshot();
        if (!h.agent_status->account) h.agent_status->account = p::AgentAccountStatus{};
        return *h.agent_status->account;
    };
    // The reference is to the last vector element, and the next call may reallocate the vector.
    // Cases with two observations therefore write through the returned reference at once instead
    // of keeping it.
    auto observation = [](p::SourceHealth& h, bool current) -> p::AgentStatusPlanObservation& {
        h.plan_observations.emplace_back();
        h.plan_observations.back().is_current = current;
        return h.plan_observations.back();
    };
    using C = p::AgentStatusConfidence;
    const Case cases[] = {
        {"nothing at all", [](p::SourceHealth&) {}, {}, {}, {}, {}, {}, C::Unknown, false},
        {"the account part wins",
         [&](p::SourceHealth& h) {
             // Every candidate gets a text of its own, so the result reveals where it was taken
             // from. Within the account the subscription product goes before the plan type: "pro"
             // is picked, not "plus".
             auto& a = account(h);
             a.provider = "openai";
             a.subscription_product = "pro";
             a.plan_type = "plus";
             a.email = "a@example.test";
             a.account_identifier_hash = "hash-a";
             a.confidence = C::High;
             h.agent_status->model = model_status("gpt-active", "gpt-default", "model-provider");
             // This observation is current and competes for provider, plan, label and hash, yet
             // none of its values may appear. Its Low confidence must not pull down the account's
             // High either.
             auto& o = observation(h, true);
             o.provider = "obs";
             o.subscription_product = "obs-plan";
             o.account_label = "obs-label";
             o.account_identifier_hash = "obs-hash";
             o.confidence = C::Low;
         },
         "openai", "pro", "gpt-active", "a@example.test", "hash-a", C::High, true},
        {"the model part, then the plan type and the observation's label",
         [&](p::SourceHealth& h) {
             // The account exists but has no provider, email or hash, so those fields look
             // further, one by one. Confidence still comes from the account, because Medium is set
             // there.
             auto& a = account(h);
             a.plan_type = "plus";
             a.confidence = C::Medium;
             h.agent_status->model = model_status(std::nullopt, "gpt-default", "model-provider");
             auto& o = observation(h, true);
             o.account_label = "obs-label";
             o.account_identifier_hash = "obs-hash";
         },
         "model-provider", "plus", "gpt-default", "obs-label", "obs-hash", C::Medium, true},
        {"observation fields one after the other",
         [&](p::SourceHealth& h) {
             // There is no agent status here. The observation supplies provider, plan and
             // confidence, but that does not create an account part in the result.
             auto& o = observation(h, true);
             o.gateway_provider = "gateway";
             o.plan_type = "team";
             o.confidence = C::Low;
         },
         "gateway", "team", {}, {}, {}, C::Low, false},
        {"billing provider before gateway provider",
         [&](p::SourceHealth& h) {
             auto& o = observation(h, true);
             o.billing_provider = "billing";
             o.gateway_provider = "gateway";
         },
         "billing", {}, {}, {}, {}, C::Unknown, false},
        {"no observation is current: the first is used",
         [&](p::SourceHealth& h) {
             // With no current observation the list order decides, so "first" is expected and
             // "second" must not be reached.
             observation(h, false).provider = "first";
             observation(h, false).provider = "second";
         },
         "first", {}, {}, {}, {}, C::Unknown, false},
        {"a current observation beats an earlier one",
         [&](p::SourceHealth& h) {
             // The current flag outweighs the position: the second entry is chosen although the
             // first also has a provider.
             observation(h, false).provider = "first";
             observation(h, true).provider = "current";
         },
         "current", {}, {}, {}, {}, C::Unknown, false},
        {"the first detected use comes last",
         [&](p::SourceHealth& h) {
             // The account is left empty apart from its confidence. It has to exist, because the
             // label and hash of the use are reported inside the account part.
             auto& a = account(h);
             a.confidence = C::High;
             auto u = use("use-gateway");
             u.subscription_product = "use-plan";
             u.account_label = "use-label";
             u.account_identifier_hash = "use-hash";
             // The second use has a gateway too, so reading the wrong entry would yield
             // "second-use".
             h.detected_uses = {u, use("second-use")};
         },
         "use-gateway", "use-plan", {}, "use-label", "use-hash", C::High, true},
        {"without an account part, labels and hashes are not shown",
         [&](p::SourceHealth& h) {
             // A snapshot alone is not enough for an account part; its account must be present.
             // The provider of the use still comes through, and confidence is taken from the
             // observation.
             h.agent_status = snapshot();
             auto& o = observation(h, true);
             o.account_label = "obs-label";
             o.account_identifier_hash = "obs-hash";
             o.confidence = C::Medium;
             auto u = use("gw");
             u.account_label = "use-label";
             h.detected_uses = {u};
         },
         "gw", {}, {}, {}, {}, C::Medium, false},
        {"the model of the first quota window that has one",
         [&](p::SourceHealth& h) {
             // The model part is present but empty, which must not end the search. The first
             // window has no model and is skipped, the second supplies "window-model", and "later"
             // shows that the search stops there.
             h.agent_status = snapshot();
             h.agent_status->model = p::AgentModelStatus{};
             h.agent_status->quota_windows = {window(p::AgentQuotaWindowFreshness::Fresh),
                                              window(p::AgentQuotaWindowFreshness::Fresh, "window-model"),
                                              window(p::AgentQuotaWindowFreshness::Fresh, "later")};
         },
         {}, {}, "window-model", {}, {}, C::Unknown, false},
        {"observations inside the agent status are not the record's",
         [&](p::SourceHealth& h) {
             // The record and its agent status both have a list of plan observations. This one is
             // even marked current, and its provider must still not appear.
             h.agent_status = snapshot();
             p::AgentStatusPlanObservation o;
             o.provider = "inside-snapshot";
             o.is_current = true;
             h.agent_status->plan_observations = {o};
         },
         {}, {}, {}, {}, {}, C::Unknown, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p::SourceHealth h = health();
        c.fill(h);
        // The copy is taken after the fill, so the comparison below covers the record exactly as
        // it was passed in.
        const p::SourceHealth before = h;
        auto s = personal_meter_source_from_health(h);
        EXPECT_EQ(h, before) << "the input is left untouched";
        EXPECT_EQ(s.provider, c.provider);
        EXPECT_EQ(s.plan, c.plan);
        EXPECT_EQ(s.model, c.model);
        EXPECT_EQ(s.confidence, c.confidence);
        // A fatal check, because the lines below dereference the optional account. A mismatch ends
        // the whole test, including the remaining cases.
        ASSERT_EQ(s.account.has_value(), c.account);
        if (c.account) {
            EXPECT_EQ(s.account->label, c.label);
            EXPECT_EQ(s.account->account_identifier_hash, c.hash);
            EXPECT_EQ(s.account->confidence, c.confidence);
        }
        EXPECT_EQ(s.app, "codex");
        EXPECT_FALSE(s.included_in_totals);
    }
}

// With a snapshot, an Error window decides first, then a Stale one, and after that the snapshot's
// state is mapped. Without a snapshot the result is Unavailable, or Unknown once a collector has
// succeeded.
TEST(PersonalMeterSource, FreshnessFollowsWindowsThenTheSnapshotState) {
    using F = p::PersonalMeterLocalFreshnessStatus;
    using W = p::AgentQuotaWindowFreshness;
    using S = p::AgentStatusState;
    // The windows live inside the agent status, so a row without a state cannot carry any.
    struct Case {
        const char* name;
        std::optional<S> state;  // absent: no agent status
        std::vector<W> windows;
        bool collector_success;
        F expected;
    };
    // Severity decides, not position: Stale followed by Error gives Error, and Fresh followed by
    // Stale gives Stale. Fresh windows do not improve a bad state, as the last row shows with an
    // Error state and a Fresh window.
    const Case cases[] = {
        {"no snapshot, no collector success", std::nullopt, {}, false, F::Unavailable},
        {"no snapshot, collector succeeded once", std::nullopt, {}, true, F::Unknown},
        {"an error window beats an available status", S::Available, {W::Fresh, W::Error}, false, F::Error},
        {"an error window beats a stale one", S::Available, {W::Stale, W::Error}, false, F::Error},
        {"a stale window", S::Available, {W::Fresh, W::Stale}, false, F::Stale},
        {"available", S::Available, {W::Fresh}, false, F::Fresh},
        {"degraded", S::Degraded, {}, false, F::Unknown},
        {"auth required", S::AuthRequired, {}, false, F::Unknown},
        {"unknown", S::Unknown, {}, false, F::Unknown},
        {"not installed", S::NotInstalled, {}, false, F::Unsupported},
        {"unsupported", S::Unsupported, {}, false, F::Unsupported},
        {"error", S::Error, {W::Fresh}, false, F::Error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p::SourceHealth h = health();
        h.last_seen_at = "2026-03-01T07:00:00Z";
        h.last_verified_at = "2026-03-01T06:00:00Z";
        if (c.state) {
            h.agent_status = snapshot(*c.state);
            for (auto w : c.windows) h.agent_status->quota_windows.push_back(window(w));
        }
        // Without the flag the record has no collector at all, rather than one that never
        // succeeded.
        if (c.collector_success) h.collector = collector(p::LocalCollectorState::Warm, "2026-03-01T08:30:00Z");
        auto s = personal_meter_source_from_health(h);
        EXPECT_EQ(s.freshness.status, c.expected);
        // Capture and expiry come from the snapshot and vanish with it. The seen and verified
        // times below belong to the record itself, so they are expected in every row.
        EXPECT_EQ(s.freshness.captured_at, c.state ? Text("2026-03-01T10:00:00Z") : std::nullopt);
        EXPECT_EQ(s.freshness.expires_at, c.state ? Text("2026-03-01T10:05:00Z") : std::nullopt);
        EXPECT_EQ(s.freshness.last_seen_at, "2026-03-01T07:00:00Z");
        EXPECT_EQ(s.freshness.last_verified_at, "2026-03-01T06:00:00Z");
        EXPECT_EQ(s.freshness.collector_last_success_at,
                  c.collector_success ? Text("2026-03-01T08:30:00Z") : std::nullopt);
        EXPECT_EQ(s.quota_windows.size(), c.state ? c.windows.size() : 0u);
    }
}

// A disabled policy overrides all evidence. Otherwise detected uses lead to the watermark basis,
// whether the policy is on or unknown; without uses, an enabled policy gives Unknown and an
// unknown policy gives Unavailable. The collector status is judged separately from the delta.
TEST(PersonalMeterSource, DeltaAndCollectorFollowTheReconciliationPolicy) {
    using V = p::PersonalMeterLocalValueStatus;
    using K = p::PersonalMeterLocalCollectorStatus;
    struct Case {
        const char* name;
        // Three-valued: an absent value means the policy is not known, which must not be treated
        // as false. The two differ in basis and in collector status.
        std::optional<bool> reconciliation;
        bool uses;
        std::optional<p::LocalCollectorState> collector;
        V delta;
        const char* basis;
        K status;
    };
    // The first row has a Hot collector and two uses and still ends as Unavailable and Disabled.
    // With no collector present, the status depends on the policy: Disabled when off, Unavailable
    // when unknown, Unknown when on.
    const Case cases[] = {
        {"disabled with a healthy collector and uses", false, true, p::LocalCollectorState::Hot, V::Unavailable,
         "local_usage_reconciliation_disabled", K::Disabled},
        {"disabled without a collector", false, false, std::nullopt, V::Unavailable,
         "local_usage_reconciliation_disabled", K::Disabled},
        {"policy unknown, nothing seen", std::nullopt, false, std::nullopt, V::Unavailable,
         "local_usage_reconciliation_policy_unknown", K::Unavailable},
        {"enabled, nothing seen", true, false, std::nullopt, V::Unknown, "no_local_usage_evidence_yet", K::Unknown},
        {"enabled with uses", true, true, p::LocalCollectorState::Idle, V::Unknown,
         "backend_inclusion_watermark_unavailable", K::Ok},
        {"policy unknown with uses and a failing collector", std::nullopt, true, p::LocalCollectorState::Failing,
         V::Unknown, "backend_inclusion_watermark_unavailable", K::Failing},
        {"enabled, failing collector", true, false, p::LocalCollectorState::Failing, V::Unknown,
         "no_local_usage_evidence_yet", K::Failing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p::SourceHealth h = health(p::SourceKind::ClaudeCode);
        h.reconciliation_enabled = c.reconciliation;
        // Two uses without samples: the expected count of 2 is the number of entries and does not
        // depend on tokens.
        if (c.uses) h.detected_uses = {use("a"), use("b")};
        if (c.collector) h.collector = collector(*c.collector, "2026-03-01T08:30:00Z");
        auto s = personal_meter_source_from_health(h);
        const auto& d = s.pending_local_delta;
        EXPECT_EQ(d.status, c.delta);
        EXPECT_EQ(d.basis, c.basis);
        EXPECT_FALSE(d.included_in_totals);
        EXPECT_EQ(d.detected_use_count, c.uses ? 2u : 0u);
        // Uses may be counted, but no period, token total, request count or cost is claimed for
        // them, so these fields stay absent in every row.
        EXPECT_FALSE(d.since || d.until || d.total_tokens || d.request_count || d.estimated_cost_usd_micros);

        const auto& k = s.collector;
        EXPECT_EQ(k.status, c.status);
        EXPECT_EQ(k.local_usage_reconciliation_enabled, c.reconciliation);
        EXPECT_EQ(k.state, c.collector);
        if (c.collector) {  // copied even when reconciliation is off
            EXPECT_EQ(k.last_scan_started_at, "2026-03-01T08:00:00Z");
            EXPECT_FALSE(k.last_scan_finished_at.has_value());
            EXPECT_EQ(k.last_success_at, "2026-03-01T08:30:00Z");
            EXPECT_EQ(k.last_uploaded_count, 7u);
            EXPECT_EQ(k.last_scanned_session_count, 3u);
            EXPECT_EQ(k.last_scanned_file_count, 11u);
            EXPECT_TRUE(k.last_scan_cap_hit);
            EXPECT_EQ(k.collector_version, "c1");
            EXPECT_EQ(k.parser_version, "p2");
        } else {
            // Comparing with a default-built value that has just these two fields set proves that
            // nothing else is filled in when the record has no collector.
            p::PersonalMeterLocalCollector bare;
            bare.status = c.status;
            bare.local_usage_reconciliation_enabled = c.reconciliation;
            EXPECT_EQ(k, bare);
        }
        EXPECT_EQ(s.app, "claude_code");
    }
}

// Samples from different uses are merged when their time texts are equal, and the result is sorted
// by those texts. The input order of uses and samples does not matter.
TEST(PersonalMeterSource, RecentTokenVolumeIsSummedPerTimeInByteOrder) {
    p::SourceHealth h = health();
    // At 10:00:00Z the sum is 5 + 7 = 12. The time with +01:00 is the same instant as 09:00:00Z
    // but keeps its own entry, since texts are compared, and it sorts before 10:00:00Z because '+'
    // is a smaller byte than 'Z'. At 09:00:00Z, adding 1 to the largest 64-bit value would wrap to
    // 0, so the sum has to saturate.
    h.detected_uses = {use("a", {{"2026-03-01T10:00:00Z", 5}, {"2026-03-01T09:00:00Z", 1}}),
                       use("b", {{"2026-03-01T10:00:00Z", 7}, {"2026-03-01T10:00:00+01:00", 2}}),
                       use("c", {{"2026-03-01T09:00:00Z", 18446744073709551615u}})};
    auto s = personal_meter_source_from_health(h);
    const std::vector<p::DetectedUseTokenSample> expected{
        {"2026-03-01T09:00:00Z", 18446744073709551615u},  // the sum stops at the largest count
        {"2026-03-01T10:00:00+01:00", 2},
        {"2026-03-01T10:00:00Z", 12}};
    EXPECT_EQ(s.pending_local_delta.recent_token_volume, expected);
    EXPECT_TRUE(personal_meter_source_from_health(health()).pending_local_delta.recent_token_volume.empty());
}

// Problems and findings share the limit of eight, and problems are placed first. With ten
// problems, numbers 0 to 7 fill the list and no finding gets in.
TEST(PersonalMeterSource, WarningsKeepProblemsThenSnapshotFindingsUpToEight) {
    // The code is the same throughout, as the expected warnings consist of messages alone.
    auto diagnostic = [](p::AgentDiagnosticSeverity severity, std::string message) {
        p::AgentStatusDiagnostic d;
        d.code = "c";
        d.severity = severity;
        d.message = std::move(message);
        return d;
    };
    using Sev = p::AgentDiagnosticSeverity;
    struct Case {
        const char* name;
        int problems;
        bool snapshot;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"ten problems crowd out the findings", 10, true,
         {"problem 0", "problem 1", "problem 2", "problem 3", "problem 4", "problem 5", "problem 6", "problem 7"}},
        {"problems first, info findings skipped", 2, true,
         {"problem 0", "problem 1", "warn one", "error one", "warn two"}},
        {"no snapshot: problems only", 1, false, {"problem 0"}},
        {"nothing to say", 0, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p::SourceHealth h = health();
        for (int i = 0; i < c.problems; ++i)
            h.problems.push_back(p::HealthProblem{p::StableProblemCode::Unknown, "problem " + std::to_string(i), "d", false});
        if (c.snapshot) {
            h.agent_status = snapshot();
            // The error stands between two warnings so that the expected list shows findings
            // keeping their order instead of being sorted by severity.
            h.agent_status->diagnostics = {diagnostic(Sev::Info, "info one"), diagnostic(Sev::Warning, "warn one"),
                                           diagnostic(Sev::Error, "error one"), diagnostic(Sev::Warning, "warn two")};
        }
        EXPECT_EQ(personal_meter_source_from_health(h).warnings, c.expected);
    }
}

// Actions are not ranked here: the first one in the list supplies the title, and an empty list
// leaves the recommendation absent.
TEST(PersonalMeterSource, RecommendationIsTheFirstRecommendedActionTitle) {
    p::SourceHealth h = health();
    EXPECT_FALSE(personal_meter_source_from_health(h).recommendation.has_value());
    h.recommended_actions.resize(2);
    h.recommended_actions[0].title = "Repair the config";
    h.recommended_actions[1].title = "Verify";
    EXPECT_EQ(personal_meter_source_from_health(h).recommendation, "Repair the config");
}

// Records are neither merged nor sorted: two records of the same source give two entries, in the
// order of the status.
TEST(PersonalMeterSnapshot, KeepsStatusOrderAndFiltersBySource) {
    p::DaemonStatus status;
    // The fractional second shows that the time is passed on as text and not reformatted.
    status.generated_at = "2026-03-01T12:00:00.5Z";
    status.machine.machine_id = "krm_abc";
    status.sources = {health(p::SourceKind::ClaudeCode), health(p::SourceKind::Codex),
                      health(p::SourceKind::ClaudeCode)};
    // Makes the two Claude records differ; otherwise swapping them or repeating one would go
    // unnoticed in the comparison below.
    status.sources[2].last_seen_at = "second claude record";
    struct Case {
        const char* name;
        std::optional<p::SourceKind> filter;
        std::vector<std::string> apps;
    };
    const Case cases[] = {
        {"no filter", std::nullopt, {"claude_code", "codex", "claude_code"}},
        {"claude only, both records", p::SourceKind::ClaudeCode, {"claude_code", "claude_code"}},
        {"a source without a record", p::SourceKind::Pi, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto snap = personal_meter_local_snapshot_from_status(status, c.filter);
        EXPECT_EQ(snap.schema_version, "personal_meter.local_snapshot.v1");
        EXPECT_EQ(snap.generated_at, "2026-03-01T12:00:00.5Z");
        EXPECT_EQ(snap.machine_id, "krm_abc");
        std::vector<std::string> apps;
        for (const auto& s : snap.sources) apps.push_back(s.app);
        EXPECT_EQ(apps, c.apps);
        // Each entry is exactly the one-source projection of its record.
        std::size_t next = 0;
        // Walks the records and the snapshot in step. The index moves on when a record passes the
        // filter, so with the Claude filter records 0 and 2 are compared with entries 0 and 1.
        for (const auto& h : status.sources)
            if (!c.filter || h.source == *c.filter) {
                // Guards the indexing below: a snapshot with too few entries ends the test here
                // instead of reading past the end.
                ASSERT_LT(next, snap.sources.size());
                EXPECT_EQ(snap.sources[next++], personal_meter_source_from_health(h));
            }
    }
    // A client must find an empty array when nothing matches, not a missing key or a null.
    auto empty = p::to_value(personal_meter_local_snapshot_from_status(status, p::SourceKind::Pi));
    ASSERT_NE(empty.find("sources"), nullptr);
    EXPECT_TRUE(empty.find("sources")->is_array());
}

// ---- over the socket of a running daemon ----

void write_file(const fs::path& path, const std::string& text) {
    // An output stream does not create missing directories, so the parents have to exist before
    // the file is opened.
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // anyone reads the file.
    std::ofstream(path, std::ios::binary) << text;
}

// Writes the record as the last health in a state file named after its source. A second call for
// the same source replaces the first. The test calls this before it starts the daemon, which then
// reloads the records.
void store_source(const krelo::testing::DaemonProcess& daemon, const p::SourceHealth& h) {
    krelo::core::LocalSourceState state;
    state.last_health = h;
    write_file(daemon.support_dir() / "sources" / (std::string(p::wire_name(h.source)) + "-state.json"),
               p::to_pretty_json(state));
}

TEST(PersonalMeterCommand, AnswersTheSnapshotOverTheSocket) {
    krelo::testing::DaemonProcess daemon;
    p::SourceHealth codex = health(p::SourceKind::Codex);
    codex.state = p::SourceState::Healthy;
    codex.problems.push_back(p::HealthProblem{p::StableProblemCode::ConfigDrift, "Config drifted", "d", true});
    // Both uses have a sample at the same time, so the answer must show one entry of 4 + 6 = 10.
    // The gateway of the first use also becomes the provider.
    codex.detected_uses = {use("openai", {{"2026-03-01T10:00:00Z", 4}}), use("x", {{"2026-03-01T10:00:00Z", 6}})};
    store_source(daemon, codex);
    p::SourceHealth claude = health(p::SourceKind::ClaudeCode);
    // A state of NotInstalled is expected to arrive as the freshness "unsupported".
    claude.agent_status = snapshot(p::AgentStatusState::NotInstalled);
    store_source(daemon, claude);
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();

    // The token piece brings its own trailing comma and the extra piece its own leading one, so
    // leaving out either still gives valid JSON.
    auto ask = [&](const std::string& extra, bool with_token = true) {
        std::string token = with_token ? R"("token":")" + daemon.control_token() + R"(",)" : "";
        const std::string raw = daemon.request(R"({"request_id":"r","protocol_version":15,)" + token +
                                               R"("command":"personal_meter_local_snapshot")" + extra + "}");
        auto v = p::json::parse(raw);
        // A fatal check is not possible in a function that returns a value, so a reply that does
        // not parse is recorded as a failure and replaced by a default value.
        EXPECT_TRUE(v.has_value()) << raw << "\n" << daemon.stderr_text();
        return v ? *v : p::json::Value();
    };
    // Expects an answer with a payload. A refusal carries an error instead, so callers check "ok"
    // first.
    auto apps = [](const p::json::Value& answer) {
        std::vector<std::string> out;
        for (const auto& s : answer.find("payload")->find("sources")->as_array())
            out.push_back(s.find("app")->as_string());
        return out;
    };

    auto all = ask("");
    ASSERT_TRUE(all.find("ok")->as_bool()) << p::json::to_compact(all);
    const auto& payload = *all.find("payload");
    EXPECT_EQ(payload.find("schema_version")->as_string(), "personal_meter.local_snapshot.v1");
    // Searching backwards from position 0 can match at the very start alone, so a result of 0
    // means the text begins with the prefix. The rest of the id is not fixed by the test.
    EXPECT_EQ(payload.find("machine_id")->as_string().rfind("krm_", 0), 0u);
    EXPECT_EQ(apps(all), (std::vector<std::string>{"codex", "claude_code"}));
    // This index relies on the order expected just above, with codex first; the same goes for
    // index 1 further down.
    const auto& first = payload.find("sources")->as_array()[0];
    // The record the daemon reloaded has no reconciliation policy yet.
    EXPECT_EQ(first.find("pending_local_delta")->find("basis")->as_string(), "backend_inclusion_watermark_unavailable");
    EXPECT_EQ(p::json::to_compact(*first.find("pending_local_delta")->find("recent_token_volume")),
              R"([{"at":"2026-03-01T10:00:00Z","tokens":10}])");
    EXPECT_EQ(first.find("provider")->as_string(), "openai");
    EXPECT_EQ(p::json::to_compact(*first.find("warnings")), R"(["Config drifted"])");
    // No collector was stored and the policy is unknown, which gives "unavailable" even though
    // there are detected uses.
    EXPECT_EQ(first.find("collector")->find("status")->as_string(), "unavailable");
    EXPECT_EQ(payload.find("sources")->as_array()[1].find("freshness")->find("status")->as_string(), "unsupported");

    auto claude_only = ask(R"(,"source":"claude_code")");
    ASSERT_TRUE(claude_only.find("ok")->as_bool());
    EXPECT_EQ(apps(claude_only), (std::vector<std::string>{"claude_code"}));
    // A known source without a record is a valid question with an empty answer. An unknown source
    // name is refused instead, as the table below shows.
    auto pi_only = ask(R"(,"source":"pi")");
    ASSERT_TRUE(pi_only.find("ok")->as_bool());
    EXPECT_TRUE(apps(pi_only).empty());

    struct Refusal {
        const char* name;
        std::string extra;
        bool token;
        const char* code;
    };
    const Refusal refusals[] = {
        {"untrusted caller", "", false, "local_client_not_trusted"},
        {"unknown source", R"(,"source":"cursor")", true, "invalid_request"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        // The first refusal omits the token field entirely instead of sending a wrong one.
        auto answer = ask(r.extra, r.token);
        EXPECT_FALSE(answer.find("ok")->as_bool());
        EXPECT_EQ(answer.find("error")->find("code")->as_string(), r.code);
    }
}

}  // namespace
