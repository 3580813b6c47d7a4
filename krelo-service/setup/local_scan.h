// What the daemon finds on this machine during a setup run: per agent,
// whether it is present, whether its telemetry already reaches the loopback
// relay, and its current status; published to the setup run's scan-result
// endpoint. The scan itself never fails: whatever cannot be read or reached
// only turns its booleans false.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krelo-service/backend/setup_run_api_records.h"
#include "krelo-service/backend/setup_run_credentials.h"
#include "krelo-service/state/local_api_error.h"
#include "protocol/agent_status_snapshot.h"
#include "protocol/codec.h"
#include "protocol/daemon_status.h"
#include "protocol/json/value.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

// What the scan asks of the agents' configuration readers and of status
// collection. An empty member means that part is not in this build: no relay
// port is found (telemetry_installed false) and no status is sent.
struct LocalScanProbes {
    // The relay port Codex's config.toml text configures, or none.
    std::function<std::optional<std::uint16_t>(std::string_view)> codex_config_relay_port;
    // The relay port Claude Code's settings.json text configures, or none.
    std::function<std::optional<std::uint16_t>(std::string_view)> claude_code_settings_relay_port;
    // The agent's status between the two times (copied in, not parsed); none
    // when the daemon is ending.
    std::function<std::optional<protocol::AgentStatusSnapshot>(protocol::SourceKind, std::string captured_at,
                                                               std::string expires_at)>
        collect_agent_status;
};

struct SetupScanSource {
    std::string source;
    bool detected = false;
    bool installed = false;
    bool telemetry_installed = false;
    std::string local_health;  // "healthy", "needs_repair" or "not_found"
    std::vector<std::string> missing_fields;
    protocol::json::Value attribution_guess = protocol::json::Value::object();
    std::optional<protocol::AgentStatusSnapshot> agent_status;  // backend-safe; left out when absent
};

// The publication's body; the four objects are built with sorted keys.
struct SetupScanPayload {
    protocol::json::Value machine;
    protocol::json::Value companion;
    protocol::json::Value relay_runtime;
    protocol::json::Value service;
    std::vector<SetupScanSource> sources;
    std::vector<std::string> missing_fields;
};

// Each relay probe waits at most this long for the connection.
inline constexpr std::chrono::milliseconds kRelayProbeTimeout{100};
// The publication may take this long in all.
inline constexpr std::chrono::milliseconds kScanPublishTimeout = std::chrono::seconds(120);

// True when the relay device credentials load and list the source's wire
// name exactly; any failure to load them is false.
bool snapshot_device_credentials_include_source(protocol::SourceKind source);

SetupScanSource scan_source(protocol::SourceKind source, const LocalScanProbes& probes);

// An empty list scans codex, claude_code and pi; otherwise each entry in its
// order (a source named twice is scanned twice).
SetupScanPayload build_local_scan(const protocol::MachineIdentity& machine,
                                  const std::vector<protocol::SourceKind>& sources, const LocalScanProbes& probes);

// POSTs the scan (120 s in all) with one token refresh and retry; refreshed
// credentials replace the caller's.
std::expected<SetupRunDetailApiResponse, LocalApiError> publish_scan_result(const std::string& base_url,
                                                                            SetupRunCredentials& credentials,
                                                                            const SetupScanPayload& payload);

// The setup run is gone for good: the scan-result endpoint answered 404 or
// 410, or 401/403 naming a cancelled, expired, missing or unknown run or an
// expired companion token.
bool is_terminal_setup_run_scan_error(const LocalApiError& error);

}  // namespace krelo::service

KRELO_RECORD(krelo::service::SetupScanSource);
KRELO_RECORD(krelo::service::SetupScanPayload);
