#include "krelo-service/uplink/sync_schedule.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "krelo-core/account_store.h"
#include "krelo-core/support_paths.h"
#include "krelo-service/uplink/snapshot_sync.h"
#include "krelo-service/uplink/sync_support.h"
#include "protocol/text.h"

namespace krelo::service {

namespace {

namespace fs = std::filesystem;

// Held for each whole pass: the periodic and a one-shot pass read and write
// the same index, cache and backfill files.
std::mutex& sync_pass_lock() {
    static std::mutex lock;
    return lock;
}

// The one-shot thread's state. `in_flight` from the request that starts the
// thread until it ends; `running` while its pass holds the pass lock; `again`
// when a request came during that pass: what it asked for (a new device
// source, say) may have been read before it came, so the thread runs one
// more pass. A request while the thread still waits for the lock needs
// nothing: the pass to come sees it.
struct OneShotState {
    std::mutex mutex;
    bool in_flight = false;
    bool running = false;
    bool again = false;
};

OneShotState& one_shot_state() {
    static OneShotState state;
    return state;
}

void clear_one_shot_sync_in_flight() {
    auto& state = one_shot_state();
    std::lock_guard guard(state.mutex);
    state.in_flight = false;
    state.running = false;
    state.again = false;
}

protocol::Status production_pass(const std::string& home, const fs::path& support_dir, const LocalDaemon& daemon) {
    return sync_once(home, support_dir, daemon);
}

// A pass that unwinds is reported like a failed one; the thread goes on.
void run_reported(const SyncPass& pass, const std::string& home, const fs::path& support_dir,
                  const LocalDaemon& daemon, std::string_view skipped_line) {
    std::string_view phrase;
    protocol::Status result;
    try {
        result = pass(home, support_dir, daemon);
    } catch (...) {
        result = protocol::fail("sync pass ended by an exception");
    }
    if (!result) {
        phrase = safe_error(result.error());
        print_stderr_line(std::string(skipped_line) + ": " + std::string(phrase));
    }
}

// HOME as the thread will use it, or "HOME is not set". An empty or relative
// HOME counts as unset: a pass would scan and upload the agents' logs found
// under the daemon's working directory.
protocol::Result<std::string> home_for_sync() {
    auto home = core::home_dir();
    if (!home) return protocol::fail("HOME is not set");
    return home->native();
}

// What KRELO_DISABLE_PERIODIC_SYNC says: stop (true), keep (false), or
// nothing it understands (none).
std::optional<bool> periodic_sync_setting(std::string_view value) {
    const std::string word = protocol::text::ascii_lower(value);
    for (std::string_view stop : kStopsPeriodicSync)
        if (word == stop) return true;
    if (word.empty()) return false;
    for (std::string_view keep : kKeepsPeriodicSync)
        if (word == keep) return false;
    return std::nullopt;
}

bool periodic_sync_disabled() {
    auto value = core::utf8_env("KRELO_DISABLE_PERIODIC_SYNC");
    return value && periodic_sync_setting(*value).value_or(false);
}

void name_this_thread(const char* name) { (void)::pthread_setname_np(::pthread_self(), name); }

template <class Body>
protocol::Status spawn_detached(Body body, std::string context) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(protocol::Error(e.what()).context(std::move(context)));
    }
    return {};
}

}  // namespace

void run_periodic_sync(const std::string& home, const fs::path& support_dir, const LocalDaemon& daemon,
                       const SyncPass& pass, std::chrono::milliseconds interval,
                       const std::shared_ptr<std::atomic<bool>>& stop) {
    for (;;) {
        if (stop && *stop) return;
        {
            std::lock_guard whole_pass(sync_pass_lock());
            run_reported(pass, home, support_dir, daemon, "local snapshot sync skipped");
        }
        if (!stop) {
            std::this_thread::sleep_for(interval);
            continue;
        }
        // Tests stop the loop: wait in short steps.
        auto until = std::chrono::steady_clock::now() + interval;
        while (!*stop && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(interval, std::chrono::milliseconds(10)));
    }
}

protocol::Status spawn_local_snapshot_sync(const LocalDaemon& daemon) {
    KRELO_TRY(std::string home, home_for_sync());
    if (periodic_sync_disabled()) return protocol::fail("periodic sync is disabled by KRELO_DISABLE_PERIODIC_SYNC");
    fs::path support_dir = core::default_support_dir();
    return spawn_detached(
        [home = std::move(home), support_dir = std::move(support_dir), daemon] {
            name_this_thread(kPeriodicSyncThreadOsName);
            run_periodic_sync(home, support_dir, daemon, production_pass, kSyncInterval, nullptr);
        },
        "spawn local snapshot sync");
}

protocol::Status spawn_one_shot_local_snapshot_sync(const LocalDaemon& daemon) {
    return spawn_one_shot_local_snapshot_sync_with(daemon, production_pass);
}

std::optional<std::string> unrecognised_periodic_sync_setting() {
    const char* value = std::getenv("KRELO_DISABLE_PERIODIC_SYNC");
    if (value == nullptr) return std::nullopt;
    if (protocol::text::is_valid_utf8(value) && periodic_sync_setting(value)) return std::nullopt;
    return protocol::text::lossy_utf8(value);
}

protocol::Status spawn_one_shot_local_snapshot_sync_with(const LocalDaemon& daemon, SyncPass pass) {
    KRELO_TRY(std::string home, home_for_sync());
    fs::path support_dir = core::default_support_dir();
    {
        auto& state = one_shot_state();
        std::lock_guard guard(state.mutex);
        if (state.in_flight) {
            // Queued behind the running pass, never dropped; requests during
            // one pass make one more pass together.
            if (state.running) state.again = true;
            return {};
        }
        state.in_flight = true;
    }
    auto started = spawn_detached(
        [home = std::move(home), support_dir = std::move(support_dir), daemon, pass = std::move(pass)] {
            name_this_thread(kOneShotSyncThreadOsName);
            auto& state = one_shot_state();
            for (;;) {
                {
                    std::lock_guard whole_pass(sync_pass_lock());
                    {
                        std::lock_guard guard(state.mutex);
                        state.running = true;
                        state.again = false;
                    }
                    run_reported(pass, home, support_dir, daemon, "local snapshot sync after setup skipped");
                }
                std::lock_guard guard(state.mutex);
                state.running = false;
                if (!state.again) {
                    state.in_flight = false;
                    return;
                }
            }
        },
        "spawn immediate local snapshot sync");
    if (!started) clear_one_shot_sync_in_flight();
    return started;
}

bool one_shot_sync_in_flight() {
    auto& state = one_shot_state();
    std::lock_guard guard(state.mutex);
    return state.in_flight;
}

}  // namespace krelo::service
