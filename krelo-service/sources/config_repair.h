// The configuration writer of a repair: rewrites a drifted Codex or Claude
// Code configuration (for Claude Code its settings and the environment file
// of telemetry control) to route to the daemon's relay, holding the daemon's
// one repair lock and the source's lock while it writes.
#pragma once

#include <expected>

#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/state/caller_auth.h"
#include "krelo-service/state/daemon_state.h"
#include "krelo-service/state/local_api_error.h"
#include "krelo-service/state/source_lock.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

// Codex or Claude Code only: callers branch off Pi first. Refuses a source
// whose patch switch is on, checks the caller again, and fails with
// RepairLocked while another repair holds the lock. Then waits for the
// source's lock (refused with RepairLocked's code past its bound), writes,
// and gives the repair lock back.
std::expected<ConfigPatchOutcome, LocalApiError> execute_write_config_repair(const LocalDaemon& daemon,
                                                                              const LocalClientAuth& auth,
                                                                              protocol::SourceKind source);

// The same write, with the source's lock handed on to the caller: what the
// caller reads back and records after the write is then what the write
// left, not what another request for the source changed meanwhile.
struct HeldConfigRepair {
    ConfigPatchOutcome outcome;
    SourceLease source_lock;
};
std::expected<HeldConfigRepair, LocalApiError> execute_write_config_repair_held(const LocalDaemon& daemon,
                                                                                const LocalClientAuth& auth,
                                                                                protocol::SourceKind source);

}  // namespace krelo::service
