#include <utility>

#include "krelo-service/collect/agent_status.h"
#include "krelo-service/health/agent_status_health.h"
#include "krelo-service/state/daemon_state.h"

namespace krelo::service {

namespace p = protocol;

namespace {

// What a refresh keeps of the previous record: configuration facts, the
// collector and the detected uses, where the fresh record has none.
void carry_over(p::SourceHealth& fresh, const p::SourceHealth& previous) {
    if (!fresh.config.path_hint) fresh.config.path_hint = previous.config.path_hint;
    if (!fresh.config.fingerprint) fresh.config.fingerprint = previous.config.fingerprint;
    fresh.config.discovered = fresh.config.discovered || previous.config.discovered;
    if (!fresh.collector) fresh.collector = previous.collector;
    if (!fresh.connected_at) fresh.connected_at = previous.connected_at;
    if (fresh.detected_uses.empty()) fresh.detected_uses = previous.detected_uses;
}

}  // namespace

std::expected<std::vector<p::AgentStatusSnapshot>, LocalApiError> LocalDaemon::refresh_agent_status_authorized(
    std::optional<p::SourceKind> source, std::string captured_at, std::string expires_at,
    const TelemetryConfiguration& telemetry) const {
    // The agents' tools run and the detected-use caches are read before the
    // lock: neither a slow tool nor a large cache ever holds it.
    std::vector<p::AgentStatusSnapshot> snapshots;
    std::vector<std::vector<p::DetectedUse>> cached_uses;
    for (auto s : p::kAllSources)
        if (!source || *source == s) {
            auto snapshot = collect_agent_status(s, captured_at, expires_at);
            // The daemon is ending: no source's health is changed by it.
            if (!snapshot) return std::unexpected(LocalApiError::service_ending());
            snapshots.push_back(std::move(*snapshot));
            cached_uses.push_back(read_detected_uses_for_health(s));
        }

    auto guard = state_->lock();
    if (!guard) return std::unexpected(LocalApiError::state_poisoned());
    DaemonState& state = **guard;
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        const p::AgentStatusSnapshot& snapshot = snapshots[i];
        state.stamp_first_seen(snapshot.source, snapshot.captured_at);
        const SourceHealthContext context{state.account.user ? std::optional(state.account.user->id) : std::nullopt,
                                          state.source_first_seen, state.reconciliation_enabled, telemetry};
        p::SourceHealth fresh = source_health_from_agent_status(context, snapshot, std::move(cached_uses[i]));
        auto previous = std::find_if(state.sources.begin(), state.sources.end(),
                                     [&](const p::SourceHealth& h) { return h.source == snapshot.source; });
        if (previous == state.sources.end()) {
            state.sources.push_back(std::move(fresh));
            continue;
        }
        carry_over(fresh, *previous);
        preserve_blocking_verification_state(fresh, *previous);
        *previous = std::move(fresh);
    }
    return snapshots;
}

}  // namespace krelo::service
