// The per-source health records the daemon reloads at start-up, and the
// telemetry fact each record carries.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/agent_status_snapshot.h"
#include "protocol/detected_use.h"
#include "protocol/shared_enums.h"
#include "protocol/source_health.h"

namespace krelo::service {

// Whether telemetry is set up on this machine for codex and claude_code (the
// question does not apply to pi). The key store and the relay device
// credentials do not depend on the daemon state, so the caller learns this
// before it takes the state lock and hands it to the operations that build
// source health.
struct TelemetryConfiguration {
    bool codex = false;
    bool claude_code = false;
    // Absent for pi.
    std::optional<bool> for_source(protocol::SourceKind source) const;
};

// Missing or unreadable files contribute nothing.
std::map<std::string, std::string> load_source_first_seen(const std::filesystem::path& dir);
// What the stored records are completed with: the signed-in account and the
// daemon's first-seen and reconciliation maps (wire name to value).
struct SourceHealthContext {
    std::optional<std::string> expected_account_id;
    const std::map<std::string, std::string>& source_first_seen;
    const std::map<std::string, bool>& reconciliation_enabled;
    const TelemetryConfiguration& telemetry;
};
std::vector<protocol::SourceHealth> load_source_health(const SourceHealthContext& context,
                                                       const std::filesystem::path& dir);

// What the context says of h's source: its descriptor, the expected account,
// the first-seen time (only when h has no connected_at), whether telemetry is
// configured and the reconciliation switch (none when unset).
void apply_source_health_context(protocol::SourceHealth& h, const SourceHealthContext& context);

// The source's cached detected uses (support directory, "detected_uses/<wire
// name>.json") without those last seen more than 90 days ago. The cache may
// hold up to 16 MiB: callers read it before they take the state lock. A
// missing or unreadable cache gives none.
std::vector<protocol::DetectedUse> read_detected_uses_for_health(protocol::SourceKind source);
// For tests: called as each of those reads begins.
void set_detected_uses_read_observer(std::function<void(protocol::SourceKind)> observer);

// `cached` annotated with the quota of the snapshot's plan.
std::vector<protocol::DetectedUse> detected_uses_for_health(
    std::vector<protocol::DetectedUse> cached, const std::optional<protocol::AgentStatusSnapshot>& snapshot);

}  // namespace krelo::service
