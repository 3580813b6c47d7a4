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

// What "verify" answers for a configuration with drift when no repair is
// asked: "config_missing" when the file was not read or a drift entry names
// the configuration file, else "config_drift".
protocol::SourceVerificationResult config_drift_result(protocol::SourceKind source,
                                                       const protocol::SourceConfigState& config);

// Compares Codex's and Claude Code's files with the relay as it is bound,
// for the health the daemon keeps of them (none is made for a source
// without health): files that send to the relay on another port than the
// bound one have their drift recorded, so a relay that had to take another
// port shows as drift in `status` and the health projection until a repair
// points the files at it; so is a `~/.krelo` or environment file another
// account could change, which the user's next shell would run; files
// without drift clear what was recorded; other drift is left to "verify"
// and "repair" to find, as ever. Run once the relay has been started.
void record_config_checks(const LocalDaemon& daemon);

std::expected<protocol::SourceVerificationResult, LocalApiError> verify_source(const LocalDaemon& daemon,
                                                                               const LocalClientAuth& auth,
                                                                               protocol::SourceKind source, bool repair,
                                                                               const VerificationBounds& bounds = {});

}  // namespace krelo::service
