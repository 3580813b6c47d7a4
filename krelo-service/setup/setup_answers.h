// "setup_answer" and "setup_action": the companion app answers the
// backend's setup questions (skip or disable a source) and asks for an
// install or a verification, which the action loop then runs within the same
// request. Both use the setup run this machine is attached to and answer the
// setup payload.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "krelo-service/backend/setup_run_api_records.h"
#include "krelo-service/backend/setup_run_credentials.h"
#include "krelo-service/setup/setup_action_loop.h"
#include "krelo-service/state/daemon_state.h"
#include "protocol/control_request.h"
#include "protocol/daemon_status.h"
#include "protocol/json/value.h"

namespace krelo::service {

std::expected<SetupRunDetailApiResponse, LocalApiError> save_setup_answer(const std::string& base_url,
                                                                          SetupRunCredentials& credentials,
                                                                          protocol::SourceKind source,
                                                                          std::string_view answer_type);

std::expected<SetupRunActionApiResponse, LocalApiError> queue_setup_action(const std::string& base_url,
                                                                           SetupRunCredentials& credentials,
                                                                           protocol::SourceKind source,
                                                                           std::string_view action_type);

// The caller has passed the guard already.
std::expected<protocol::json::Value, LocalApiError> run_setup_answer(const LocalDaemon& daemon,
                                                                         const protocol::command::SetupAnswer& command);

// `machine` is the identity of the caller's daemon status.
std::expected<protocol::json::Value, LocalApiError> run_setup_action(const LocalDaemon& daemon,
                                                                         const protocol::MachineIdentity& machine,
                                                                         const protocol::command::SetupAction& command,
                                                                         const SetupSourceActions& actions);

}  // namespace krelo::service
