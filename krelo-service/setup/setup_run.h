// The daemon's side of the "setup" command: with a claim code, attach this
// machine to the backend's setup run and store the connection; without one,
// continue the stored run. Then publish the local scan, work through the
// queued setup actions, ask for one sync after an installed source, and
// answer the setup payload. One call is one step of the client's polling.
#pragma once

#include <expected>

#include "krelo-service/setup/local_scan.h"
#include "krelo-service/setup/setup_action_loop.h"
#include "krelo-service/state/daemon_state.h"
#include "krelo-service/state/local_api_error.h"
#include "protocol/control_request.h"
#include "protocol/daemon_status.h"
#include "protocol/json/value.h"

namespace krelo::service {

// What setup runs of the neighbouring subsystems: the scan's readers and
// status collection, and the install and verify actions.
struct SetupServices {
    LocalScanProbes probes;
    SetupSourceActions actions;
};

// `machine` is the identity of the caller's daemon status (the caller has
// been checked already).
std::expected<protocol::json::Value, LocalApiError> setup_run(const LocalDaemon& daemon,
                                                              const protocol::MachineIdentity& machine,
                                                              const protocol::command::Setup& command,
                                                              const SetupServices& services);

}  // namespace krelo::service
