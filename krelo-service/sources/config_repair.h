// The configuration writer of a repair: rewrites a drifted Codex or Claude
// Code configuration to route to the daemon's relay, holding the daemon's one
// repair lock while it writes.
#pragma once

#include <expected>

#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/state/caller_auth.h"
#include "krelo-service/state/daemon_state.h"
#include "krelo-service/state/local_api_error.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

// Codex or Claude Code only: callers branch off Pi first. Refuses a source
// whose patch switch is on, checks the caller again, and fails with
// RepairLocked while another repair holds the lock.
std::expected<ConfigPatchOutcome, LocalApiError> execute_write_config_repair(const LocalDaemon& daemon,
                                                                              const LocalClientAuth& auth,
                                                                              protocol::SourceKind source);

}  // namespace krelo::service
