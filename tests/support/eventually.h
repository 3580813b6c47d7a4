// Waiting in a test for what another thread or process makes true: polled,
// with a bound far past what a loaded machine needs.
#pragma once

#include <chrono>
#include <thread>

namespace krelo::testing {

// Polls `condition` every 5 ms until it holds (true) or `timeout` passes (false).
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace krelo::testing
