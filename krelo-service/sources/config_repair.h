// The configuration repair of the "repair" command and of verify's repair:
// rewrites a drifted Codex or Claude Code configuration (for Claude Code its
// settings and the environment file of telemetry control) to route to the
// daemon's relay. It reads the state it plans from, writes and reads back
// under the source's lock, so that what it plans from is what it writes
// over, and holds the daemon's one repair lock until the write is done.
#pragma once

#include <expected>
#include <optional>

#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/state/caller_auth.h"
#include "krelo-service/state/daemon_state.h"
#include "krelo-service/state/local_api_error.h"
#include "krelo-service/state/source_lock.h"
#include "protocol/shared_enums.h"
#include "protocol/source_config.h"

namespace krelo::service {

// What the repair found and did, with the source's lock still held: what
// the caller records and answers is then of the state it read, not of what
// another request for the source changed meanwhile.
struct LockedConfigRepair {
    protocol::SourceConfigState state;  // as read under the lock; after a write, as read back
    std::optional<ConfigPatchOutcome> written;  // none when the state had no drift
    SourceLease source_lock;
};

// Codex or Claude Code only: callers branch off Pi first. Refuses a source
// whose patch switch is on, checks the caller again, and fails with
// RepairLocked while another repair holds the repair lock. Then waits for
// the source's lock (refused with RepairLocked's code past its bound) and
// reads the configuration state under it; with drift, writes, gives the
// repair lock back and reads the state again.
std::expected<LockedConfigRepair, LocalApiError> repair_config_under_source_lock(const LocalDaemon& daemon,
                                                                                 const LocalClientAuth& auth,
                                                                                 protocol::SourceKind source);

}  // namespace krelo::service
