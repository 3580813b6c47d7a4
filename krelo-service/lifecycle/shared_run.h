// One run of a read-only tool shared by the callers that wait for it, so that
// concurrent "status" requests spawn one `launchctl print` between them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace krelo::service {

// A caller that arrives while a run is going waits for the next run, which
// starts when the going one ends, and takes its answer: every answer comes
// from a run begun after its caller arrived, and one run serves everyone who
// waited for it. A run still going after `join_wait` is left to itself and
// the next starts beside it, so a hung tool costs a waiter at most that much
// more than its own run would. Runs are shared under the first key asked
// for; a run under another key runs alone.
class SharedRun {
public:
    using Run = std::function<std::optional<std::string>()>;

    explicit SharedRun(std::chrono::milliseconds join_wait = std::chrono::seconds(1)) : join_wait_(join_wait) {}

    std::optional<std::string> run(const std::string& key, const Run& run);

    // Callers waiting for another's run (for tests).
    int waiting() const;

private:
    using Clock = std::chrono::steady_clock;

    const std::chrono::milliseconds join_wait_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> key_;
    std::uint64_t started_ = 0;   // the latest run begun
    std::uint64_t answered_ = 0;  // the latest begun of the runs that answered
    Clock::time_point started_at_;
    bool latest_going_ = false;
    int waiting_ = 0;
    std::optional<std::string> answer_;  // run `answered_`'s
};

}  // namespace krelo::service
