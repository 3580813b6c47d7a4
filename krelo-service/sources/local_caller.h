// The caller check of the configuration writers and of verification: a
// presented control token must equal the daemon's, a trusted companion
// passes, anyone else is refused.
#pragma once

#include <expected>

#include "krelo-service/state/caller_auth.h"
#include "krelo-service/state/daemon_state.h"
#include "krelo-service/state/local_api_error.h"

namespace krelo::service {

std::expected<void, LocalApiError> authorize_local_caller(const LocalDaemon& daemon, const LocalClientAuth& auth);

}  // namespace krelo::service
