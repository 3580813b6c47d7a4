// Cutting a log into lines: every size around the read block, overlong
// lines, the last line without a newline, and long lines of two logs held
// at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "krelo-service/scan/jsonl_lines.h"

using namespace krelo::service;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path dir;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "krelo-lines-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path write(const std::string& name, const std::string& content) const {
        fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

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
