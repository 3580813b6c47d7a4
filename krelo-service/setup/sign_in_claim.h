// The browser sign-in claim: opening a claim at the backend ("auth_start"),
// completing it once the user has approved it in the browser ("auth_complete"
// and "auth_complete_pending"), and storing what the machine needs from then
// on: the setup-run token and connection, the relay device and its secret,
// and the account binding. The caller has been checked already.
#pragma once

#include <expected>
#include <string_view>

#include "krelo-service/state/daemon_state.h"
#include "krelo-service/state/local_api_error.h"
#include "protocol/control_replies.h"
#include "protocol/daemon_status.h"

namespace krelo::service {

// A fresh nonce, one claim at the backend (KRELO_API_BASE_URL or the built-in
// base, no trust test), the claim pending in the daemon state. Nothing is
// written to disk. A claim URL that is not http(s) is refused as an
// unexpected answer: clients open it in a browser.
std::expected<protocol::AuthStartResponse, LocalApiError> start_sign_in_claim(const LocalDaemon& daemon,
                                                                             const protocol::MachineIdentity& machine);

// Fetches the claim's result and stores it. Under the setup-run binding lock
// every check comes first (the relay-device credentials are complete or
// absent, the base URL is trusted, the claim is still the pending one, the
// account is the bound one or none); a refused completion writes no
// credential. A foreign account leaves the binding reset_required.
std::expected<protocol::AuthCompleteResponse, LocalApiError> complete_pending_auth_claim(
    const LocalDaemon& daemon, const protocol::MachineIdentity& machine, const PendingAuthClaim& claim);

// "auth_complete_pending": the pending claim of that code (its own nonce), or
// the answer of the completed claim of that code without a backend call.
std::expected<protocol::AuthCompleteResponse, LocalApiError> resume_auth_claim(
    const LocalDaemon& daemon, const protocol::MachineIdentity& machine, std::string_view claim_code);

}  // namespace krelo::service
