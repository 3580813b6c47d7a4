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
    bool wait_started(int count, std::chrono::milliseconds bound = 30s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [&] { return started >= count; });
    }
    int started_count() {
        std::lock_guard lock(mutex);
        return started;
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

bool wait_until_idle() {
    for (int i = 0; i < 3000 && one_shot_sync_in_flight(); ++i) std::this_thread::sleep_for(10ms);
    return !one_shot_sync_in_flight();
}

// A request while the one-shot pass runs may come after the pass read what
// the request is about: it is queued, never dropped. However many come
// during one pass, they share the one pass that follows, on the same thread.
TEST(OneShotSync, RequestsDuringAPassRunItOnceMoreRightAfter) {
    LocalDaemon daemon("t");
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failing pass" : "succeeding pass");
        GatedPass gate;
        ASSERT_TRUE(spawn_one_shot_local_snapshot_sync_with(daemon, gate.pass(failing)));
        ASSERT_TRUE(gate.wait_started(1));
        EXPECT_TRUE(one_shot_sync_in_flight());
        GatedPass unused;
        ASSERT_TRUE(spawn_one_shot_local_snapshot_sync_with(daemon, unused.pass()));
        ASSERT_TRUE(spawn_one_shot_local_snapshot_sync_with(daemon, unused.pass()));
        gate.release();
        ASSERT_TRUE(gate.wait_started(2)) << "the request during the pass was dropped";
        ASSERT_TRUE(wait_until_idle()) << "the flag is cleared whatever the pass returned";
        EXPECT_EQ(gate.started_count(), 2);
        EXPECT_EQ(unused.started_count(), 0) << "a second thread ran";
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

// While the periodic pass holds the pass lock, a one-shot request waits
// for it and then runs once; further requests while it waits need nothing
// more, the pass to come sees what they asked for.
TEST(OneShotSync, WaitsForTheRunningPassThenRunsOnce) {
    LocalDaemon daemon("t");
    GatedPass periodic;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread loop([&] { run_periodic_sync("h", "s", daemon, periodic.pass(), std::chrono::hours(1), stop); });
    ASSERT_TRUE(periodic.wait_started(1));

    GatedPass one_shot;
    one_shot.release();
    ASSERT_TRUE(spawn_one_shot_local_snapshot_sync_with(daemon, one_shot.pass()));
    ASSERT_TRUE(spawn_one_shot_local_snapshot_sync_with(daemon, one_shot.pass()));
    EXPECT_FALSE(one_shot.wait_started(1, 300ms)) << "a one-shot pass ran beside the periodic one";
    EXPECT_TRUE(one_shot_sync_in_flight());

    *stop = true;
    periodic.release();
    loop.join();
    ASSERT_TRUE(one_shot.wait_started(1));
    ASSERT_TRUE(wait_until_idle());
    EXPECT_EQ(one_shot.started_count(), 1);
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
