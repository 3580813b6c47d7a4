/*
 * Turns the state files kept per source into health records and works out quota notes for detected
 * uses. Loading walks the known sources, takes the last stored health of each, and completes it
 * with facts from a context the caller supplies, so what the file says about the descriptor,
 * account, telemetry or reconciliation is replaced. Detected uses take a separate path: one
 * function reads and prunes the cache, another marks the uses whose plan matches a status
 * snapshot. The only shared state is the read observer, which sits behind its own mutex.
 */
#include "krelo-service/health/source_health.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include "krelo-core/account_store.h"
#include "krelo-core/clock.h"
#include "krelo-core/file_read.h"
#include "krelo-service/collect/detected_uses.h"
#include "protocol/text.h"
#include "krelo-service/health/source_descriptors.h"

namespace krelo::service {
namespace {

// A failed load and a store without state both come back as nullopt, so callers can't tell them
// apart and treat either as nothing known.
std::optional<core::LocalSourceState> load_state(const std::filesystem::path& dir, protocol::SourceKind source) {
    core::FileSourceStateStore store(dir / core::source_state_file_name(protocol::wire_name(source)));
    auto loaded = store.load();
    if (!loaded || !*loaded) return std::nullopt;
    return std::move(**loaded);
}

// Order decides the result: a rate limit outlives staleness, and staleness hides any percentage,
// since an old figure says little about now. For a fresh window, 79 percent gives Ok, 80 gives
// NearLimit and 100 gives Exhausted; no percentage gives Unknown.
protocol::DetectedUseQuotaWindowState quota_state(const protocol::AgentQuotaWindow& w) {
    using protocol::AgentQuotaWindowStatus;
    using State = protocol::DetectedUseQuotaWindowState;
    if (w.freshness == protocol::AgentQuotaWindowFreshness::Stale)
        return w.status == AgentQuotaWindowStatus::RateLimited ? State::RateLimited : State::Stale;
    if (w.status == AgentQuotaWindowStatus::RateLimited) return State::RateLimited;
    if (w.status == AgentQuotaWindowStatus::Stale) return State::Stale;
    if (!w.used_percent) return State::Unknown;
    if (*w.used_percent < 80) return State::Ok;
    if (*w.used_percent < 100) return State::NearLimit;
    return State::Exhausted;
}

// Plans are compared by this key, so " Pro " and "pro" match.
std::string plan_key(std::string_view text) { return protocol::text::ascii_lower(protocol::text::trim(text)); }

std::mutex& read_observer_mutex() {
    static std::mutex m;
    return m;
}
std::function<void(protocol::SourceKind)>& read_observer() {
    static std::function<void(protocol::SourceKind)> observer;
    return observer;
}

}  // namespace

// An empty result means the question does not apply, which differs from false, telemetry not set
// up.
std::optional<bool> TelemetryConfiguration::for_source(protocol::SourceKind source) const {
    switch (source) {
    case protocol::SourceKind::Codex: return codex;
    case protocol::SourceKind::ClaudeCode: return claude_code;
    case protocol::SourceKind::Pi: break;
    }
    return std::nullopt;
}

// Sources without a first-seen time get no entry, so a lookup must allow for a missing key.
std::map<std::string, std::string> load_source_first_seen(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    for (auto source : protocol::kAllSources) {
        auto state = load_state(dir, source);
        if (state && state->first_seen_at) out.emplace(std::string(protocol::wire_name(source)), *state->first_seen_at);
    }
    return out;
}

void apply_source_health_context(protocol::SourceHealth& h, const SourceHealthContext& context) {
    const std::string wire(protocol::wire_name(h.source));
    h.descriptor = source_descriptor(h.source);
    h.account_binding.expected_account_id = context.expected_account_id;
    if (!h.connected_at)
        if (auto it = context.source_first_seen.find(wire); it != context.source_first_seen.end())
            h.connected_at = it->second;
    h.telemetry_configured = context.telemetry.for_source(h.source);
    // A missing entry must stay empty rather than become false, which would read as switched off.
    auto rec = context.reconciliation_enabled.find(wire);
    h.reconciliation_enabled = rec != context.reconciliation_enabled.end() ? std::optional(rec->second) : std::nullopt;
}

std::vector<protocol::SourceHealth> load_source_health(const SourceHealthContext& context,
                                                       const std::filesystem::path& dir) {
    std::vector<protocol::SourceHealth> out;
    for (auto source : protocol::kAllSources) {
        auto stored = load_state(dir, source);
        // A record naming another source than its file is dropped, so one source cannot appear
        // twice or under the wrong descriptor.
        if (!stored || !stored->last_health || stored->last_health->source != source) continue;
        protocol::SourceHealth h = std::move(*stored->last_health);
        apply_source_health_context(h, context);
        out.push_back(std::move(h));
    }
    return out;
}

void set_detected_uses_read_observer(std::function<void(protocol::SourceKind)> observer) {
    std::lock_guard lock(read_observer_mutex());
    read_observer() = std::move(observer);
}

std::vector<protocol::DetectedUse> read_detected_uses_for_health(protocol::SourceKind source) {
    std::function<void(protocol::SourceKind)> observer;
    {
        // The observer is copied under the lock and called after it is released; the mutex is not
        // recursive, so an observer that replaced itself would otherwise deadlock.
        std::lock_guard lock(read_observer_mutex());
        observer = read_observer();
    }
    if (observer) observer(source);
    // The system clock may tick more coarsely than nanoseconds, so the cast is explicit.
    const std::chrono::system_clock::time_point now{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(core::now_epoch_nanos()))};
    return prune_stale_detected_uses(read_cached_detected_uses(core::default_support_dir(), source), now,
                                     kDetectedUseRetention);
}

std::vector<protocol::DetectedUse> detected_uses_for_health(
    std::vector<protocol::DetectedUse> uses, const std::optional<protocol::AgentStatusSnapshot>& snapshot) {
    if (!snapshot || !snapshot->account) return uses;
    // Either the plan type or the subscription product may name the plan, so a use matching one of
    // them is enough.
    std::vector<std::string> candidates;
    for (const auto& text : {snapshot->account->plan_type, snapshot->account->subscription_product})
        if (text)
            if (auto key = plan_key(*text); !key.empty()) candidates.push_back(std::move(key));
    if (candidates.empty() || snapshot->quota_windows.empty()) return uses;

    // The most constrained window: rate limited first, then the most used; the
    // later one on a tie.
    const protocol::AgentQuotaWindow* chosen = nullptr;
    // Pairs compare the flag first: a rate-limited window at 40 percent outranks an unlimited one
    // at 95. A missing percentage ranks as 0.
    auto rank = [](const protocol::AgentQuotaWindow& w) {
        return std::pair(w.status == protocol::AgentQuotaWindowStatus::RateLimited, w.used_percent.value_or(0));
    };
    for (const auto& w : snapshot->quota_windows)
        if (chosen == nullptr || rank(w) >= rank(*chosen)) chosen = &w;
    const auto state = quota_state(*chosen);

    // Uses with no product, or with another plan's, keep the quota fields they came with.
    for (auto& use : uses) {
        if (!use.subscription_product) continue;
        if (std::find(candidates.begin(), candidates.end(), plan_key(*use.subscription_product)) == candidates.end())
            continue;
        use.quota_window_state = state;
        use.quota_used_percent = chosen->used_percent;
        use.quota_resets_at = chosen->resets_at;
    }
    return uses;
}

}  // namespace krelo::service
