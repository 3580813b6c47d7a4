// One lock per source around every change of that source's agent files and
// telemetry key: telemetry control's enable and disable, a repair's read of
// what it plans from, its write and what it reads back after it, and the
// install action's patch. Two requests for one source (the socket, the XPC
// stand-in and the relay's /control run side by side) therefore change its
// files and key one after the other, and what they leave is always what one
// serial order of them leaves.
//
// A second operation waits for the first, up to a bound, and is then refused
// with RepairLocked's code, which the client may retry. The lock is the
// daemon handle's (every copy of a handle shares it), never the state mutex:
// holders run backend requests and Keychain operations under it. A holder
// takes other locks only for short steps that never wait for this one (the
// state mutex, the key store's), so a wait here always ends: the repair lock
// is only ever tried, never waited for (a repair takes it first, then waits
// here), and no operation holds two sources.
//
// Two daemons may serve one support folder (a second `serve` beside the
// first), so the lock is also an exclusive flock on the source's file in the
// support folder's source-locks folder, taken under the in-process one with
// what is left of the same bound: two processes take turns as two threads
// do. Where that file cannot be opened or the file system cannot lock, the
// in-process lock is all there is, as before.
//
// Defined in daemon_state.cpp, beside the handle that owns the lock table.
//
// Pi has a lock like the others, but no operation needs it: Pi's setup
// actions write no agent file, and the relay device binding the install
// action saves is the machine's, not Pi's, and guarded by the setup-run
// binding lock.
#pragma once

#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "krelo-service/state/local_api_error.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

// How long a second operation waits. Well inside every caller's own bound
// (the client waits 120 s for telemetry control, 600 s for repair, verify
// and setup), and longer than the longest holder, an enable, takes unless
// the Keychain or the backend keeps it to their own time-outs: a key save
// (8 s per Keychain call), the configuration write and a marker POST (15 s).
inline constexpr std::chrono::milliseconds kSourceLockWait = std::chrono::seconds(30);

// The lock table. A plain mutex on purpose, as for the setup-run binding
// lock: it guards three flags, and a holder leaves nothing half-done in
// them (the files are replaced whole by a rename), so one holder's failure
// must never make the source unusable until a restart.
class SourceLocks {
public:
    enum class Taken { Yes, Busy, Ending };
    // Waits up to `bound` for the source's flag and sets it. Busy when it is
    // still held then; Ending, at once, when the daemon's termination has
    // begun (before or during the wait), so nothing new is written then.
    Taken take(protocol::SourceKind source, std::chrono::milliseconds bound);
    void give_back(protocol::SourceKind source);

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::array<bool, 3> held_{};
};

// Proof that its holder owns one source's lock; the lock (with its file
// lock, when one was taken) is given back exactly once, by release() or when
// the lease is dropped on any exit path. Dropping it takes no other lock, so
// it may be dropped anywhere.
class SourceLease {
public:
    SourceLease(std::shared_ptr<SourceLocks> locks, protocol::SourceKind source, int file_lock_fd = -1)
        : locks_(std::move(locks)), source_(source), file_lock_fd_(file_lock_fd) {}
    SourceLease(SourceLease&& other) noexcept
        : locks_(std::move(other.locks_)),
          source_(other.source_),
          file_lock_fd_(std::exchange(other.file_lock_fd_, -1)) {}
    SourceLease& operator=(SourceLease&& other) noexcept {
        if (this != &other) {
            release();
            locks_ = std::move(other.locks_);
            source_ = other.source_;
            file_lock_fd_ = std::exchange(other.file_lock_fd_, -1);
        }
        return *this;
    }
    SourceLease(const SourceLease&) = delete;
    SourceLease& operator=(const SourceLease&) = delete;
    ~SourceLease() { release(); }

    void release() {
        // Closing the file's descriptor gives the file lock back.
        if (file_lock_fd_ >= 0) ::close(std::exchange(file_lock_fd_, -1));
        if (auto locks = std::move(locks_)) locks->give_back(source_);
    }
    bool released() const { return locks_ == nullptr; }
    protocol::SourceKind source() const { return source_; }

private:
    std::shared_ptr<SourceLocks> locks_;  // empty once released or moved from
    protocol::SourceKind source_;
    int file_lock_fd_;  // -1 when none is held
};

// The source's lock file in `support_dir`: "source-locks/{wire name}.lock".
std::filesystem::path source_lock_file(const std::filesystem::path& support_dir, protocol::SourceKind source);

// The refusal once the bound has passed: RepairLocked's code (retryable),
// with a message naming the source.
LocalApiError source_lock_busy(protocol::SourceKind source);

// Test seam: the points where an operation holds its source's lock, and the
// moment a second one begins to wait for it, so that a test can run a second
// operation against a held first one. Nothing happens when no probe is set.
enum class SourceLockPoint : std::uint8_t {
    Waiting,               // the lock (or another process's file lock) was found held; the caller waits now
    EnableKeySaved,        // telemetry enable: the key is saved, the configuration not yet written
    DisableConfigRemoved,  // telemetry disable: the configuration is removed, the key not yet deleted
    RepairPlanned,         // a repair holds both locks and has read the state it plans from
    RepairWriting,         // a repair holds both locks and is about to write
    RepairReadingBack,     // a repair has written and is about to read back
    InstallPatching,       // the install action is about to patch the configuration
};
using SourceLockProbe = std::function<void(SourceLockPoint, protocol::SourceKind)>;
// Returns the previous probe.
SourceLockProbe set_source_lock_probe_for_testing(SourceLockProbe probe);
// Calls the probe, when one is set, with no lock of this module held.
void source_lock_point(SourceLockPoint point, protocol::SourceKind source);

// Tests only: the probe for the object's lifetime, then the one before.
class ScopedSourceLockProbeForTesting {
public:
    explicit ScopedSourceLockProbeForTesting(SourceLockProbe probe)
        : previous_(set_source_lock_probe_for_testing(std::move(probe))) {}
    ~ScopedSourceLockProbeForTesting() { set_source_lock_probe_for_testing(std::move(previous_)); }
    ScopedSourceLockProbeForTesting(const ScopedSourceLockProbeForTesting&) = delete;
    ScopedSourceLockProbeForTesting& operator=(const ScopedSourceLockProbeForTesting&) = delete;

private:
    SourceLockProbe previous_;
};

}  // namespace krelo::service
