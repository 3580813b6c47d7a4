// The daemon's worker for the setup actions the backend queues: poll, record
// the start, run the action through source installation and verification,
// complete it with its outcome, at most eight times in one call. Every
// failure of a single action becomes a fixed, user-facing failed outcome;
// only a failed poll or completion ends the call.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krelo-service/backend/setup_actions.h"
#include "krelo-service/backend/setup_run_api_records.h"
#include "krelo-service/backend/setup_run_credentials.h"
#include "krelo-service/setup/setup_result.h"
#include "krelo-service/state/daemon_state.h"
#include "protocol/daemon_status.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

using SetupActionRun = std::expected<SetupActionOutcome, LocalApiError>;

// Source installation and verification as the loop runs them, on the thread
// of the control request; refreshed credentials replace the caller's. An
// empty member is an action this build cannot run: it is completed as an
// unsupported action.
struct SetupSourceActions {
    std::function<SetupActionRun(const LocalDaemon&, const std::string& base_url, SetupRunCredentials&,
                                 const SetupRunActionApiResponse&, const protocol::MachineIdentity&)>
        install_source;
    std::function<SetupActionRun(const LocalDaemon&, const std::string& base_url, SetupRunCredentials&,
                                 const SetupRunActionApiResponse&, protocol::SourceKind)>
        verify_source;
};

inline constexpr std::size_t kSetupActionBudget = 8;

// One heartbeat, then the next queued action (none when nothing is queued).
std::expected<std::optional<SetupRunActionApiResponse>, LocalApiError> get_next_setup_action(
    const std::string& base_url, const SetupRunCredentials& credentials);

// Completes the action with its outcome (one token refresh and retry).
std::expected<SetupRunDetailApiResponse, LocalApiError> complete_setup_action(const std::string& base_url,
                                                                              SetupRunCredentials& credentials,
                                                                              const SetupRunActionApiResponse& action,
                                                                              const SetupActionOutcome& outcome);

// The failed outcome for an action that could not run or whose run failed;
// nothing of the error's own text travels into it.
SetupActionOutcome setup_action_execution_error_result(const SetupRunActionApiResponse& action,
                                                       std::optional<protocol::SourceKind> source,
                                                       const LocalApiError& error);

// The results of the actions run, in order; an error of a poll or of a
// completion drops them (completed actions stay completed at the backend).
std::expected<std::vector<SetupActionResult>, LocalApiError> process_setup_actions(
    const LocalDaemon& daemon, const std::string& base_url, SetupRunCredentials& credentials,
    const protocol::MachineIdentity& machine, const SetupSourceActions& actions);

// One sync request when an install of a known source succeeded; never fails.
void request_snapshot_sync_after_setup_actions(const LocalDaemon& daemon,
                                               const std::vector<SetupActionResult>& results);

}  // namespace krelo::service
