// The bodies of the uplink endpoints: what the daemon sends (the collector
// status, the agent status upload) and what the backend answers. Answers are
// read strictly: a missing required key, a known key twice, a value of the
// wrong type, a negative or fractional count or a body that is not JSON fails;
// unknown keys are ignored; an absent or null optional text is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/agent_status_snapshot.h"
#include "protocol/codec.h"

namespace krelo::service {

// POST /api/v1/telemetry/devices/{device}/relay-token
struct RelayTokenResponse {
    std::string token;  // a secret: sent as a bearer token only, never logged
    friend bool operator==(const RelayTokenResponse&, const RelayTokenResponse&) = default;
};

// POST /api/v1/agent-session-snapshots/batches
struct SnapshotBatchResponse {
    std::uint64_t accepted = 0;
    std::uint64_t sessions_reconciled = 0;
    std::vector<std::string> session_ids;
    bool disabled = false;
    std::optional<std::string> disabled_reason;
    friend bool operator==(const SnapshotBatchResponse&, const SnapshotBatchResponse&) = default;
};

// The collector status of one source's turn: all 22 keys, in this order,
// absent texts as null.
struct SnapshotStatusRequest {
    std::uint16_t schema_version = 5;
    std::string source;
    std::string machine_id;
    bool enabled = true;
    std::optional<std::string> disabled_reason;
    std::optional<std::string> last_scan_started_at;
    std::optional<std::string> last_scan_finished_at;
    std::optional<std::string> last_success_at;
    std::optional<std::string> last_error_code;
    std::optional<std::string> last_error_message;
    std::uint64_t last_uploaded_count = 0;
    std::uint64_t last_scanned_session_count = 0;
    std::uint64_t last_scanned_file_count = 0;
    std::uint64_t last_backfill_window_days = 0;
    std::uint64_t last_backfill_file_limit = 0;
    std::uint64_t last_discovered_file_count = 0;
    std::uint64_t last_skipped_file_count_due_to_limit = 0;
    bool last_scan_cap_hit = false;
    std::uint64_t consecutive_failures = 0;
    std::optional<std::string> next_retry_at;
    std::optional<std::string> collector_version;
    std::optional<std::string> parser_version;
    friend bool operator==(const SnapshotStatusRequest&, const SnapshotStatusRequest&) = default;
};

// POST /api/v1/agent-session-snapshots/status
struct SnapshotStatusResponse {
    std::string source;
    std::string machine_id;
    bool accepted = false;
    bool disabled = false;
    std::optional<std::string> disabled_reason;
    friend bool operator==(const SnapshotStatusResponse&, const SnapshotStatusResponse&) = default;
};

// GET /api/v1/agent-session-snapshots/activity-hints
struct ActivityHintResponse {
    std::string source;
    std::string server_time;
    std::optional<std::string> last_data_at;
    std::uint64_t record_count_15m = 0;
    std::uint64_t record_count_24h = 0;
    bool local_usage_reconciliation_enabled = false;
    std::uint64_t backfill_window_days = 0;
    bool session_titles_enabled = true;     // when absent
    bool workspace_labels_enabled = true;   // when absent
    bool session_artifacts_enabled = false; // when absent
    std::string recommended_scan_after;
    friend bool operator==(const ActivityHintResponse&, const ActivityHintResponse&) = default;
};

// POST /api/v1/agent-status/snapshots; the snapshots already backend-safe.
struct AgentStatusSnapshotUploadRequest {
    std::string machine_id;
    std::vector<protocol::AgentStatusSnapshot> snapshots;
    friend bool operator==(const AgentStatusSnapshotUploadRequest&, const AgentStatusSnapshotUploadRequest&) = default;
};

struct AgentStatusSnapshotUploadResponse {
    std::uint64_t accepted = 0;
    std::string machine_id;
    std::vector<std::string> sources;
    std::optional<std::string> machine_icon_url;
    std::optional<std::int64_t> machine_icon_version;
    friend bool operator==(const AgentStatusSnapshotUploadResponse&, const AgentStatusSnapshotUploadResponse&) = default;
};

// machine_icon.json: one compact object, keys sorted, all three always written.
struct MachineIconFile {
    std::optional<std::string> icon_url;
    std::optional<std::int64_t> icon_version;
    std::string machine_id;
    friend bool operator==(const MachineIconFile&, const MachineIconFile&) = default;
};

}  // namespace krelo::service

KRELO_RECORD(krelo::service::RelayTokenResponse);
KRELO_RECORD(krelo::service::SnapshotBatchResponse);
KRELO_RECORD(krelo::service::SnapshotStatusRequest);
KRELO_RECORD(krelo::service::SnapshotStatusResponse);
KRELO_RECORD(krelo::service::ActivityHintResponse);
KRELO_RECORD(krelo::service::AgentStatusSnapshotUploadRequest);
KRELO_RECORD(krelo::service::AgentStatusSnapshotUploadResponse);
KRELO_RECORD(krelo::service::MachineIconFile);
