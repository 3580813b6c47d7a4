/*
 * Keeps one process-wide starter behind a mutex, so that registration and spawning can happen on
 * different threads.
 */
#include "krelo-service/backend/one_shot_sync.h"

#include <mutex>

namespace krelo::service {
namespace {

std::mutex& starter_lock() {
    static std::mutex lock;
    return lock;
}

OneShotSyncStarter& starter() {
    static OneShotSyncStarter registered;
    return registered;
}

}  // namespace

void register_one_shot_sync(OneShotSyncStarter next) {
    std::lock_guard guard(starter_lock());
    starter() = std::move(next);
}

protocol::Status spawn_one_shot_sync(const LocalDaemon& daemon) {
    // Copied under the lock and called after its release, so a starter that is slow or registers
    // another one cannot block here.
    OneShotSyncStarter current;
    {
        std::lock_guard guard(starter_lock());
        current = starter();
    }
    if (!current) return protocol::fail("local snapshot sync is not running");
    return current(daemon);
}

}  // namespace krelo::service
