// What the sync pass asks of agent status collection: one agent's status
// snapshot, and the detected uses aggregated from usage items and merged into
// the cache. A struct of functions, so tests hand the pass fakes; the daemon
// uses production_agent_status_collection().
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "krelo-service/scan/snapshot_records.h"
#include "protocol/agent_status_snapshot.h"
#include "protocol/detected_use.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

struct AgentStatusCollection {
    // An agent that cannot be observed gives a snapshot saying so; none when
    // the daemon is ending (nothing is sent then). May run the agent's tools
    // (each bounded), so no lock is held.
    std::function<std::optional<protocol::AgentStatusSnapshot>(protocol::SourceKind source, std::string captured_at,
                                                               std::string expires_at)>
        collect_agent_status;
    // Fresh detected uses grouped from the items' model usage.
    std::function<std::vector<protocol::DetectedUse>(const std::vector<SnapshotItem>& items)> aggregate_detected_uses;
    // The cached list with the fresh one merged in, stale entries dropped.
    std::function<std::vector<protocol::DetectedUse>(
        std::vector<protocol::DetectedUse> cached, std::vector<protocol::DetectedUse> fresh,
        std::chrono::system_clock::time_point now, std::chrono::seconds retention)>
        merge_detected_uses;
};

// The daemon's binding.
AgentStatusCollection production_agent_status_collection();

}  // namespace krelo::service
