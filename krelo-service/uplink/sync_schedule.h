// When the sync pass runs: a periodic thread started once with the daemon's
// relays (a pass at once, then 300 s after the end of each pass, for the
// daemon's whole life), and a one-shot thread per request after a device
// registration, at most one in flight at a time. Whole passes of both kinds
// are serialised by one process-wide lock. No thread ever stops the daemon:
// a pass's error is one line with its fixed phrase.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "krelo-service/state/daemon_state.h"
#include "protocol/result.h"

namespace krelo::service {

// The threads' names. Linux keeps 15 bytes of a thread's name.
inline constexpr const char* kPeriodicSyncThreadOsName = "krelo-snap-sync";
inline constexpr const char* kOneShotSyncThreadOsName = "krelo-sync-now";

inline constexpr std::chrono::seconds kSyncInterval{300};

// The pass a thread runs: sync_once with the production hooks unless a test
// gives another.
using SyncPass = std::function<protocol::Status(const std::string& home, const std::filesystem::path& support_dir,
                                                const LocalDaemon& daemon)>;

// KRELO_DISABLE_PERIODIC_SYNC's words, in any ASCII case: these stop the
// periodic sync; these (or an empty value) keep it on.
inline constexpr std::string_view kStopsPeriodicSync[] = {"1", "true", "yes", "on"};
inline constexpr std::string_view kKeepsPeriodicSync[] = {"0", "false", "no", "off"};

// Starts the periodic thread, detached. "HOME is not set" (nothing started),
// "periodic sync is disabled by KRELO_DISABLE_PERIODIC_SYNC" when that says
// so (a machine kept off the backend, and the daemon tests), or the thread's
// creation error under "spawn local snapshot sync".
protocol::Status spawn_local_snapshot_sync(const LocalDaemon& daemon);

// KRELO_DISABLE_PERIODIC_SYNC when it is set to none of the words above
// (the sync then stays on), for the start-up to name; lossily decoded.
std::optional<std::string> unrecognised_periodic_sync_setting();

// Starts one one-shot pass, detached, unless one is in flight. Then the
// request succeeds without a new thread: when the one-shot pass is already
// running, its thread runs once more right after it (however many requests
// came meanwhile); when it still waits for its turn, that pass serves the
// request too. "HOME is not set" (the flag untouched), or the thread's
// creation error under "spawn immediate local snapshot sync" (the flag
// cleared again).
protocol::Status spawn_one_shot_local_snapshot_sync(const LocalDaemon& daemon);
protocol::Status spawn_one_shot_local_snapshot_sync_with(const LocalDaemon& daemon, SyncPass pass);

bool one_shot_sync_in_flight();

// The periodic thread's body: pass, line on error, wait `interval` after its
// end, again; until `stop` (which only tests ever set) becomes true.
void run_periodic_sync(const std::string& home, const std::filesystem::path& support_dir, const LocalDaemon& daemon,
                       const SyncPass& pass, std::chrono::milliseconds interval,
                       const std::shared_ptr<std::atomic<bool>>& stop);

}  // namespace krelo::service
