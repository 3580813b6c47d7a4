// When passes run: the periodic loop's spacing, the one-shot in-flight flag,
// the HOME rule and the thread names.
#include "krelo-service/uplink/sync_schedule.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "krelo-service/backend/one_shot_sync.h"
#include "support/scoped_env.h"

namespace krelo::service {
namespace {

using namespace std::chrono_literals;

// A pass the test holds open until it releases it.
struct GatedPass {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool open = false;
    std::string thread_name;
    std::string home;

    SyncPass pass(bool fail = false) {
        return [this, fail](const std::string& h, const std::filesystem::path&, const LocalDaemon&) -> protocol::Status {
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            std::unique_lock lock(mutex);
            ++started;
            thread_name = name;
            home = h;
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
            if (fail) return protocol::fail("relay device binding is missing");
            return {};
        };
    }
    bool wait_started(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return started >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

bool wait_until_idle() {
    for (int i = 0; i < 500 && one_shot_sync_in_flight(); ++i) std::this_thread::sleep_for(10ms);
    return !one_shot_sync_in_flight();
}

TEST(OneShotSync, OneInFlightAtATime) {
    LocalDaemon daemon("t");
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failing pass" : "succeeding pass");
        GatedPass gate;
        ASSERT_TRUE(spawn_one_shot_local_snapshot_sync_with(daemon, gate.pass(failing)));
        ASSERT_TRUE(gate.wait_started(1));
        EXPECT_TRUE(one_shot_sync_in_flight());
        // A second request while one runs starts nothing and succeeds.
        ASSERT_TRUE(spawn_one_shot_local_snapshot_sync_with(daemon, gate.pass()));
        gate.release();
        ASSERT_TRUE(wait_until_idle()) << "the flag is cleared whatever the pass returned";
        EXPECT_EQ(gate.started, 1);
        EXPECT_EQ(gate.thread_name, kOneShotSyncThreadOsName);
        EXPECT_EQ(gate.home, std::getenv("HOME"));
    }
    // After the previous pass returned, a request starts a new one.
    GatedPass next;
    next.release();
    ASSERT_TRUE(spawn_one_shot_local_snapshot_sync_with(daemon, next.pass()));
    ASSERT_TRUE(next.wait_started(1));
    ASSERT_TRUE(wait_until_idle());
}

TEST(OneShotSync, WithoutHomeNothingStartsAndTheFlagStaysClear) {
    krelo::testing::ScopedEnv env;
    LocalDaemon daemon("t");
    // An empty or relative HOME counts as unset: a pass would scan and upload
    // the agents' logs found under the daemon's working directory.
    for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>(""),
                                            std::optional<std::string>(".claude/.."), std::optional<std::string>(".")}) {
        SCOPED_TRACE(home ? "HOME=\"" + *home + "\"" : "HOME unset");
        env.set("HOME", home);
        GatedPass gate;
        gate.release();
        auto started = spawn_one_shot_local_snapshot_sync_with(daemon, gate.pass());
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message(), "HOME is not set");
        EXPECT_FALSE(one_shot_sync_in_flight());
        auto periodic = spawn_local_snapshot_sync(daemon);
        ASSERT_FALSE(periodic);
        EXPECT_EQ(periodic.error().message(), "HOME is not set");
        EXPECT_EQ(gate.started, 0);
    }
}

TEST(OneShotSync, StartedThroughTheBackendSeamOnceRegistered) {
    LocalDaemon daemon("t");
    register_one_shot_sync({});
    auto missing = spawn_one_shot_sync(daemon);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "local snapshot sync is not running");
    GatedPass gate;
    gate.release();
    register_one_shot_sync([&](const LocalDaemon& d) { return spawn_one_shot_local_snapshot_sync_with(d, gate.pass()); });
    ASSERT_TRUE(spawn_one_shot_sync(daemon));
    ASSERT_TRUE(gate.wait_started(1));
    ASSERT_TRUE(wait_until_idle());
    register_one_shot_sync({});
}

TEST(PeriodicSync, NextPassWaitsTheIntervalAfterTheEndOfTheLast) {
    LocalDaemon daemon("t");
    std::vector<std::chrono::steady_clock::time_point> starts, ends;
    std::mutex mutex;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    SyncPass pass = [&](const std::string&, const std::filesystem::path&, const LocalDaemon&) -> protocol::Status {
        {
            std::lock_guard lock(mutex);
            starts.push_back(std::chrono::steady_clock::now());
        }
        std::this_thread::sleep_for(40ms);
        std::lock_guard lock(mutex);
        ends.push_back(std::chrono::steady_clock::now());
        if (starts.size() >= 3) *stop = true;
        return protocol::fail("machine identity is missing");  // errors never end the loop
    };
    std::thread loop([&] { run_periodic_sync("h", "s", daemon, pass, 60ms, stop); });
    loop.join();
    ASSERT_EQ(starts.size(), 3u);
    for (std::size_t i = 1; i < starts.size(); ++i) {
        EXPECT_GE(starts[i] - ends[i - 1], 60ms);
        EXPECT_GE(starts[i] - starts[i - 1], 100ms) << "the pass's own time adds to the spacing";
    }
}

TEST(PeriodicSync, CanBeSwitchedOff) {
    krelo::testing::ScopedEnv env;
    env.set("KRELO_DISABLE_PERIODIC_SYNC", "1");
    auto started = spawn_local_snapshot_sync(LocalDaemon("t"));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "periodic sync is disabled by KRELO_DISABLE_PERIODIC_SYNC");
}

}  // namespace
}  // namespace krelo::service
