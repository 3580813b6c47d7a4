// Cutting a log into lines: every size around the read block, overlong
// lines, the last line without a newline, long lines of two logs held at
// once, and the budget that bounds the long lines of many logs read at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "krelo-service/scan/jsonl_lines.h"
#include "krelo-service/scan/scan_index.h"
#include "krelo-service/scan/snapshots.h"
#include "service/scan/line_shapes.h"
#include "service/scan/scan_temp_dir.h"
#include "support/memory_bound.h"
#include "support/scoped_env.h"

using namespace krelo::service;
namespace fs = std::filesystem;

namespace {

using scan_testing::TempDir;

// Each line as read: its size and whether it is made of its own letter
// throughout; none for an overlong line.
std::vector<std::optional<std::pair<std::size_t, char>>> lines_of(const fs::path& file, std::uint64_t limit) {
    std::vector<std::optional<std::pair<std::size_t, char>>> out;
    FileDescriptor fd(::open(file.c_str(), O_RDONLY));
    auto read = read_lines(fd.get(), limit, [&](std::optional<std::string_view> line) {
        if (!line) {
            out.emplace_back();
            return true;
        }
        const char first = line->empty() ? '-' : line->front();
        const bool uniform = line->find_first_not_of(first) == std::string_view::npos;
        out.emplace_back(std::pair{line->size(), uniform ? first : '?'});
        return true;
    });
    EXPECT_TRUE(read) << read.error().message();
    return out;
}

}  // namespace

TEST(JsonlLines, LinesOfEverySizeAroundTheBlock) {
    constexpr std::size_t B = kLineBlockBytes;
    const std::size_t sizes[] = {0, 1, B - 1, B, B + 1, 2, 3 * B + 5, kMaxJsonlLineBytes + 1, kMaxJsonlLineBytes, 7};
    TempDir t;
    std::string content;
    std::vector<std::optional<std::pair<std::size_t, char>>> expected;
    char letter = 'a';
    for (std::size_t size : sizes) {
        content.append(size, letter);
        content += '\n';
        if (size > kMaxJsonlLineBytes) expected.emplace_back();
        else expected.emplace_back(std::pair{size, size == 0 ? '-' : letter});
        ++letter;
    }
    // The last line ends without a newline, and one shorter than a block
    // follows a long one in the same block.
    content += "tail";
    expected.emplace_back(std::pair{std::size_t{4}, '?'});
    const fs::path file = t.write("lines.jsonl", content);
    EXPECT_EQ(lines_of(file, kMaxJsonlFileBytes), expected);
    EXPECT_EQ(long_line_bytes_held(), 0u);
    // A newline as the very last byte gives no empty line after it.
    const fs::path ends = t.write("ends.jsonl", std::string(B + 3, 'z') + "\n");
    EXPECT_EQ(lines_of(ends, kMaxJsonlFileBytes),
              (std::vector<std::optional<std::pair<std::size_t, char>>>{std::pair{B + 3, 'z'}}));
    // Reading stops past the byte limit: the line read into then is the last.
    const fs::path past = t.write("past.jsonl", std::string(3 * B, 'q') + "\nnever\n");
    EXPECT_EQ(lines_of(past, B), (std::vector<std::optional<std::pair<std::size_t, char>>>{std::pair{2 * B, 'q'}}));
}

// Two logs, each with a line longer than the block, read on two threads:
// each reader, holding its long line, waits for the other to hold its own.
// With one long line at a time for the whole process this never happens.
TEST(JsonlLines, LongLinesOfTwoLogsAreHeldAtOnce) {
    TempDir t;
    const fs::path files[] = {t.write("a.jsonl", std::string(3 * kLineBlockBytes, 'a') + "\nshort\n"),
                              t.write("b.jsonl", std::string(2 * kLineBlockBytes, 'b') + "\nshort\n")};
    std::mutex m;
    std::condition_variable changed;
    int holding = 0;
    bool both = true;
    auto reader = [&](const fs::path& file) {
        FileDescriptor fd(::open(file.c_str(), O_RDONLY));
        auto read = read_lines(fd.get(), kMaxJsonlFileBytes, [&](std::optional<std::string_view> line) {
            if (!line || line->size() <= kLineBlockBytes) return true;
            std::unique_lock lock(m);
            ++holding;
            changed.notify_all();
            if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return holding == 2; })) both = false;
            EXPECT_LE(long_line_bytes_held(), kLongLineBudgetBytes);
            return true;
        });
        EXPECT_TRUE(read);
    };
    std::thread a(reader, files[0]), b(reader, files[1]);
    a.join();
    b.join();
    EXPECT_TRUE(both);
    EXPECT_EQ(long_line_bytes_held(), 0u);
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocatorKeepsWhatIsFreed = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAllocatorKeepsWhatIsFreed = true;
#else
constexpr bool kAllocatorKeepsWhatIsFreed = false;
#endif
#else
constexpr bool kAllocatorKeepsWhatIsFreed = false;
#endif

// Sets the long-line budget for a test and puts the one before back.
class ScopedLongLineBudget {
public:
    explicit ScopedLongLineBudget(std::size_t bytes) : was_(set_long_line_budget_bytes(bytes)) {}
    ~ScopedLongLineBudget() { set_long_line_budget_bytes(was_); }
    ScopedLongLineBudget(const ScopedLongLineBudget&) = delete;
    ScopedLongLineBudget& operator=(const ScopedLongLineBudget&) = delete;

private:
    std::size_t was_;
};

}  // namespace

// Sixteen logs of one agent, each with one long line of a shape whose size
// lies in many small parts (line_shapes.h), scanned by sixteen workers with a
// budget of one such line: the long lines held at once stay within the
// budget, and where memory may grow by little more than the budget, the
// blocks and the workers' stacks, the scan still ends with every item. That
// fails both when the budget does not make readers wait and when what a
// reader keeps of a line grows with it. (Memory is limited only where freed
// memory is given back: the sanitizers' allocator holds it for a while.)
TEST(JsonlLines, LongLinesOfManyLogsReadAtOnceStayWithinTheBudget) {
    constexpr std::size_t kLine = 1u << 20, kBudget = 3u << 19, kLogs = 16, kStack = 256u << 10;
    const ScopedLongLineBudget budget(kBudget);
    krelo::testing::ScopedEnv env;
    env.set("KRELO_SCAN_THREADS", std::to_string(kLogs));
    struct Home {
        explicit Home(SnapshotSource s) : source(s) {}
        SnapshotSource source;
        TempDir dir;
    };
    std::deque<Home> homes;  // each made where it stays: its directory goes with it
    for (auto source : {SnapshotSource::ClaudeCode, SnapshotSource::Codex, SnapshotSource::Pi}) {
        Home& home = homes.emplace_back(source);
        const fs::path logs = default_roots(source, home.dir.dir.string()).front();
        fs::create_directories(logs);
        std::vector<const line_shapes::LineShape*> shapes;
        for (const auto& shape : line_shapes::all_shapes())
            if (shape.source == source) shapes.push_back(&shape);
        const auto around = line_shapes::ordinary_lines(source);
        for (std::size_t k = 0; k < kLogs; ++k)
            std::ofstream(logs / ("log-" + std::to_string(k) + ".jsonl"), std::ios::binary)
                << around[0] << "\n" << shapes[k % shapes.size()]->make(kLine) << "\n" << around[1] << "\n";
    }
    auto scan = [&](const Home& home) {
        ScanIndex index;
        auto result = scan_source_roots_with_artifacts(home.source, default_roots(home.source, home.dir.dir.string()),
                                                       index, "2026-01-01T00:00:00Z", 730, true);
        return result && result->scanned_file_count == kLogs && result->items.size() == kLogs;
    };
    if (!kAllocatorKeepsWhatIsFreed) {
        // Before any scan in this process, and with what writing the logs
        // freed given back, so that no free memory hides what a scan takes.
        ::malloc_trim(0);
        for (const auto& home : homes)
            EXPECT_TRUE(krelo::testing::runs_within_memory(
                kBudget + kLine + kLogs * (kLineBlockBytes + kStack) + (4u << 20), [&] {
                    // Long-line buffers come and go as mappings of their own,
                    // so the data segment follows what is held; the workers'
                    // stacks are small.
                    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
                    pthread_attr_t attr;
                    ::pthread_attr_init(&attr);
                    ::pthread_attr_setstacksize(&attr, kStack);
                    ::pthread_setattr_default_np(&attr);
                    return scan(home);
                }))
                << wire_name(home.source);
    }
    for (const auto& home : homes) {
        take_long_line_bytes_peak();
        EXPECT_TRUE(scan(home)) << wire_name(home.source);
        const std::size_t peak = take_long_line_bytes_peak();
        EXPECT_GE(peak, kLine) << wire_name(home.source);
        EXPECT_LE(peak, kBudget) << wire_name(home.source);
        EXPECT_EQ(long_line_bytes_held(), 0u);
    }
}

// A long line's buffer goes back to the system when it is dropped, not to
// the allocator's free lists, which would keep it for the thread that freed
// it: reading two logs with an 8 MiB line each leaves the allocator's own
// memory as it was. (The sanitizers' allocator keeps freed memory itself.)
TEST(JsonlLines, LongLineBuffersGoBackToTheSystem) {
    if (kAllocatorKeepsWhatIsFreed) GTEST_SKIP() << "the sanitizers' allocator holds freed memory";
    TempDir t;
    const fs::path files[] = {t.write("a.jsonl", "x\n" + std::string(8u << 20, 'a') + "\ny\n"),
                              t.write("b.jsonl", std::string(8u << 20, 'b') + "\n")};
    ::malloc_trim(0);
    const std::size_t before = ::mallinfo2().arena;
    for (const auto& file : files) EXPECT_EQ(lines_of(file, kMaxJsonlFileBytes).size(), file == files[0] ? 3u : 1u);
    EXPECT_LT(::mallinfo2().arena, before + (4u << 20));
    EXPECT_EQ(long_line_bytes_held(), 0u);
}

// Where memory for a long line's buffer cannot be had, reading the log
// ends with an error for it instead of an exception out of a worker, which
// would end the whole daemon.
TEST(JsonlLines, ALongLineWithoutRoomForItIsAnError) {
    TempDir t;
    const fs::path file = t.write("long.jsonl", "x\n" + std::string(12u << 20, 'a') + "\n");
    EXPECT_TRUE(krelo::testing::runs_within_memory(4u << 20, [&] {
        FileDescriptor fd(::open(file.c_str(), O_RDONLY));
        std::size_t lines = 0;
        auto read = read_lines(fd.get(), kMaxJsonlFileBytes, [&](std::optional<std::string_view>) { return ++lines, true; });
        return !read && lines == 1 && long_line_bytes_held() == 0;
    }));
}
