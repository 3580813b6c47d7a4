/*
 * Decides whether a source's history needs a full rescan, runs that rescan, and loads and saves
 * the record of the rescans done. A source is due until the state passed to backfill_due holds its
 * current parser version. run_backfill only returns items and counts and marks nothing as done, so
 * its caller has to enter the versions in a BackfillState and save it. A state that cannot be
 * loaded counts as empty, which makes every source due again instead of raising an error.
 */
#include "krelo-service/uplink/backfill.h"

#include <limits>
#include <system_error>

#include "krelo-core/atomic_file.h"
#include "krelo-core/file_read.h"
#include "krelo-core/support_paths.h"
#include "krelo-service/scan/snapshots.h"
#include "krelo-service/uplink/sync_support.h"
#include "protocol/record_codec.h"
#include "protocol/text.h"

// The strings are the JSON keys of the saved report, so renaming one makes reports already on disk
// unreadable under the Required rule.
template <>
struct krelo::protocol::Record<krelo::service::BackfillReport> {
    using R = krelo::service::BackfillReport;
    static constexpr std::string_view name = "BackfillReport";
    static constexpr auto fields = std::tuple{
        field("claude_code_session_count", &R::claude_code_session_count, Write::Always, Read::Required),
        field("codex_session_count", &R::codex_session_count, Write::Always, Read::Required),
        field("pi_session_count", &R::pi_session_count, Write::Always, Read::Required),
        field("claude_code_snapshot_count", &R::claude_code_snapshot_count, Write::Always, Read::Required),
        field("codex_snapshot_count", &R::codex_snapshot_count, Write::Always, Read::Required),
        field("pi_snapshot_count", &R::pi_snapshot_count, Write::Always, Read::Required),
        field("completed_at", &R::completed_at, Write::Always, Read::Required)};
};

// The fields are optional to read, so a state file that lacks one of them still loads, with that
// member left at its default.
template <>
struct krelo::protocol::Record<krelo::service::BackfillState> {
    using R = krelo::service::BackfillState;
    static constexpr std::string_view name = "BackfillState";
    static constexpr auto fields = std::tuple{
        field("completed_parser_versions", &R::completed_parser_versions, Write::Always, Read::Optional),
        field("last_completed_at", &R::last_completed_at, Write::NullWhenAbsent, Read::Optional),
        field("last_report", &R::last_report, Write::NullWhenAbsent, Read::Optional)};
};

KRELO_RECORD_CODEC(krelo::service::BackfillReport);
KRELO_RECORD_CODEC(krelo::service::BackfillState);

namespace krelo::service {

namespace {

// File names need not be valid UTF-8, so error messages carry a lossy copy; the file operations
// use the path itself.
std::string shown(const std::filesystem::path& path) { return protocol::text::lossy_utf8(path.string()); }

// Sets the counts instead of adding to them, so a source scanned twice in one run keeps only the
// second scan's numbers, although the items of both stay in the run.
void record_counts(BackfillReport& report, protocol::SourceKind source, std::uint64_t sessions,
                   std::uint64_t snapshots) {
    switch (source) {
        case protocol::SourceKind::Codex:
            report.codex_session_count = sessions;
            report.codex_snapshot_count = snapshots;
            break;
        case protocol::SourceKind::ClaudeCode:
            report.claude_code_session_count = sessions;
            report.claude_code_snapshot_count = snapshots;
            break;
        case protocol::SourceKind::Pi:
            report.pi_session_count = sessions;
            report.pi_snapshot_count = snapshots;
            break;
    }
}

}  // namespace

bool backfill_due(const BackfillState& state, protocol::SourceKind source) {
    auto found = state.completed_parser_versions.find(std::string(protocol::wire_name(source)));
    // Any difference counts, not just a newer version: with "4" recorded, a current version of "5"
    // and one of "3" both make the source due.
    return found == state.completed_parser_versions.end() || found->second != source_parser_version(source);
}

BackfillState load_backfill_state(const std::filesystem::path& dir) {
    auto text = core::read_regular_file(dir / kBackfillStateFileName);
    if (!text) return {};
    auto parsed = protocol::from_json<BackfillState>(*text);
    if (!parsed) return {};
    return std::move(*parsed);
}

protocol::Status save_backfill_state(const std::filesystem::path& dir, const BackfillState& state) {
    // The directory is made first because the temporary file is created beside the target; zero
    // means success, any other value is the system's error number.
    if (const int err = core::make_directories(dir); err != 0)
        return std::unexpected(protocol::Error(core::os_error_text(err)).context("create backfill state dir " + shown(dir)));
    const auto target = dir / kBackfillStateFileName;
    std::filesystem::path temp;
    // A failed fsync is tolerated, so it does not fail the save. The temporary file's path is
    // handed back through temp, because its name is chosen inside the call and the messages below
    // need it.
    auto written = core::write_file_atomic(target, protocol::to_pretty_json(state),
                                           core::AtomicWriteOptions{.ignore_fsync_failure = true, .temp_used = &temp});
    if (written) return {};
    // The temporary file's steps name the temporary file, the rename the state file.
    auto step = written.error().kind<core::AtomicWriteStep>().value_or(core::AtomicWriteStep::WriteTemp);
    std::string what = step == core::AtomicWriteStep::CreateTemp ? "create backfill temp " + shown(temp)
                       : step == core::AtomicWriteStep::Rename   ? "rename backfill state into place " + shown(target)
                                                                 : "write backfill temp " + shown(temp);
    return std::unexpected(std::move(written.error()).context(std::move(what)));
}

// A scan error returns at once and drops what earlier sources gave: if the second of three sources
// fails, the caller gets neither the first one's items nor a partial report.
protocol::Result<BackfillRun> run_backfill(const std::string& home, const std::vector<protocol::SourceKind>& sources,
                                           const std::string& now, bool include_artifacts) {
    BackfillRun run;
    run.report.completed_at = now;
    for (auto source : sources) {
        SnapshotSource scanned = snapshot_source(source);
        // Made anew for each source; with nothing remembered from earlier scans, no session can be
        // passed over as already seen.
        ScanIndex index;  // empty, and dropped afterwards: no index file is touched
        // The largest 64-bit value serves as the window, so no session is left out for its age.
        KRELO_TRY(auto result, scan_source_roots_with_artifacts(scanned, default_roots(scanned, home), index, now,
                                                                std::numeric_limits<std::uint64_t>::max(),
                                                                include_artifacts));
        // Sessions are those the scanner counted, snapshots the items it returned, so the two
        // numbers may differ.
        record_counts(run.report, source, result.scanned_session_count, result.items.size());
        run.items.insert(run.items.end(), std::make_move_iterator(result.items.begin()),
                         std::make_move_iterator(result.items.end()));
    }
    return run;
}

}  // namespace krelo::service
