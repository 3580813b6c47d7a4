// One scan of one source's session logs into usage snapshot items: walk the
// roots, keep the newest candidates in the look-back window, skip what the
// scan index shows unchanged, parse the rest, and update the index in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "krelo-service/scan/codex_side_data.h"
#include "krelo-service/scan/jsonl_lines.h"
#include "krelo-service/scan/scan_index.h"
#include "krelo-service/scan/snapshot_accumulator.h"
#include "protocol/result.h"

namespace krelo::service {

inline constexpr std::uint64_t kMaxBackfillDays = 730;
inline constexpr std::uint64_t kCandidateCap = 10'000;
inline constexpr std::uint64_t kMaxFileBytes = kMaxJsonlFileBytes;
inline constexpr std::size_t kMaxLineBytes = kMaxJsonlLineBytes;

struct CandidateFile {
    std::string path;
    std::string source_file_fingerprint;
    std::uint64_t size_bytes = 0;
    std::uint64_t modified_unix_seconds = 0;
    std::size_t walk_order = 0;
};

struct SourceScanResult {
    std::vector<SnapshotItem> items;
    std::uint64_t backfill_window_days = 0;
    std::uint64_t backfill_file_limit = kCandidateCap;
    std::uint64_t discovered_file_count = 0;
    std::uint64_t skipped_file_count_due_to_limit = 0;
    std::uint64_t scanned_file_count = 0;
    std::uint64_t scanned_session_count = 0;
    bool cap_hit = false;
    SnapshotSource source = SnapshotSource::Codex;
};

class LineNode;
using LineParser = void (*)(const LineNode&, SnapshotAccumulator&);

// Roots need not exist. The Pi root follows the Pi agent directory.
std::vector<std::string> default_roots(SnapshotSource source, const std::string& home);
// The Pi agent directory: PI_CODING_AGENT_DIR trimmed ("~/" expanded, blank
// ignored), else home/.pi/agent.
std::string pi_agent_dir(const std::string& home);

protocol::Result<SourceScanResult> scan_source_roots_with_artifacts(SnapshotSource source,
                                                                    const std::vector<std::string>& roots,
                                                                    ScanIndex& index, const std::string& collected_at,
                                                                    std::uint64_t backfill_days, bool collect_artifacts);

protocol::Status collect_recent_jsonl_files(SnapshotSource source, const std::string& dir,
                                            std::vector<CandidateFile>& out, const std::string& context,
                                            std::uint64_t days);

// None when the path no longer names a regular file (swapped since the walk).
protocol::Result<std::optional<std::vector<SnapshotItem>>> parse_jsonl_file(
    const std::string& path, const std::string& collected_at, const std::string& source_file_fingerprint,
    SnapshotSource source, LineParser parser, const CodexTitleMetadata* side_data, bool collect_artifacts);

LineParser line_parser_for(SnapshotSource source);

}  // namespace krelo::service
