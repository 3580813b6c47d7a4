// The body of the "verify" command: whether one agent's telemetry reaches
// the backend from this machine. It checks (and, when asked, repairs) the
// agent's configuration, then the account, the setup-run connection and
// token and the relay device, and then runs the smoke prompt and waits for
// the backend (Codex, Claude Code) or checks Pi's routes. Every problem on
// the way becomes a result with its code, recorded in the source's health;
// only the caller check, the configuration read and repair, the status and
// connection reads, the claim clearing and the recording end it with an
// error.
#pragma once

#include <expected>

#include "krelo-service/sources/verification_wait.h"
#include "krelo-service/state/caller_auth.h"
#include "krelo-service/state/daemon_state.h"
#include "krelo-service/state/local_api_error.h"
#include "protocol/repair.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

// "No {name} telemetry arrived after the smoke session. Check that {name}
// telemetry export is enabled, then retry Verify."
std::string no_fresh_telemetry_message(protocol::SourceKind source);

std::expected<protocol::SourceVerificationResult, LocalApiError> verify_source(const LocalDaemon& daemon,
                                                                               const LocalClientAuth& auth,
                                                                               protocol::SourceKind source, bool repair,
                                                                               const VerificationBounds& bounds = {});

}  // namespace krelo::service
