/*
 * Checks when SharedRun::run starts a run of its own and when a caller is given the answer of
 * another caller's run for the same key. Each run answers with its own ordinal, so the text a
 * caller receives tells which run served it. Held runs keep a key busy while other threads call,
 * and the tests poll the counters before going on, so the order of events does not rest on thread
 * timing.
 */
#include "krelo-service/lifecycle/shared_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using krelo::service::SharedRun;
using namespace std::chrono_literals;

// A run that counts itself and, when asked to, holds until let go.
struct Runs {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> holding{0};

    // The ordinal is taken before the hold, so a held first run still answers "1" after a second
    // one has finished with "2". The closure keeps a pointer to this object, which has to outlive
    // the runs made from it.
    SharedRun::Run counted(bool hold = false, bool fail = false) {
        return [this, hold, fail]() -> std::optional<std::string> {
            const int n = ++count;
            if (hold) {
                ++holding;
                std::unique_lock lock(mutex);
                // The flag covers a let_go that comes before the wait, and it stays set, so later
                // holds pass straight through.
                opened.wait(lock, [&] { return open; });
            }
            if (fail) throw std::runtime_error("run failed");
            return std::to_string(n);
        };
    }
    void let_go() {
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
};

// Polls a condition that a thread of the test makes true; bounded far past need.
template <class F>
bool wait_until(F condition) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!condition() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(2ms);
    return condition();
}

TEST(SharedRun, CallersOneAfterAnotherEachRun) {
    SharedRun shared;
    Runs runs;
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(shared.run("k", runs.counted()), std::to_string(i));
    EXPECT_EQ(runs.count, 3);
}

TEST(SharedRun, CallersThatArriveDuringARunShareTheNextOne) {
    SharedRun shared(60s);
    Runs runs;
    auto first = std::async(std::launch::async, [&] { return shared.run("k", runs.counted(true)); });
    ASSERT_TRUE(wait_until([&] { return runs.holding == 1; }));
    auto second = std::async(std::launch::async, [&] { return shared.run("k", runs.counted()); });
    auto third = std::async(std::launch::async, [&] { return shared.run("k", runs.counted()); });
    // Both callers must be waiting before the first run ends; one that came after run 2 had begun
    // could be answered "3".
    ASSERT_TRUE(wait_until([&] { return shared.waiting() == 2; }));
    runs.let_go();
    EXPECT_EQ(first.get(), "1");
    // Not the first run's answer: that run began before they came.
    EXPECT_EQ(second.get(), "2");
    EXPECT_EQ(third.get(), "2");
    EXPECT_EQ(runs.count, 2);
}

TEST(SharedRun, ARunPastTheJoinWaitIsLeftToItself) {
    SharedRun shared(20ms);
    Runs runs;
    auto hung = std::async(std::launch::async, [&] { return shared.run("k", runs.counted(true)); });
    ASSERT_TRUE(wait_until([&] { return runs.holding == 1; }));
    // Called on the test's own thread while run 1 is still held, so it can return only because the
    // 20 ms join wait runs out.
    EXPECT_EQ(shared.run("k", runs.counted()), "2");
    runs.let_go();
    EXPECT_EQ(hung.get(), "1");
    // The hung run's late answer is older than the one kept.
    EXPECT_EQ(shared.run("k", runs.counted()), "3");
}

TEST(SharedRun, AFailedRunLeavesNoWaiterStranded) {
    SharedRun shared(60s);
    Runs runs;
    auto failing = std::async(std::launch::async, [&] { return shared.run("k", runs.counted(true, true)); });
    ASSERT_TRUE(wait_until([&] { return runs.holding == 1; }));
    auto waiter = std::async(std::launch::async, [&] { return shared.run("k", runs.counted()); });
    ASSERT_TRUE(wait_until([&] { return shared.waiting() == 1; }));
    runs.let_go();
    EXPECT_THROW(failing.get(), std::runtime_error);
    EXPECT_EQ(waiter.get(), "2");
}

TEST(SharedRun, AnotherKeyRunsAlone) {
    SharedRun shared(60s);
    Runs runs;
    auto held = std::async(std::launch::async, [&] { return shared.run("k", runs.counted(true)); });
    ASSERT_TRUE(wait_until([&] { return runs.holding == 1; }));
    // The counter is common to both keys, so "2" is the first run for this key, finished while "k"
    // is held.
    EXPECT_EQ(shared.run("other", runs.counted()), "2");
    runs.let_go();
    EXPECT_EQ(held.get(), "1");
}

}  // namespace
