// One sync pass: the local health heartbeat and projection once, then for
// codex, claude_code and pi as far as the device binding registers them: the
// relay token, the activity hint, the agent status, and, when the backend
// enables local usage reconciliation, the incremental scan (with the full
// backfill once per parser version) uploaded in batches of at most 100, the
// scan index, the detected-uses cache, the backfill state and last the
// collector status. Every failure is one line with a fixed phrase on
// standard error; a failing source never stops the pass.
//
// Files under the support directory: snapshots/<source>-scan-index<policy>.json,
// detected_uses/<source>.json, snapshot_backfill_state.json, machine_icon.json.
// An index that cannot be read as one (it does not parse, a directory or an
// unreadable file stands there) is renamed to its name plus ".damaged", said
// in one line, and the source scanned again in full; one that cannot be
// moved away fails the source with a line naming it and the scan's failed
// collector status.
// The threads that run passes (sync_schedule.h) serialise them with one
// process-wide lock, so the periodic and a one-shot pass never write these
// files at the same time; each file is replaced whole through a uniquely
// named temporary file beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "krelo-service/state/daemon_state.h"
#include "krelo-service/uplink/agent_status_collection.h"
#include "protocol/result.h"

namespace krelo::service {

inline constexpr std::uint16_t kSnapshotSchemaVersion = 6;
inline constexpr std::size_t kSnapshotBatchSize = 100;
inline constexpr std::chrono::minutes kAgentStatusLifetime{15};

struct SyncHooks {
    AgentStatusCollection collection = production_agent_status_collection();
    // One line, without its newline; standard error by default.
    std::function<void(std::string_view line)> print_line;
};

// Success, or the credentials' error, the machine id's error, "machine
// identity is missing", or "local snapshot sync failed for {n} source(s)".
protocol::Status sync_once(const std::string& home, const std::filesystem::path& support_dir,
                           const LocalDaemon& daemon, const SyncHooks& hooks = {});

// The agent status expiry: `now` plus 15 minutes as RFC 3339 UTC (a
// fraction only when not zero); `captured_at` when that cannot be written.
std::string agent_status_expiry(std::int64_t now_epoch_nanos, const std::string& captured_at);

}  // namespace krelo::service
