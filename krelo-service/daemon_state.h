// The shared daemon handle: the control token the daemon started with and one
// state behind one mutex that every thread and transport reaches through a
// copy of the handle.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace krelo::service {

// The in-memory health event log and the command ledger keep only their
// newest entries: every status copies them, so they must not grow with uptime.
inline constexpr std::size_t kHealthHistoryLimit = 200;

// Appends and drops the oldest entries beyond kHealthHistoryLimit.
template <class T>
void append_capped(std::vector<T>& list, T entry, std::size_t limit = kHealthHistoryLimit) {
    list.push_back(std::move(entry));
    if (list.size() > limit) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - limit));
}

// Numbers handed out to events and ledger entries. The high-water mark keeps
// them increasing after the entries that held the largest numbers were dropped.
class SequenceCounter {
public:
    // One more than the largest number seen, `observed_max` included.
    std::uint64_t next(std::uint64_t observed_max) {
        high_water_ = std::max(high_water_, observed_max) + 1;
        return high_water_;
    }
    void reset() { high_water_ = 0; }
    std::uint64_t high_water() const { return high_water_; }

private:
    std::uint64_t high_water_ = 0;
};

struct DaemonState {
    bool running = true;
    bool repair_in_progress = false;
};

// A mutex that remembers an operation which left while holding it part-way.
class PoisonableState {
public:
    class Guard {
    public:
        explicit Guard(PoisonableState& cell) : cell_(cell), lock_(cell.mutex_) {}
        Guard(const Guard&) = delete;
        ~Guard() {
            if (!done_) cell_.poisoned_ = true;
        }
        DaemonState& state() { return cell_.state_; }
        // The operation finished normally: the state is whole.
        void commit() { done_ = true; }

    private:
        PoisonableState& cell_;
        std::unique_lock<std::mutex> lock_;
        bool done_ = false;
    };

    // Locks and tells whether a holder left the state half-changed.
    bool poisoned() const { return poisoned_; }
    Guard lock() { return Guard(*this); }
    // Test hook and abort path: marks the state broken for good.
    void poison() {
        std::lock_guard lock(mutex_);
        poisoned_ = true;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    DaemonState state_;
};

class LocalDaemon {
public:
    explicit LocalDaemon(std::string control_token)
        : control_token_(std::move(control_token)), state_(std::make_shared<PoisonableState>()) {}

    // Exactly as loaded, never trimmed.
    const std::string& control_token() const { return control_token_; }
    PoisonableState& state() const { return *state_; }

private:
    std::string control_token_;
    std::shared_ptr<PoisonableState> state_;
};

}  // namespace krelo::service
