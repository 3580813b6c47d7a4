// Memory the daemon no longer uses goes back to the system: its allocator
// keeps to a few arenas however many threads come and go, and a sync pass or a
// relay worker that retires gives back what the allocator holds free.
#include "krelo-core/platform/allocator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "krelo-service/uplink/snapshot_sync.h"
#include "service/relay/relay_harness.h"
#include "service/uplink/uplink_fixture.h"
#include "support/eventually.h"
#include "support/sanitizers.h"

namespace krelo::service::memory_release_test {
namespace {

using namespace std::chrono_literals;

// The arenas glibc has made in this process, counted in its own report.
std::size_t glibc_arenas() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = ::open_memstream(&text, &size);
    ::malloc_info(0, out);
    std::fclose(out);
    const std::string report(text, size);
    std::free(text);
    std::size_t heaps = 0;
    for (auto at = report.find("<heap nr="); at != std::string::npos; at = report.find("<heap nr=", at + 1)) ++heaps;
    return heaps;
}

// Many threads alive at once, each having allocated: the arenas they were
// given. Exits the process: 0 when they are within the bound, else 1.
[[noreturn]] void exit_with_arenas_of_many_threads(bool configured) {
    if (configured) platform::configure_allocator_for_long_run();
    constexpr std::ptrdiff_t kThreads = 24;
    std::latch allocated(kThreads);
    std::latch finish(1);
    std::vector<std::thread> threads;
    for (std::ptrdiff_t i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            auto* block = static_cast<volatile char*>(std::malloc(4096));
            block[0] = 1;
            allocated.count_down();
            finish.wait();
            std::free(const_cast<char*>(block));
        });
    allocated.wait();
    const std::size_t arenas = glibc_arenas();
    finish.count_down();
    for (auto& t : threads) t.join();
    std::fprintf(stderr, "arenas: %zu\n", arenas);
    std::_Exit(arenas <= static_cast<std::size_t>(platform::kAllocatorArenas) ? 0 : 1);
}

TEST(AllocatorForALongRun, ManyThreadsShareAFewArenas) {
    if (testing::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's";
    // Each case in a process of its own, started afresh: glibc fixes its
    // arena limit once, and never frees an arena.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        bool configured;
        int exit_code;
    };
    for (const Case& c : {Case{"glibc's own limit (the fixture shows the fault)", false, 1},
                          Case{"the daemon's settings", true, 0}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(exit_with_arenas_of_many_threads(c.configured), ::testing::ExitedWithCode(c.exit_code),
                    "arenas: [0-9]+");
    }
}

// A spare relay worker ends once it has been idle for the read time-out.
TEST(MemoryRelease, ARelayWorkerThatRetiresGivesFreeMemoryBack) {
    testing::RelayHarness h({.backend = false, .io_timeout = 200ms});
    ASSERT_TRUE(h.relay) << h.start_error.message();
    const std::size_t before = platform::free_memory_releases();
    // The worker that takes a connection starts another to accept meanwhile;
    // once the connection ends, one of the two is spare.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(h.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    EXPECT_TRUE(testing::eventually([&] { return platform::free_memory_releases() > before; }))
        << "no release after a worker retired";
}

// After a burst the workers take turns in accept, so while exports keep
// coming none is idle for a read time-out: the spare ones end by count.
TEST(MemoryRelease, SpareRelayWorkersEndWhileExportsKeepComing) {
    constexpr std::size_t kBurst = 12;
    testing::RelayHarness h({.backend = false, .io_timeout = 60s, .spare_window = 100ms});
    ASSERT_TRUE(h.relay) << h.start_error.message();
    // A burst: each connection holds a worker until it closes, sending nothing.
    std::vector<int> held;
    for (std::size_t i = 0; i < kBurst; ++i) held.push_back(testing::connect_loopback(h.port()));
    ASSERT_TRUE(testing::eventually([&] { return h.relay->active_connections() == kBurst; }));
    for (int fd : held) ::close(fd);
    ASSERT_TRUE(testing::eventually([&] { return h.relay->active_connections() == 0; }));
    const std::size_t after_burst = h.relay->workers();
    ASSERT_GT(after_burst, kBurst);
    const std::size_t releases = platform::free_memory_releases();
    // Then one connection at a time, as an ordinary exporter sends them.
    const bool shrank = testing::eventually([&] {
        testing::relay_exchange(h.port(), "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return h.relay->workers() <= 3;
    });
    EXPECT_TRUE(shrank) << h.relay->workers() << " workers after the burst's " << after_burst;
    EXPECT_TRUE(testing::eventually([&] { return platform::free_memory_releases() > releases; }))
        << "the spares ended without giving their memory back";
}

class SyncPassMemory : public uplink_test::UplinkTest {
protected:
    SyncPassMemory() {
        hooks.print_line = [](std::string_view) {};
        hooks.collection.collect_agent_status = [](protocol::SourceKind source, std::string captured,
                                                   std::string expires) {
            protocol::AgentStatusSnapshot s;
            s.source = source;
            s.status = protocol::AgentStatusState::Available;
            s.captured_at = std::move(captured);
            s.expires_at = std::move(expires);
            return s;
        };
        hooks.collection.aggregate_detected_uses = [](const std::vector<SnapshotItem>&) {
            return std::vector<protocol::DetectedUse>{};
        };
    }
    SyncHooks hooks;
};

TEST_F(SyncPassMemory, EveryEndOfAPassGivesFreeMemoryBack) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool succeeds;
    };
    const std::vector<Case> cases{
        {"no device credentials", [] {}, false},
        {"nothing registered", [&] { store_device({}); }, true},
        {"a pass that uploads",
         [&] {
             store_device({"claude_code"});
             uplink_test::write_file(home() / ".claude/projects/p/s1.jsonl", uplink_test::claude_log("s1", 3));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const std::size_t before = platform::free_memory_releases();
        const auto passed = sync_once(home().string(), support(), *daemon, hooks);
        EXPECT_EQ(static_cast<bool>(passed), c.succeeds) << (passed ? "" : passed.error().message());
        EXPECT_EQ(platform::free_memory_releases() - before, 1u);
    }
    EXPECT_FALSE(backend.requests("POST", uplink_test::kBatchPath).empty());
}

}  // namespace
}  // namespace krelo::service::memory_release_test
