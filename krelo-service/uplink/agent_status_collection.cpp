/*
 * Binds the collection functions the sync pass calls to the daemon's own, in the struct's member
 * order.
 */
#include "krelo-service/uplink/agent_status_collection.h"

#include "krelo-service/collect/agent_status.h"
#include "krelo-service/collect/detected_uses.h"

namespace krelo::service {

AgentStatusCollection production_agent_status_collection() {
    return AgentStatusCollection{collect_agent_status, aggregate_detected_uses, merge_detected_uses};
}

}  // namespace krelo::service
