// The one lock around every change of the stored setup-run connection
// binding (connection.json and device.json): the local sign-out takes it
// around its store resets and the backend client around its rebinds and
// token refreshes, so a sign-out never interleaves with a rebind.
#pragma once

#include <mutex>

namespace krelo::service {

// Process-wide and without data. A plain mutex on purpose: a holder has
// nothing half-done to guard, so an earlier holder's failure must never make
// a later command fail. Hold it only across store calls and the daemon-state
// operations that must agree with them (this lock first, then the state's),
// never across a network call.
inline std::mutex& setup_run_binding_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace krelo::service
