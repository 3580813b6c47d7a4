// The per-source health records the daemon reloads at start-up, and the
// telemetry fact each record carries.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/agent_status_snapshot.h"
#include "protocol/detected_use.h"
#include "protocol/shared_enums.h"
#include "protocol/source_health.h"

namespace krelo::service {

// Absent for pi; else whether this machine's relay device binding lists the source.
std::optional<bool> telemetry_configured_for_source(protocol::SourceKind source);

// Missing or unreadable files contribute nothing.
std::map<std::string, std::string> load_source_first_seen(const std::filesystem::path& dir);
// What the stored records are completed with: the signed-in account and the
// daemon's first-seen and reconciliation maps (wire name to value).
struct SourceHealthContext {
    std::optional<std::string> expected_account_id;
    const std::map<std::string, std::string>& source_first_seen;
    const std::map<std::string, bool>& reconciliation_enabled;
};
std::vector<protocol::SourceHealth> load_source_health(const SourceHealthContext& context,
                                                       const std::filesystem::path& dir);

// The source's cached detected uses (support directory, "detected_uses/<wire
// name>.json") without those last seen more than 90 days ago, annotated with
// the quota of the snapshot's plan. A missing or unreadable cache gives none.
std::vector<protocol::DetectedUse> detected_uses_for_health(
    protocol::SourceKind source, const std::optional<protocol::AgentStatusSnapshot>& snapshot);

}  // namespace krelo::service
