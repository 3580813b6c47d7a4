/*
 * Supplies the smaller steps of a sync pass: who is reporting, for which sources, at what time,
 * and how the outcome is put on the wire. Credentials are loaded first, because their binding is
 * the preferred place for the machine id and the machine store only the fallback. At the end of a
 * source's work a collector report is stamped with the current time, turned into a request and
 * sent. Nothing here keeps state between calls.
 */
#include "krelo-service/uplink/sync_support.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <utility>

#include "krelo-core/atomic_file.h"
#include "krelo-core/clock.h"
#include "krelo-core/process_runner.h"
#include "krelo-core/support_paths.h"
#include "krelo-core/tool_paths.h"
#include "krelo-service/backend/backend_http.h"
#include "protocol/text.h"

namespace krelo::service {

SnapshotSource snapshot_source(protocol::SourceKind source) {
    switch (source) {
        case protocol::SourceKind::Codex: return SnapshotSource::Codex;
        case protocol::SourceKind::ClaudeCode: return SnapshotSource::ClaudeCode;
        case protocol::SourceKind::Pi: return SnapshotSource::Pi;
    }
    // Reached only by a value outside the enumerators, which then counts as Codex.
    return SnapshotSource::Codex;
}

std::string_view source_parser_version(protocol::SourceKind source) { return parser_version(snapshot_source(source)); }

std::vector<protocol::SourceKind> registered_sources(const core::LocalDeviceBinding& binding) {
    std::vector<protocol::SourceKind> out;
    // Walking kAllSources rather than the binding gives the result a fixed order, whatever order
    // the binding lists them in.
    for (auto source : protocol::kAllSources)
        if (binding_lists_source(binding, source)) out.push_back(source);
    return out;
}

// The store is read only when the binding has no id or an empty one. A store that fails to load is
// an error, while a missing or empty id is a success without a value, which
// credentials_and_machine turns into its own error.
protocol::Result<std::optional<std::string>> snapshot_machine_id(const RelayDeviceCredentials& credentials) {
    const auto& bound = credentials.binding.machine_id;
    if (bound && !bound->empty()) return *bound;
    KRELO_TRY(auto machine, core::FileMachineStore().load());
    if (!machine || machine->machine_id.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(machine->machine_id));
}

std::string current_rfc3339() {
    static constexpr const char* kEpoch = "1970-01-01T00:00:00Z";
    core::ProcessOptions options;
    options.max_output_bytes = 4096;
    // Not the tool's own contract, but a pass must never hang on it.
    options.timeout = std::chrono::seconds(10);
    auto ran = core::run_process({core::tool_path(core::Tool::Date), "-u", "+%Y-%m-%dT%H:%M:%SZ"}, options);
    // Refused because the daemon is ending: the tool is not broken, and the
    // epoch would go out as the time of what the pass still reports.
    if (!ran && ran.error().is(core::ProcessError::Ending)) return core::now_rfc3339();
    if (!ran || !protocol::text::is_valid_utf8(ran->stdout_bytes)) return kEpoch;
    // The output of date ends in a newline, which must not get into the timestamp; output of
    // nothing but whitespace falls back to the epoch.
    std::string_view text = protocol::text::trim(ran->stdout_bytes);
    if (text.empty()) return kEpoch;
    return std::string(text);
}

// The result of the write is dropped on purpose: the icon file is a side product of an upload that
// has already been answered.
void persist_machine_icon(const AgentStatusSnapshotUploadResponse& answer) {
    MachineIconFile icon{answer.machine_icon_url, answer.machine_icon_version, answer.machine_id};
    // Replaced whole, so a reader never sees half a file; a missing support
    // directory is not created.
    (void)core::write_file_atomic(core::default_support_dir() / "machine_icon.json", protocol::to_compact_json(icon),
                                  core::AtomicWriteOptions{.ignore_fsync_failure = true});
}

// Maps the three outcomes to fields that must agree. With `now` at 12:00:00Z, Success sets both
// the finish and the success time to it, with 0 failures; Failed sets only the finish time, plus
// the error code and message and 1 failure; Disabled sets the finish time, the reason and enabled
// = false, with 0 failures.
SnapshotStatusRequest snapshot_status_request(const CollectorStatusReport& report, std::string now) {
    using Kind = CollectorStatusOutcome::Kind;
    const auto& outcome = report.outcome;
    SnapshotStatusRequest r;
    r.schema_version = kSnapshotStatusSchemaVersion;
    r.source = std::string(protocol::wire_name(report.source));
    r.machine_id = report.machine_id;
    r.enabled = outcome.kind != Kind::Disabled;
    if (outcome.kind == Kind::Disabled) r.disabled_reason = outcome.disabled_reason;
    r.last_scan_started_at = report.started_at;
    r.last_scan_finished_at = now;
    if (outcome.kind == Kind::Success) r.last_success_at = now;
    if (outcome.kind == Kind::Failed) {
        r.last_error_code = outcome.error_code;
        r.last_error_message = outcome.error_message;
    }
    r.last_uploaded_count = report.uploaded_count;
    r.last_scanned_session_count = report.scanned_session_count;
    r.last_scanned_file_count = report.scanned_file_count;
    r.last_backfill_window_days = report.backfill_window_days;
    r.last_backfill_file_limit = report.backfill_file_limit;
    r.last_discovered_file_count = report.discovered_file_count;
    r.last_skipped_file_count_due_to_limit = report.skipped_file_count_due_to_limit;
    r.last_scan_cap_hit = report.scan_cap_hit;
    // Describes this report alone: 1 or 0, with no count carried over from earlier passes.
    r.consecutive_failures = outcome.kind == Kind::Failed ? 1 : 0;
    r.next_retry_at = std::nullopt;
    r.collector_version = std::string(kCollectorVersion);
    r.parser_version = std::string(source_parser_version(report.source));
    return r;
}

// The clock is read here, so the finish time is the moment of reporting and the report must be
// sent after the scan and uploads it describes.
protocol::Status report_status(SnapshotApiClient& client, std::string_view token,
                               const CollectorStatusReport& report) {
    KRELO_TRY_VOID(client.report_status(token, snapshot_status_request(report, current_rfc3339())));
    return {};
}

protocol::Result<std::pair<RelayDeviceCredentials, std::string>> credentials_and_machine() {
    KRELO_TRY(auto credentials, load_snapshot_device_credentials());
    KRELO_TRY(auto machine, snapshot_machine_id(credentials));
    if (!machine) return protocol::fail("machine identity is missing");
    return std::pair{std::move(credentials), std::move(*machine)};
}

// The newline is joined on first so the line goes out in one fwrite, which locks the stream; lines
// from the periodic and the one-shot thread then do not mix.
void print_stderr_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace krelo::service
