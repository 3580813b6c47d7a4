// The "verify_source" setup action: whether the source's telemetry reaches
// the backend from this machine. Codex and Claude Code run a smoke prompt and
// then wait for the backend to report fresh records; Pi runs its route
// checks. The smoke run is reported as one "smoke.completed" event, the
// result is recorded in the source's health, and the outcome is what the
// setup-action loop posts as the action's completion.
#pragma once

#include <expected>
#include <string_view>

#include "krelo-service/backend/setup_run_credentials.h"
#include "krelo-service/sources/setup_action_events.h"
#include "krelo-service/sources/smoke_prompt.h"
#include "krelo-service/sources/verification_wait.h"
#include "krelo-service/state/daemon_state.h"
#include "krelo-service/state/local_api_error.h"
#include "krelo-service/backend/setup_run_api_records.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

// `source` is the action's recognised source. A failed event, recording or
// backend wait is returned as the error (nothing is recorded for a failed
// wait); a failed smoke prompt and an unverified answer are outcomes. A
// refreshed setup-run token replaces the caller's credentials.
std::expected<SetupActionOutcome, LocalApiError> run_verify_source_action(
    const LocalDaemon& daemon, std::string_view base_url, SetupRunCredentials& credentials,
    const SetupRunActionApiResponse& action, protocol::SourceKind source,
    const VerificationBounds& bounds = {});

// Records the result with the machine's current telemetry configuration.
std::expected<void, LocalApiError> record_verification(const LocalDaemon& daemon,
                                                       const protocol::SourceVerificationResult& result);

}  // namespace krelo::service
