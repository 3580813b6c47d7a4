// The session-log walk in deep trees, each case in a child process whose
// limit on open descriptors is lowered (never the whole test process's).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "krelo-service/scan/snapshots.h"

using namespace krelo::service;
namespace fs = std::filesystem;

namespace {

struct WalkHome {
    fs::path dir;
    WalkHome() {
        std::string tmpl = (fs::temp_directory_path() / "krelo-walk-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
    }
    ~WalkHome() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::string walk_session(const std::string& id) {
    return R"({"sessionId":")" + id +
           R"(","timestamp":"2025-01-01T10:00:00Z","message":{"id":"msg_1","model":"m","usage":{"input_tokens":10,"output_tokens":1}}})"
           "\n";
}

auto walk_scan(SnapshotSource s, const WalkHome& h, ScanIndex& index) {
    return scan_source_roots_with_artifacts(s, default_roots(s, h.dir.string()), index, "2026-01-01T00:00:00Z", 730,
                                            false);
}

}  // namespace

namespace {

// Nested directories `depth` deep under `base` (each named "d"), made one
// level at a time, returned as the deepest one.
fs::path nest(const fs::path& base, int depth) {
    fs::create_directories(base);
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
    std::string path = base.string();
    for (int i = 0; i < depth && fd >= 0; ++i) {
        ::mkdirat(fd, "d", 0700);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        path += "/d";
    }
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    return path;
}

// Lowers the soft limit on open descriptors of this process, which the
// caller has forked for the purpose.
void limit_descriptors(rlim_t n) {
    struct rlimit lim {};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = n;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(3);
}

}  // namespace

// A scan in a child process with at most 64 open descriptors: 1,100 nested
// directories, and a second tree 120 levels deep in which every level also
// has side directories, so that more levels than the limit wait for their
// next subdirectory at once (a walk that kept each of them open would fail).
TEST(SessionScanDeathTest, DeepTreesAreWalkedWithFewDescriptors) {
    WalkHome h;
    const fs::path projects = h.dir / ".claude/projects";
    fs::path deepest = nest(projects / "chain", 1100);
    std::ofstream(deepest / "bottom.jsonl") << walk_session("bottom");
    std::vector<std::string> expected = {(deepest / "bottom.jsonl").string()};
    // Names that differ from level to level list in differing orders.
    fs::path level = projects / "comb";
    for (int i = 0; i < 120; ++i) {
        for (const char* side : {"a", "m", "z"}) {
            const fs::path dir = level / (side + std::to_string(i));
            fs::create_directories(dir);
            std::ofstream(dir / "s.jsonl") << walk_session(side + std::to_string(i));
            expected.push_back((dir / "s.jsonl").string());
        }
        level /= "n" + std::to_string(i);
    }
    fs::create_directories(level);
    std::sort(expected.begin(), expected.end());
    EXPECT_EXIT(
        {
            limit_descriptors(64);
            ScanIndex index;
            auto r = walk_scan(SnapshotSource::ClaudeCode, h, index);
            if (!r) {
                std::fprintf(stderr, "%s\n", r.error().message().c_str());
                std::_Exit(1);
            }
            std::vector<std::string> found;
            for (const auto& [key, entry] : index.files) found.push_back(key);
            std::_Exit(found == expected && r->items.size() == expected.size() ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// A walk error names the directory by a shortened path: here the root, more
// than two kilobytes long, cannot be opened for want of descriptors.
TEST(SessionScanDeathTest, WalkErrorsShowAShortenedPath) {
    WalkHome h;
    const fs::path root = nest(h.dir / "tree", 1100);
    const std::string path = root.string();
    ASSERT_GT(path.size(), 2000u);
    EXPECT_EXIT(
        {
            const int lowest = ::dup(0);
            if (lowest < 0) std::_Exit(3);
            ::close(lowest);
            limit_descriptors(static_cast<rlim_t>(lowest));
            std::vector<CandidateFile> found;
            auto walked = collect_recent_jsonl_files(SnapshotSource::Pi, path, found, "", 730);
            if (walked) std::_Exit(1);
            const std::string message = walked.error().message();
            std::fprintf(stderr, "%s\n", message.c_str());
            const bool bounded = message.size() < 300 && message.starts_with("read directory " + path.substr(0, 40)) &&
                                 message.find("d/d/d: Too many open files") != std::string::npos;
            std::_Exit(bounded ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}
