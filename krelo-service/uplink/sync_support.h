// Small pieces the sync pass, its threads and the health and agent-status
// uploads share: the uplink's base URL and machine id, the time text, the
// machine icon file, the collector status upload and the fixed phrase that
// every uplink log line carries instead of an error's own text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krelo-service/backend/backend_http.h"
#include "krelo-service/backend/safe_error.h"
#include "krelo-core/account_store.h"
#include "krelo-service/health/relay_device_credentials.h"
#include "krelo-service/scan/snapshot_records.h"
#include "krelo-service/uplink/snapshot_api.h"
#include "protocol/result.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

inline constexpr std::uint16_t kSnapshotStatusSchemaVersion = 5;
inline constexpr std::string_view kCollectorVersion = "0.1.0";

// The scanner's name for the same agent.
SnapshotSource snapshot_source(protocol::SourceKind source);
// "codex_jsonl:v16", "claude_code_jsonl:v8", "pi_jsonl:v7".
std::string_view source_parser_version(protocol::SourceKind source);

// codex, claude_code and pi, in this order, each when its wire name stands
// byte for byte in the binding's `sources`.
std::vector<protocol::SourceKind> registered_sources(const core::LocalDeviceBinding& binding);

// The binding's machine_id when it is not empty (untrimmed), else
// machine.json's (none for a missing file or an empty id); the store's error
// when machine.json cannot be read.
protocol::Result<std::optional<std::string>> snapshot_machine_id(const RelayDeviceCredentials& credentials);

// The relay device credentials and the uplink machine id, or the error that
// ends the call ("machine identity is missing" without an id).
protocol::Result<std::pair<RelayDeviceCredentials, std::string>> credentials_and_machine();

// One line on standard error, flushed.
void print_stderr_line(std::string_view line);

// The output of `date -u +%Y-%m-%dT%H:%M:%SZ` (the date tool of the tool
// table), trimmed; "1970-01-01T00:00:00Z" when it does not start, prints
// nothing or prints what is not UTF-8.
std::string current_rfc3339();

// machine_icon.json in the support directory, written whole; the directory
// is not created, and every failure is dropped silently.
void persist_machine_icon(const AgentStatusSnapshotUploadResponse& answer);

struct CollectorStatusOutcome {
    enum class Kind { Success, Disabled, Failed };
    Kind kind = Kind::Success;
    std::string disabled_reason;  // Disabled
    std::string error_code;       // Failed
    std::string error_message;    // Failed

    static CollectorStatusOutcome success() { return {}; }
    static CollectorStatusOutcome disabled(std::string reason) { return {Kind::Disabled, std::move(reason), {}, {}}; }
    static CollectorStatusOutcome failed(std::string code, std::string message) {
        return {Kind::Failed, {}, std::move(code), std::move(message)};
    }
};

// What the pass knows of one source's turn when it reports it.
struct CollectorStatusReport {
    protocol::SourceKind source = protocol::SourceKind::Codex;
    CollectorStatusOutcome outcome;
    std::string machine_id;
    std::string started_at;
    std::uint64_t backfill_window_days = 0;
    std::uint64_t backfill_file_limit = 0;
    std::uint64_t discovered_file_count = 0;
    std::uint64_t skipped_file_count_due_to_limit = 0;
    std::uint64_t scanned_file_count = 0;
    std::uint64_t scanned_session_count = 0;
    std::uint64_t uploaded_count = 0;
    bool scan_cap_hit = false;
};

// The upload body of a report at the time `now`.
SnapshotStatusRequest snapshot_status_request(const CollectorStatusReport& report, std::string now);

// Sends the report stamped with current_rfc3339(); the client's error unchanged.
protocol::Status report_status(SnapshotApiClient& client, std::string_view token, const CollectorStatusReport& report);


}  // namespace krelo::service
