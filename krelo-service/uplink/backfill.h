// The once-per-parser-version rescan of a source's whole history, and the
// state file snapshot_backfill_state.json that records, per source, the
// parser version whose rescan has run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "krelo-service/scan/snapshot_records.h"
#include "protocol/codec.h"
#include "protocol/result.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

inline constexpr const char* kBackfillStateFileName = "snapshot_backfill_state.json";

struct BackfillReport {
    std::uint64_t claude_code_session_count = 0;
    std::uint64_t codex_session_count = 0;
    std::uint64_t pi_session_count = 0;
    std::uint64_t claude_code_snapshot_count = 0;
    std::uint64_t codex_snapshot_count = 0;
    std::uint64_t pi_snapshot_count = 0;
    std::string completed_at;
    friend bool operator==(const BackfillReport&, const BackfillReport&) = default;
};

struct BackfillState {
    // Wire name to parser version; keys that name no source are kept as read.
    std::map<std::string, std::string> completed_parser_versions;
    std::optional<std::string> last_completed_at;
    std::optional<BackfillReport> last_report;
    friend bool operator==(const BackfillState&, const BackfillState&) = default;
};

// Whether the state lacks the source's current parser version (compared byte
// for byte; an older version also makes it due).
bool backfill_due(const BackfillState& state, protocol::SourceKind source);

// The state file of `dir`; the empty state when it is missing, unreadable or
// not a valid state. Never fails, never logs.
BackfillState load_backfill_state(const std::filesystem::path& dir);

// Replaces the state file whole (a uniquely named temporary file beside it,
// synchronised, renamed). Errors: "create backfill state dir {dir}",
// "create backfill temp {file}", "write backfill temp {file}", "rename
// backfill state into place {file}", each over the system's error. The old
// file stays as it was on any failure.
protocol::Status save_backfill_state(const std::filesystem::path& dir, const BackfillState& state);

struct BackfillRun {
    std::vector<SnapshotItem> items;  // in the order of the sources, each in the scanner's order
    BackfillReport report;
};

// Scans each source's default roots under `home` with an empty index and the
// widest window; the first scan error ends the run, unchanged. Neither the
// state file nor any scan index file is read or written.
protocol::Result<BackfillRun> run_backfill(const std::string& home, const std::vector<protocol::SourceKind>& sources,
                                           const std::string& now, bool include_artifacts);

}  // namespace krelo::service

KRELO_RECORD(krelo::service::BackfillReport);
KRELO_RECORD(krelo::service::BackfillState);
