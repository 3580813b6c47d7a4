/*
 * Runs one sync pass over the registered sources and uploads what their logs yield. sync_once gets
 * the credentials, sends the health projection and gives each source a SourceTurn; its run fetches
 * token and hint, sends the agent status, then scans, uploads batches, saves the index and
 * reports. Later steps read what earlier ones left in the turn, so the order is fixed: token_
 * before the bearer calls, hint_ before the scan, scan_ before from_scan. A failed turn is printed
 * and counted, and the next source still gets its own.
 */
#include "krelo-service/uplink/snapshot_sync.h"

#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krelo-core/atomic_file.h"
#include "krelo-core/clock.h"
#include "krelo-core/platform/allocator.h"
#include "krelo-core/support_paths.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/collect/detected_uses.h"
#include "krelo-service/health/relay_device_credentials.h"
#include "krelo-service/scan/snapshot_accumulator.h"
#include "krelo-service/scan/snapshots.h"
#include "krelo-service/uplink/backfill.h"
#include "krelo-service/uplink/local_health_upload.h"
#include "krelo-service/uplink/sync_support.h"
#include "protocol/detected_use.h"
#include "protocol/text.h"

namespace krelo::service {

namespace {

namespace fs = std::filesystem;
using protocol::SourceKind;
using protocol::Status;

std::string http_status_text(std::uint16_t status) { return std::to_string(status); }

// The backfill parses again every file the scan parsed, and its copies went
// up with the rest; the detected uses count each item once, or their token
// volumes would double on every backfill.
void drop_repeated_items(std::vector<SnapshotItem>& items) {
    // The first item with a given fingerprint stays and the order is kept: fingerprints A, B, A, C
    // leave A, B, C, with C moved from the fourth slot to the third.
    std::unordered_set<std::string> seen;
    std::size_t kept = 0;
    for (auto& item : items) {
        if (!seen.insert(item.snapshot_fingerprint).second) continue;
        // Until the first repeat, the slot and the item are the same object; the address test
        // avoids moving an item onto itself.
        if (&items[kept] != &item) items[kept] = std::move(item);
        ++kept;
    }
    items.resize(kept);
}

// What the pass holds for all its sources.
struct PassContext {
    // References, not copies: the objects belong to sync_once or its caller and must outlive the
    // turns that use them.
    const std::string& home;
    const fs::path& support_dir;
    const LocalDaemon& daemon;
    const SyncHooks& hooks;
    const RelayDeviceCredentials& credentials;
    const std::string& machine_id;
    SnapshotApiClient& client;

    void print(std::string_view line) const {
        if (hooks.print_line) hooks.print_line(line);
        else print_stderr_line(line);
    }
};

// One source's turn; run() fails when the source counts as failed.
class SourceTurn {
public:
    // wire_ is a view, so the text behind wire_name must last as long as the turn.
    SourceTurn(const PassContext& pass, SourceKind source)
        : pass_(pass), source_(source), scanned_source_(snapshot_source(source)),
          wire_(protocol::wire_name(source)) {}

    Status run() {
        // Taken once, before the first request, and used for the scan, the backfill, the status
        // reports and the backfill's completion time, so they agree on one moment.
        started_at_ = current_rfc3339();
        // A failure here or at the hint ends the turn without a status report; sync_once prints
        // the error and counts the source.
        KRELO_TRY(auto issued, pass_.client.issue_relay_token(pass_.credentials.binding,
                                                              pass_.credentials.device_secret, source_));
        token_ = std::move(issued.token);
        KRELO_TRY(hint_, pass_.client.get_activity_hint(token_));
        (void)pass_.daemon.record_reconciliation_enabled(source_, hint_.local_usage_reconciliation_enabled);
        // Sent before the reconciliation flag is looked at, so the agent status goes up even for a
        // source whose usage sync is switched off. Its failures are printed and do not end the
        // turn.
        upload_agent_status();
        if (!hint_.local_usage_reconciliation_enabled)
            return report(unscanned(CollectorStatusOutcome::disabled("disabled_by_admin")));
        return reconcile();
    }

private:
    // Scans the source and uploads the result. The index is saved only after the last batch went
    // through, and the success report comes at the very end; an earlier exit goes through a report
    // of its own where one is sent.
    Status reconcile() {
        const bool titles = hint_.session_titles_enabled;
        const bool labels = hint_.workspace_labels_enabled;
        const bool artifacts = hint_.session_artifacts_enabled;
        const std::string index_path =
            (pass_.support_dir / "snapshots" / scan_index_file_name(scanned_source_, titles, labels, artifacts))
                .string();
        auto loaded = load_scan_index_setting_aside_damage(index_path);
        if (!loaded) return index_unusable(index_path, std::move(loaded.error()));
        if (loaded->set_aside) print_set_aside(index_path, *loaded->set_aside);
        ScanIndex index = std::move(loaded->index);
        // Must be read before the scan, which is handed the index itself; the backfill shortcut
        // below depends on what the scan started from.
        const bool index_was_empty = index.files.empty();
        const std::vector<std::string> roots = default_roots(scanned_source_, pass_.home);
        auto scanned = scan_source_roots_with_artifacts(scanned_source_, roots, index, started_at_,
                                                        hint_.backfill_window_days, artifacts);
        if (!scanned) {
            (void)report(unscanned(CollectorStatusOutcome::failed("scan_error", "local snapshot scan failed")));
            return std::unexpected(std::move(scanned.error()).context("scan local snapshots"));
        }
        scan_ = std::move(*scanned);
        // The items leave scan_ here, and the counters stay behind for from_scan; scan_.items is
        // not to be read after this.
        std::vector<SnapshotItem> items = std::move(scan_.items);
        apply_upload_policy(scanned_source_, items, titles, labels, artifacts);

        BackfillState backfill_state = load_backfill_state(pass_.support_dir);
        const bool backfill_was_due = backfill_due(backfill_state, source_);
        // The backfill over the very files just parsed, from the same empty
        // index at the same time, would give these items again: they go up
        // twice, as its own would, without a second parse or a second copy.
        std::size_t rounds = 1;
        // The cheap tests come first, because scan_took_every_log may have to go through the log
        // directories again.
        if (backfill_was_due && index_was_empty && scan_took_every_log(roots)) {
            rounds = 2;
        } else if (backfill_was_due) {
            // A backfill that fails costs a printed line, and the scanned items still go up. Its
            // items pass the same upload policy as the scanned ones before they join the list.
            auto backfill = run_backfill(pass_.home, {source_}, started_at_, artifacts);
            if (backfill) {
                apply_upload_policy(scanned_source_, backfill->items, titles, labels, artifacts);
                items.insert(items.end(), std::make_move_iterator(backfill->items.begin()),
                             std::make_move_iterator(backfill->items.end()));
            } else {
                pass_.print("local snapshot backfill skipped for " + std::string(wire_) + ": " +
                            std::string(safe_error(backfill.error())));
            }
        }

        std::uint64_t uploaded = 0;
        // Positions run over the list taken rounds times: 3 items in 2 rounds give positions 0 to
        // 5. With no items the total is 0, so no batch is sent and the modulo in upload_batch is
        // not reached.
        const std::size_t total = items.size() * rounds;
        std::optional<Status> ended;
        for (std::size_t start = 0; start < total && !ended; start += kSnapshotBatchSize)
            ended = upload_batch(items, start, std::min(total, start + kSnapshotBatchSize), uploaded);
        if (ended) return std::move(*ended);

        // Saved after the uploads on purpose: a turn ended by a failed or disabled batch has
        // already returned, so the index on disk does not record files whose items did not go up.
        KRELO_TRY_VOID(index.save(index_path));
        // With two rounds the list was read twice but never lengthened, so it needs no pruning;
        // with a separate backfill the copies were appended and must go before the uses are
        // counted.
        if (backfill_was_due && rounds == 1) drop_repeated_items(items);
        update_detected_uses(items);
        if (backfill_was_due) {
            // The entry is keyed by source and the loaded state is written back whole, so the
            // other sources' entries survive. A failed save is printed and the turn goes on.
            backfill_state.completed_parser_versions[std::string(wire_)] = std::string(source_parser_version(source_));
            backfill_state.last_completed_at = started_at_;
            auto saved = save_backfill_state(pass_.support_dir, backfill_state);
            if (!saved)
                pass_.print("local snapshot backfill state save failed for " + std::string(wire_) + ": " +
                            std::string(safe_error(saved.error())));
        }
        return report(from_scan(CollectorStatusOutcome::success(), uploaded));
    }

    // Said once: the next pass finds no file there. The reader's error may
    // quote the damaged bytes, which could be anything, so it is redacted and
    // cut short like any foreign text; the system's text is one of its own.
    void print_set_aside(const std::string& index_path, const SetAsideScanIndex& set_aside) const {
        const bool parse = set_aside.fault == ScanIndexFault::DoesNotParse;
        const std::string why =
            parse ? safe_backend_body_excerpt(set_aside.reason).value_or("no reason given") : set_aside.reason;
        // The file name is enough here, as the message already gives the full path of the index.
        const std::string moved_to = fs::path(set_aside.damaged_path).filename().string();
        pass_.print("local scan index " + protocol::text::lossy_utf8(index_path) +
                    (parse ? " does not parse (" : " cannot be read (") + why + "); set aside as " +
                    protocol::text::lossy_utf8(moved_to) + ", " + std::string(wire_) + " is scanned again in full");
    }

    // An index that stays in the way fails the source, pass after pass, so
    // the user hears which file and why, and the backend gets the scan's
    // failed status rather than silence.
    Status index_unusable(const std::string& index_path, protocol::Error error) {
        const std::string shown = protocol::text::lossy_utf8(index_path);
        // This may refer into error, so error is moved away only after the messages are built.
        const std::string& why = error.root();
        if (error.is(ScanIndexLoadStep::SetAside))
            pass_.print("local scan index " + shown + " cannot be read as an index and cannot be set aside (" + why +
                        "); " + std::string(wire_) + " is not scanned");
        else
            pass_.print("local scan index " + shown + " cannot be opened (" + why + "); " + std::string(wire_) +
                        " is not scanned");
        (void)report(unscanned(CollectorStatusOutcome::failed("scan_error", "local snapshot scan failed")));
        return std::unexpected(std::move(error));
    }

    // Whether the scan's window held every log the widest window holds.
    bool scan_took_every_log(const std::vector<std::string>& roots) const {
        // A scan window at least as wide as the widest one cannot have left out a log by age, so
        // no second look is needed.
        if (scan_.backfill_window_days >= kMaxBackfillDays) return true;
        std::vector<CandidateFile> widest;
        for (const auto& root : roots)
            if (!collect_recent_jsonl_files(scanned_source_, root, widest, "", kMaxBackfillDays)) return false;
        // Counts are compared, not names: 120 logs in the widest window against 120 discovered
        // means none was left out, against 80 the backfill must run. A root that cannot be listed
        // gives false, which also leads to the ordinary backfill.
        return widest.size() == scan_.discovered_file_count;
    }

    // The batch of positions [start, end) of the item list taken `rounds`
    // times over; a value ends the turn with it.
    std::optional<Status> upload_batch(const std::vector<SnapshotItem>& items, std::size_t start, std::size_t end,
                                       std::uint64_t& uploaded) {
        SnapshotBatchRequest batch;
        batch.schema_version = kSnapshotSchemaVersion;
        batch.source = std::string(wire_);
        batch.machine_id = pass_.machine_id;
        batch.collector_version = std::string(kCollectorVersion);
        batch.snapshots.reserve(end - start);
        // The modulo folds second-round positions back onto the list, so one batch may span both
        // rounds: with 3 items, positions 2 to 4 send items 2, 0 and 1. Items are copied because a
        // second round and the detected uses need them again.
        for (std::size_t k = start; k < end; ++k) batch.snapshots.push_back(items[k % items.size()]);
        auto answer = pass_.client.upload_batch(token_, batch);

        if (!answer) return batch_failed(std::move(answer.error()), uploaded);
        // The backend can switch the source off in the middle of an upload. The returned value
        // ends the loop even when it holds a success, and the report carries the count accepted
        // before this batch.
        if (answer->disabled) {
            std::string reason = answer->disabled_reason.value_or("disabled_by_admin");
            return report(from_scan(CollectorStatusOutcome::disabled(std::move(reason)), uploaded));
        }
        // Counts what the backend says it accepted, not what was sent, and stops at the type's
        // maximum instead of wrapping round.
        uploaded = protocol::add_tokens_saturating(uploaded, answer->accepted);
        return std::nullopt;
    }

    // Turns an upload error into a printed hint where the user can act, a status report and the
    // turn's error. The report's own result is dropped so that it cannot hide the upload error.
    // What has no rejection kind, such as HTTP 500 or an answer that does not parse, is reported
    // as network_error.
    Status batch_failed(protocol::Error error, std::uint64_t uploaded) {
        if (auto status = rejection_status<BatchAuthorizationRejected>(error)) {
            pass_.print("krelo-service: snapshot batch authorization rejected by backend (HTTP " +
                        http_status_text(*status) + ") for " + std::string(wire_) +
                        "; start setup or sign in from the Krelo app before retrying local usage sync.");
            (void)report(from_scan(CollectorStatusOutcome::failed("auth_error",
                                                                  "backend rejected snapshot batch authorization"),
                                   uploaded));
            return std::unexpected(std::move(error).context("backend rejected snapshot batch authorization"));
        }
        if (auto status = rejection_status<BatchRejected>(error)) {
            pass_.print("krelo-service: snapshot batch REJECTED by backend (HTTP " + http_status_text(*status) +
                        ") for " + std::string(wire_) + " \xE2\x80\x94 daemon SNAPSHOT_SCHEMA_VERSION=" +
                        std::to_string(kSnapshotSchemaVersion) +
                        " does not match what the backend accepts; usage/cost sync is NOT reaching the backend "
                        "until the daemon or backend is updated. This is a schema/contract mismatch, not a network "
                        "error.");
            (void)report(from_scan(CollectorStatusOutcome::failed(
                                       "schema_rejected", "backend rejected snapshot batch (schema/contract mismatch)"),
                                   uploaded));
            return std::unexpected(std::move(error).context("backend rejected snapshot batch (schema mismatch)"));
        }
        (void)report(from_scan(CollectorStatusOutcome::failed("network_error", "local snapshot upload failed"),
                               uploaded));
        return std::unexpected(std::move(error).context("upload local snapshots"));
    }

    void upload_agent_status() {
        std::string captured_at = current_rfc3339();
        // Worked out before captured_at is moved into the collecting call, since the expiry falls
        // back to that text.
        std::string expires_at = agent_status_expiry(core::now_epoch_nanos(), captured_at);
        auto snapshot = pass_.hooks.collection.collect_agent_status(source_, std::move(captured_at), std::move(expires_at));
        // An empty result is taken as the service shutting down, so nothing is sent and the turn
        // goes on.
        if (!snapshot) {
            pass_.print("local agent status upload skipped for " + std::string(wire_) + ": the service is ending");
            return;
        }
        AgentStatusSnapshotUploadRequest request{pass_.machine_id, {}};
        request.snapshots.push_back(protocol::AgentStatusSnapshot::redacted_for_backend(std::move(*snapshot)));
        auto answer = pass_.client.upload_agent_status(token_, request);
        if (answer) persist_machine_icon(*answer);
        else
            pass_.print("local agent status upload skipped for " + std::string(wire_) + ": " +
                        std::string(safe_error(answer.error())));
    }

    // Merges the pass's uses into the source's cached ones and replaces the cache file. It is
    // called after the repeats are dropped, and a failed write is printed without failing the
    // turn.
    void update_detected_uses(const std::vector<SnapshotItem>& items) {
        const fs::path file = detected_uses_cache_path(pass_.support_dir, source_);
        std::vector<protocol::DetectedUse> cached = read_cached_detected_uses(pass_.support_dir, source_);
        auto fresh = pass_.hooks.collection.aggregate_detected_uses(items);
        // The clock value is in nanoseconds, and system_clock may tick more coarsely, so the cast
        // cuts it to the clock's own unit.
        std::chrono::system_clock::time_point now{std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(core::now_epoch_nanos()))};
        auto merged = pass_.hooks.collection.merge_detected_uses(std::move(cached), std::move(fresh), now,
                                                                 kDetectedUseRetention);
        // The write is not tried when the directory cannot be made, and either failure prints the
        // same line.
        if (core::make_directories(file.parent_path()) != 0 || !core::write_file_atomic(file, protocol::write_detected_uses(merged),
                                              core::AtomicWriteOptions{.ignore_fsync_failure = true}))
            pass_.print("local detected-uses cache update skipped for " + std::string(wire_));
    }

    // The status of a turn that did not scan: the hint's window, no counts.
    CollectorStatusReport unscanned(CollectorStatusOutcome outcome) const {
        CollectorStatusReport r = base(std::move(outcome));
        r.backfill_window_days = hint_.backfill_window_days;
        r.backfill_file_limit = kCandidateCap;
        return r;
    }

    // Valid once reconcile has filled scan_; before that, unscanned is the one to use. uploaded
    // may be a partial count when a later batch failed.
    CollectorStatusReport from_scan(CollectorStatusOutcome outcome, std::uint64_t uploaded) const {
        CollectorStatusReport r = base(std::move(outcome));
        r.backfill_window_days = scan_.backfill_window_days;
        r.backfill_file_limit = scan_.backfill_file_limit;
        r.discovered_file_count = scan_.discovered_file_count;
        r.skipped_file_count_due_to_limit = scan_.skipped_file_count_due_to_limit;
        r.scanned_file_count = scan_.scanned_file_count;
        r.scanned_session_count = scan_.scanned_session_count;
        r.scan_cap_hit = scan_.cap_hit;
        r.uploaded_count = uploaded;
        return r;
    }

    // The part common to both kinds of report; the window, limit and counts are left to the
    // caller.
    CollectorStatusReport base(CollectorStatusOutcome outcome) const {
        CollectorStatusReport r;
        r.source = source_;
        r.outcome = std::move(outcome);
        r.machine_id = pass_.machine_id;
        r.started_at = started_at_;
        return r;
    }

    Status report(const CollectorStatusReport& r) { return report_status(pass_.client, token_, r); }

    const PassContext& pass_;
    SourceKind source_;
    SnapshotSource scanned_source_;
    std::string_view wire_;
    std::string started_at_;
    std::string token_;  // the source's relay token: sent as a bearer only
    // Filled by run before anything reads it, including the window that unscanned reports.
    ActivityHintResponse hint_;
    SourceScanResult scan_;
};

}  // namespace

// The expiry is the given time plus the fixed lifetime, as RFC 3339 text. If the sum does not fit
// or cannot be written as a date, captured_at is returned, so the status then expires at the
// moment of capture.
std::string agent_status_expiry(std::int64_t now_epoch_nanos, const std::string& captured_at) {
    constexpr std::int64_t lifetime = std::chrono::nanoseconds(kAgentStatusLifetime).count();
    // Compares against the maximum less the lifetime instead of adding first, because signed
    // overflow is undefined behaviour in C++.
    if (now_epoch_nanos > std::numeric_limits<std::int64_t>::max() - lifetime) return captured_at;
    return core::rfc3339_from_epoch_nanos(now_epoch_nanos + lifetime).value_or(captured_at);
}

Status sync_once(const std::string& home, const fs::path& support_dir, const LocalDaemon& daemon,
                 const SyncHooks& hooks) {
    // Declared first so that it is destroyed last, after the client, the credentials and the other
    // locals have given back their memory.
    const platform::ReleaseFreeMemoryAtExit release_after_pass;  // a pass's scan leaves many MiB free
    KRELO_TRY(auto found, credentials_and_machine());
    auto& [credentials, machine] = found;
    SnapshotApiClient client(snapshot_api_base_url());
    const auto sources = registered_sources(credentials.binding);
    // No registered source means nothing to do, which is a success, and no request has been sent
    // yet.
    if (sources.empty()) return {};

    PassContext pass{home, support_dir, daemon, hooks, credentials, machine, client};
    // Sent once per pass, under the first registered source. A failure is printed and does not
    // count towards the failed sources.
    auto health = upload_local_health_projection_reporting(client, credentials.binding, credentials.device_secret,
                                                           sources.front(), machine, daemon);
    if (!health) pass.print("local health projection upload skipped: " + std::string(safe_error(health.error())));

    std::size_t failed = 0;
    for (auto source : sources) {
        // The turn is a temporary, destroyed at the end of this statement, so one source's scan
        // data is released before the next source starts.
        auto turn = SourceTurn(pass, source).run();
        if (turn) continue;
        pass.print("local snapshot sync skipped for " + std::string(protocol::wire_name(source)) + ": " +
                   std::string(safe_error(turn.error())));
        ++failed;
    }
    // One failed source is enough to fail the pass, but only after the others had their turn: one
    // failure among three gives "local snapshot sync failed for 1 source(s)".
    if (failed != 0) return protocol::fail("local snapshot sync failed for " + std::to_string(failed) + " source(s)");
    return {};
}

}  // namespace krelo::service
