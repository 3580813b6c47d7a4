// Proof that its holder owns the daemon's single repair lock. The lock is
// given back exactly once: by release(), or when the lease is dropped on any
// exit path. Never drop or release a lease while holding the state lock:
// giving the lock back takes it.
#pragma once

#include <utility>

#include "krelo-service/state/daemon_state.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

class RepairLease {
public:
    RepairLease(RepairLease&& other) noexcept
        : daemon_(std::move(other.daemon_)), released_(std::exchange(other.released_, true)), source_(other.source_) {}
    RepairLease& operator=(RepairLease&& other) noexcept {
        if (this != &other) {
            release();
            daemon_ = std::move(other.daemon_);
            released_ = std::exchange(other.released_, true);
            source_ = other.source_;
        }
        return *this;
    }
    RepairLease(const RepairLease&) = delete;
    RepairLease& operator=(const RepairLease&) = delete;
    ~RepairLease() { release(); }

    // Gives the lock back now. Later calls, and the drop, do nothing, so a
    // lock another caller has taken since is never cleared through this lease.
    void release() {
        if (released_) return;
        released_ = true;
        daemon_.release_repair_lock();
    }
    bool released() const { return released_; }
    protocol::SourceKind source() const { return source_; }

private:
    friend class LocalDaemon;
    RepairLease(LocalDaemon daemon, protocol::SourceKind source) : daemon_(std::move(daemon)), source_(source) {}

    LocalDaemon daemon_;  // emptied when the lease is moved from, which also marks it released
    bool released_ = false;
    protocol::SourceKind source_;
};

}  // namespace krelo::service
