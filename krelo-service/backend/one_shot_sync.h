// The one extra sync pass that setup and source installation ask for after a
// device registration. The pass itself lives in the uplink, beside setup and
// sources rather than below them, so the uplink registers its starter here
// when the daemon starts its relays.
#pragma once

#include <functional>

#include "krelo-service/state/daemon_state.h"
#include "protocol/result.h"

namespace krelo::service {

// Starts one pass (while one is in flight, the request is served by it or
// by one more pass right after it, on the same thread); its errors are
// those of the uplink's starter.
using OneShotSyncStarter = std::function<protocol::Status(const LocalDaemon&)>;

// Replaces the starter; an empty function removes it.
void register_one_shot_sync(OneShotSyncStarter starter);

// Fails with "local snapshot sync is not running" when no starter is
// registered (a daemon mode that starts no relays).
protocol::Status spawn_one_shot_sync(const LocalDaemon& daemon);

}  // namespace krelo::service
