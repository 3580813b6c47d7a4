// The uploads outside a source's turn: the machine's runtime heartbeat and
// canonical local health projection (with one renewal of the setup-run
// credentials when the backend refuses the authorization, and the outcome
// recorded in the daemon state), and agent status snapshots handed in by a
// caller. No lock is held across a request; two uploads may run at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "krelo-core/account_store.h"
#include "krelo-service/state/daemon_state.h"
#include "krelo-service/uplink/snapshot_api.h"
#include "protocol/agent_status_snapshot.h"
#include "protocol/result.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

// By the error's kind, context or not: a projection rejection is
// ContractRejected, a relay-token or health authorization rejection
// AuthRejected, anything else BackendUnreachable.
LocalHealthUploadFailure classify_local_health_upload_failure(const protocol::Error& error);

// One attempt, recording nothing: the relay token of `source`, the daemon's
// status refreshed once more, the machine check, then the heartbeat and the
// projection, in that order.
protocol::Status upload_local_health_projection_with(SnapshotApiClient& client,
                                                     const core::LocalDeviceBinding& binding,
                                                     std::string_view device_secret, protocol::SourceKind source,
                                                     std::string_view machine_id, const LocalDaemon& daemon);

// The attempt, on an authorization rejection the renewal of the stored
// setup-run credentials and one more attempt; exactly one success or
// failure recorded in the daemon state.
protocol::Status upload_local_health_projection_reporting(SnapshotApiClient& client,
                                                          const core::LocalDeviceBinding& binding,
                                                          std::string_view device_secret, protocol::SourceKind source,
                                                          std::string_view machine_id, const LocalDaemon& daemon);

// The reporting upload with everything found afresh: the credentials, the
// machine id ("machine identity is missing"), the first registered source
// ("registered device has no enabled sources") and the uplink base URL.
protocol::Status upload_local_health_projection_now(const LocalDaemon& daemon);

// Per registered source with snapshots: its backend-safe snapshots in one
// upload, the machine icon kept. The total accepted, or "agent status upload
// failed for {n} source(s)" when any source's token or upload failed.
protocol::Result<std::uint64_t> upload_agent_status_snapshots(const std::vector<protocol::AgentStatusSnapshot>& snapshots);

}  // namespace krelo::service
