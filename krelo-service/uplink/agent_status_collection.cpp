#include "krelo-service/uplink/agent_status_collection.h"

#include <utility>

namespace krelo::service {

protocol::AgentStatusSnapshot agent_status_collection_unavailable(protocol::SourceKind source,
                                                                  std::string captured_at, std::string expires_at) {
    protocol::AgentStatusSnapshot snapshot;
    snapshot.source = source;
    snapshot.status = protocol::AgentStatusState::Unknown;
    snapshot.collection_method = protocol::AgentStatusCollectionMethod::Unsupported;
    snapshot.captured_at = std::move(captured_at);
    snapshot.expires_at = std::move(expires_at);
    snapshot.diagnostics.push_back(protocol::AgentStatusDiagnostic::source(
        "agent_status_collection_unavailable", protocol::AgentDiagnosticSeverity::Info,
        "agent status collection is not available in this build"));
    return snapshot;
}

std::vector<protocol::DetectedUse> detected_use_aggregation_unavailable(const std::vector<SnapshotItem>&) {
    return {};
}

std::vector<protocol::DetectedUse> detected_use_merge_unavailable(std::vector<protocol::DetectedUse> cached,
                                                                  std::vector<protocol::DetectedUse> fresh,
                                                                  std::chrono::system_clock::time_point,
                                                                  std::chrono::seconds) {
    cached.insert(cached.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    return cached;
}

AgentStatusCollection production_agent_status_collection() {
    // Agent status collection is not part of this build yet: these three are
    // the only place that changes when it is.
    return AgentStatusCollection{agent_status_collection_unavailable, detected_use_aggregation_unavailable,
                                 detected_use_merge_unavailable};
}

}  // namespace krelo::service
