/*
 * Makes operations on one source take turns and turns a failed wait into an error for the client.
 * acquire_source_lock asks the shared table for the source's flag and wraps success in a lease,
 * whose release ends in give_back and wakes the waiters. The test probe has its own mutex, so
 * reporting a point never touches the table's.
 */
#include "krelo-service/state/source_lock.h"

#include <algorithm>
#include <utility>

#include "krelo-core/process_runner.h"
#include "krelo-service/health/source_descriptors.h"
#include "krelo-service/state/daemon_state.h"

namespace krelo::service {
namespace {

// The daemon's termination has no wake-up of its own, so a waiter looks for
// it this often.
constexpr std::chrono::milliseconds kTerminationCheck{100};

std::size_t lock_index(protocol::SourceKind source) { return static_cast<std::size_t>(source); }

std::mutex& probe_mutex() {
    static std::mutex mutex;
    return mutex;
}

SourceLockProbe& probe_slot() {
    static SourceLockProbe probe;
    return probe;
}

}  // namespace

SourceLocks::Taken SourceLocks::take(protocol::SourceKind source, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(mutex_);
    bool told = false;
    for (;;) {
        // Checked before the flag on each pass, so even a free source is refused once termination
        // has begun.
        if (core::termination_begun()) return Taken::Ending;
        bool& held = held_[lock_index(source)];
        if (!held) {
            held = true;
            return Taken::Yes;
        }
        const auto now = std::chrono::steady_clock::now();
        // The flag is tried first, so a zero bound still takes a free lock.
        if (now >= until) return Taken::Busy;
        if (!told) {
            told = true;
            lock.unlock();
            source_lock_point(SourceLockPoint::Waiting, source);
            lock.lock();
            // A give_back while the mutex was dropped notified nobody here, so the flag is read
            // again before sleeping.
            continue;
        }
        // With 250 ms left and no wake-up, this sleeps about 100, 100 and 50 ms.
        freed_.wait_until(lock, std::min(until, now + kTerminationCheck));
    }
}

void SourceLocks::give_back(protocol::SourceKind source) {
    {
        std::lock_guard lock(mutex_);
        held_[lock_index(source)] = false;
    }
    // All sources share one condition variable; waking a single waiter could pick one for another
    // source.
    freed_.notify_all();
}

LocalApiError source_lock_busy(protocol::SourceKind source) {
    return LocalApiError::repair_locked("another change to the " + source_display_name(source) +
                                        " telemetry configuration is still running");
}

SourceLockProbe set_source_lock_probe_for_testing(SourceLockProbe probe) {
    std::lock_guard lock(probe_mutex());
    return std::exchange(probe_slot(), std::move(probe));
}

void source_lock_point(SourceLockPoint point, protocol::SourceKind source) {
    SourceLockProbe probe;
    {
        std::lock_guard lock(probe_mutex());
        // Copied so that the probe runs unlocked and may block or replace itself.
        probe = probe_slot();
    }
    if (probe) probe(point, source);
}

std::expected<SourceLease, LocalApiError> LocalDaemon::acquire_source_lock(protocol::SourceKind source,
                                                                          std::chrono::milliseconds bound) const {
    switch (source_locks_->take(source, bound)) {
    case SourceLocks::Taken::Yes: return SourceLease(source_locks_, source);
    case SourceLocks::Taken::Busy: return std::unexpected(source_lock_busy(source));
    case SourceLocks::Taken::Ending: break;
    }
    return std::unexpected(LocalApiError::service_ending());
}

}  // namespace krelo::service
