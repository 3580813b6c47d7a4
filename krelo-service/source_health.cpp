/*
 * Loads per-source health from the state files in a directory and refreshes it with what the
 * daemon knows now. The stored record supplies the base; account, telemetry, reconciliation and
 * descriptor fields are overwritten from current data. The wire name of a source is the common key
 * for file names, device sources and the state maps.
 */
#include "krelo-service/source_health.h"

#include <algorithm>

#include "krelo-core/account_store.h"
#include "krelo-service/daemon_state.h"
#include "krelo-service/source_descriptors.h"

namespace krelo::service {
namespace {

// An unreadable file and a missing state both give none, so one bad file does not stop the other
// sources from loading.
std::optional<core::LocalSourceState> load_state(const std::filesystem::path& dir, protocol::SourceKind source) {
    core::FileSourceStateStore store(dir / core::source_state_file_name(protocol::wire_name(source)));
    auto loaded = store.load();
    if (!loaded || !*loaded) return std::nullopt;
    return std::move(**loaded);
}

}  // namespace

// Has three answers: none for Pi, false when no device can be loaded, otherwise whether the device
// lists the source.
std::optional<bool> telemetry_configured_for_source(protocol::SourceKind source) {
    if (source == protocol::SourceKind::Pi) return std::nullopt;
    auto device = core::FileDeviceStore().load();
    if (!device || !*device) return false;
    const auto& sources = (**device).sources;
    return std::find(sources.begin(), sources.end(), std::string(protocol::wire_name(source))) != sources.end();
}

std::map<std::string, std::string> load_source_first_seen(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    for (auto source : protocol::kAllSources) {
        auto state = load_state(dir, source);
        if (state && state->first_seen_at) out.emplace(std::string(protocol::wire_name(source)), *state->first_seen_at);
    }
    return out;
}

std::vector<protocol::SourceHealth> load_source_health(const DaemonState& state, const std::filesystem::path& dir) {
    std::vector<protocol::SourceHealth> out;
    for (auto source : protocol::kAllSources) {
        auto stored = load_state(dir, source);
        // A record naming a different source than its file is skipped, as are sources without
        // stored health, so the result may be shorter than kAllSources.
        if (!stored || !stored->last_health || stored->last_health->source != source) continue;
        protocol::SourceHealth h = std::move(*stored->last_health);
        std::string wire(protocol::wire_name(source));
        h.descriptor = source_descriptor(source);
        h.account_binding.expected_account_id =
            state.account.user ? std::optional(state.account.user->id) : std::nullopt;
        // The first-seen time only fills a gap; a stored connection time is kept.
        if (!h.connected_at)
            if (auto it = state.source_first_seen.find(wire); it != state.source_first_seen.end())
                h.connected_at = it->second;
        h.telemetry_configured = telemetry_configured_for_source(source);
        auto rec = state.reconciliation_enabled.find(wire);
        // No entry stays unknown instead of turning into false.
        h.reconciliation_enabled = rec != state.reconciliation_enabled.end() ? std::optional(rec->second) : std::nullopt;
        out.push_back(std::move(h));
    }
    return out;
}

}  // namespace krelo::service
