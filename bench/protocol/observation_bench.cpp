// Costs of the observation records: reading, writing and redacting a maximal
// snapshot, and the backend-safety test over growing texts (it must stay
// linear in the text's length).
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/agent_status_snapshot.h"
#include "protocol/backend_safety.h"

using namespace krelo::protocol;

namespace {

// Fills a snapshot with fixed values, the same on each call, so the reading, writing and redacting
// runs all measure one shape. The bulk lies in 250 models and 21 plan observations.
AgentStatusSnapshot maximal_snapshot() {
    AgentStatusSnapshot s;
    s.source = SourceKind::Pi;
    s.status = AgentStatusState::Available;
    s.collection_method = AgentStatusCollectionMethod::ConfigFile;
    s.captured_at = "2026-12-15T04:00:00Z";
    s.expires_at = "2026-12-15T04:15:00Z";
    AgentAccountStatus a;
    a.provider = "openai";
    a.email = "someone@example.com";
    a.account_id = "user-123";
    a.plan_type = "pro";
    a.account_identifier_hash = std::string(64, 'a');
    a.confidence = AgentStatusConfidence::High;
    s.account = a;
    AgentModelStatus m;
    m.provider = "multi_provider";
    for (int i = 0; i < 250; ++i) {
        // Seven provider names take turns while the model number keeps each id distinct: i = 9
        // gives provider-2/model-9. The id goes into both the plain list and the detailed one.
        const std::string id = "provider-" + std::to_string(i % 7) + "/model-" + std::to_string(i);
        m.available_models.push_back(id);
        AgentAvailableModelStatus d;
        d.id = id;
        d.provider = "provider-" + std::to_string(i % 7);
        d.model_provider = "google";
        d.billing_provider = "google";
        d.billing_channel = "direct_api";
        d.auth_mode = "api_key";
        d.source_category = "google_gemini_api_key";
        d.credential_fingerprint_hash = std::string(64, 'c');
        d.billing_identity_evidence = "credential_fingerprint";
        d.context_window_tokens = 1000000;
        d.supports_thinking = true;
        m.available_model_details.push_back(d);
    }
    s.model = m;
    for (int i = 0; i < 21; ++i) {
        AgentStatusPlanObservation o;
        o.observed_at = s.captured_at;
        o.evidence_method = "pi_route_metadata";
        o.provider = "google";
        o.billing_provider = "google";
        o.subscription_product = "chatgpt_pro";
        o.account_label = "someone@example.com";
        o.credential_fingerprint_hash = std::string(64, 'c');
        o.confidence = AgentStatusConfidence::Medium;
        // Just the last of the 21 observations, i = 20, is marked current.
        o.is_current = i == 20;
        s.plan_observations.push_back(o);
    }
    AgentQuotaWindow w;
    w.name = "session";
    // 18000 seconds are five hours.
    w.window_seconds = 18000;
    w.used_percent = 40;
    s.quota_windows = {w, w};
    s.diagnostics.push_back(AgentStatusDiagnostic::source("c", AgentDiagnosticSeverity::Warning, "m"));
    return s;
}

void BM_ReadSnapshot(benchmark::State& state) {
    // Written out before the loop, so just the reading is timed; it is the pretty form, and its
    // white space counts in the bytes per second.
    const std::string text = to_pretty_json(maximal_snapshot());
    for (auto _ : state) benchmark::DoNotOptimize(from_json<AgentStatusSnapshot>(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadSnapshot);

void BM_WritePretty(benchmark::State& state) {
    // Built outside the loop. No byte count is set here or in the compact and redacting runs, so
    // they report time alone.
    const auto s = maximal_snapshot();
    for (auto _ : state) benchmark::DoNotOptimize(to_pretty_json(s));
}
BENCHMARK(BM_WritePretty);

void BM_WriteCompact(benchmark::State& state) {
    const auto s = maximal_snapshot();
    for (auto _ : state) benchmark::DoNotOptimize(to_compact_json(s));
}
BENCHMARK(BM_WriteCompact);

void BM_Redact(benchmark::State& state) {
    // The snapshot is const and each pass redacts it afresh, so no iteration starts from an
    // already redacted value.
    const auto s = maximal_snapshot();
    for (auto _ : state) benchmark::DoNotOptimize(AgentStatusSnapshot::redacted_for_backend(s));
}
BENCHMARK(BM_Redact);

// A safe text of the given size, so every needle is sought over all of it.
void BM_SafetyTest(benchmark::State& state) {
    std::string text;
    while (text.size() < static_cast<std::size_t>(state.range(0))) text += "plain words, model pro/ ";
    // The loop above adds whole phrases of 24 characters and may overshoot; this cuts to the exact
    // size. For 64 it stops at three phrases, 72 characters, and keeps 64.
    text.resize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(is_safe_backend_text(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    // Hands the text length to the complexity fit, which sets the measured times against it.
    state.SetComplexityN(state.range(0));
}
// The sizes are 64, 4096 and 1048576 bytes. From the first to the second the length grows 64
// times, so a quadratic test would take about 4096 times as long, and the linear fit would show a
// large error.
BENCHMARK(BM_SafetyTest)->Arg(64)->Arg(4 << 10)->Arg(1 << 20)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
