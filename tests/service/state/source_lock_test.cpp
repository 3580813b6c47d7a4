// The per-source locks of the daemon handle: one holder per source, shared
// by every copy of the handle and apart from the repair lock; a waiter gets
// the lock when its holder lets go, is refused with RepairLocked's code past
// its bound, and stops waiting when the daemon begins to end; the lease
// gives the lock back once on every exit path. Another daemon on the same
// support folder takes turns with it.
#include "krelo-service/state/source_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>

#include "krelo-core/process_runner.h"
#include "krelo-service/state/daemon_state.h"
#include "krelo-service/state/repair_lease.h"
#include "support/scoped_env.h"

namespace krelo::service::testing::source_locks {
namespace {

using protocol::SourceKind;
using namespace std::chrono_literals;

// A bound that a waiter on a lock nobody gives back runs out of.
constexpr std::chrono::milliseconds kShortWait{20};

bool free_now(const LocalDaemon& daemon, SourceKind source) {
    return daemon.acquire_source_lock(source, kShortWait).has_value();
}

// Resolves once a caller has found the source's lock held and waits for it.
class WaitSeen {
public:
    WaitSeen()
        : probe_([this](SourceLockPoint point, SourceKind) {
              if (point == SourceLockPoint::Waiting && !seen_.exchange(true)) waiting_.set_value();
          }) {}
    bool wait() { return waiting_future_.wait_for(60s) == std::future_status::ready; }

private:
    std::atomic<bool> seen_{false};
    std::promise<void> waiting_;
    std::future<void> waiting_future_ = waiting_.get_future();
    ScopedSourceLockProbeForTesting probe_;
};

TEST(SourceLock, OneHolderPerSourceSharedByEveryCopyOfTheHandle) {
    LocalDaemon daemon("token");
    const LocalDaemon copy = daemon;
    {
        auto lease = daemon.acquire_source_lock(SourceKind::Codex);
        ASSERT_TRUE(lease);
        auto refused = copy.acquire_source_lock(SourceKind::Codex, kShortWait);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), LocalApiErrorKind::RepairLocked);
        EXPECT_EQ(refused.error().to_string(), "another change to the Codex telemetry configuration is still running");
        const protocol::CliError answered = map_local_api_error(refused.error());
        EXPECT_EQ(answered.code, protocol::CliErrorCode::RepairLocked);
        EXPECT_TRUE(answered.retryable);
        EXPECT_EQ(answered.message, "another change to the Codex telemetry configuration is still running");

        // Another source, the repair lock and the state are not held by it.
        EXPECT_TRUE(free_now(copy, SourceKind::ClaudeCode));
        auto repair = daemon.acquire_repair_lock_authorized(SourceKind::Codex);
        ASSERT_TRUE(repair);
        EXPECT_EQ(LocalApiError(LocalApiErrorKind::RepairLocked).to_string(), "another repair is already running");
        repair->release();
        auto status = daemon.status_for_authorized_client();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->daemon, protocol::DaemonRuntimeState::Running);
    }
    EXPECT_TRUE(free_now(copy, SourceKind::Codex));
}

// Another daemon's handle has a lock table of its own, yet on the same
// support folder it waits all the same: the source's file lock there is the
// one a second daemon process takes too. Refused past its bound as a second
// holder of one handle is; on another support folder, or where no lock file
// can be made, free.
TEST(SourceLock, ASecondDaemonOnTheSameSupportFolderWaitsForTheFirst) {
    krelo::testing::ScopedEnv env;
    const std::filesystem::path home = std::getenv("HOME");
    env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", (home / "support").string());
    LocalDaemon daemon("token");
    LocalDaemon other("token");
    {
        auto held = daemon.acquire_source_lock(SourceKind::ClaudeCode);
        ASSERT_TRUE(held);
        EXPECT_TRUE(std::filesystem::is_regular_file(home / "support/source-locks/claude_code.lock"));
        auto refused = other.acquire_source_lock(SourceKind::ClaudeCode, kShortWait);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), LocalApiErrorKind::RepairLocked);
        EXPECT_EQ(refused.error().to_string(),
                  "another change to the Claude Code telemetry configuration is still running");
        EXPECT_TRUE(free_now(other, SourceKind::Codex)) << "another source's file";

        env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", (home / "elsewhere").string());
        EXPECT_TRUE(free_now(other, SourceKind::ClaudeCode));
        std::ofstream(home / "a-file") << "x";
        env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", (home / "a-file" / "support").string());
        EXPECT_TRUE(free_now(other, SourceKind::ClaudeCode)) << "no lock file: the in-process lock alone";
        EXPECT_FALSE(free_now(daemon, SourceKind::ClaudeCode)) << "which still holds";
        env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", (home / "support").string());
    }
    EXPECT_TRUE(free_now(other, SourceKind::ClaudeCode)) << "given back with the lease";
}

TEST(SourceLock, TheLeaseGivesTheLockBackOnceOnEveryPath) {
    LocalDaemon daemon("token");
    {
        // Released by hand, then dropped: a later holder keeps its lock.
        std::optional<SourceLease> first(*daemon.acquire_source_lock(SourceKind::Codex));
        first->release();
        EXPECT_TRUE(first->released());
        auto second = daemon.acquire_source_lock(SourceKind::Codex, kShortWait);
        ASSERT_TRUE(second);
        first.reset();
        EXPECT_FALSE(free_now(daemon, SourceKind::Codex));
    }
    EXPECT_TRUE(free_now(daemon, SourceKind::Codex));
    {
        // Moved: only the last owner gives it back.
        auto taken = daemon.acquire_source_lock(SourceKind::Codex);
        ASSERT_TRUE(taken);
        std::optional<SourceLease> moved(std::move(*taken));
        taken.value().release();  // the moved-from lease holds nothing
        EXPECT_FALSE(free_now(daemon, SourceKind::Codex));
        // Assigning onto a held lease gives its own lock back first.
        auto claude = daemon.acquire_source_lock(SourceKind::ClaudeCode);
        ASSERT_TRUE(claude);
        *moved = std::move(*claude);
        EXPECT_TRUE(free_now(daemon, SourceKind::Codex));
        EXPECT_FALSE(free_now(daemon, SourceKind::ClaudeCode));
    }
    EXPECT_TRUE(free_now(daemon, SourceKind::ClaudeCode));
    try {
        auto lease = daemon.acquire_source_lock(SourceKind::Codex);
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(free_now(daemon, SourceKind::Codex));
}

TEST(SourceLock, AWaiterGetsTheLockWhenItsHolderLetsGo) {
    LocalDaemon daemon("token");
    std::optional<SourceLease> holder(*daemon.acquire_source_lock(SourceKind::Codex));
    WaitSeen waiting;
    auto waiter = std::async(std::launch::async, [&] { return daemon.acquire_source_lock(SourceKind::Codex, 600s); });
    ASSERT_TRUE(waiting.wait());
    holder.reset();
    ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
    auto lease = waiter.get();
    ASSERT_TRUE(lease) << lease.error().to_string();
    EXPECT_FALSE(free_now(daemon, SourceKind::Codex));
}

TEST(SourceLock, TheDaemonEndingEndsAWaitAndRefusesANewHolder) {
    LocalDaemon daemon("token");
    std::optional<SourceLease> holder(*daemon.acquire_source_lock(SourceKind::Codex));
    WaitSeen waiting;
    auto waiter = std::async(std::launch::async, [&] { return daemon.acquire_source_lock(SourceKind::Codex, 600s); });
    ASSERT_TRUE(waiting.wait());
    std::optional<core::ScopedTerminationBegunForTesting> ending;
    ending.emplace();
    const bool ended = waiter.wait_for(60s) == std::future_status::ready;
    holder.reset();  // lets a waiter that did not notice go, so the test ends either way
    auto refused = waiter.get();
    EXPECT_TRUE(ended) << "the wait went on after the daemon began to end";
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "the service is ending");

    // Free, but nothing new is written once the daemon is ending.
    auto fresh = daemon.acquire_source_lock(SourceKind::ClaudeCode);
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().text(), "the service is ending");
    ending.reset();
    EXPECT_TRUE(free_now(daemon, SourceKind::ClaudeCode));
}

}  // namespace
}  // namespace krelo::service::testing::source_locks
