/*
 * Checks how the rate-limit cache file is read and written in a directory. Reading has three
 * outcomes: a cache, success with nothing in it, or an error whose text tells a failed read from a
 * failed parse. The table rewrites one file with valid and broken JSON, then puts a directory and
 * a FIFO in its place. The second test forks a child for the writer, and the child reports through
 * its exit code.
 */
#include "krelo-core/claude_statusline.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/core_fixture.h"

namespace krelo::core {
namespace {

// The version and percentage are spliced in as raw text, so a case can pass a fraction or a
// negative number. Text in extra has to bring its own leading comma.
std::string cache(const std::string& version, const std::string& used, const std::string& extra = "") {
    return "{\"schema_version\": " + version + ", \"observed_at_epoch_seconds\": 4102444800" + extra +
           ", \"windows\": [{\"name\": \"five_hour\", \"used_percent\": " + used +
           ", \"resets_at_epoch_seconds\": 1, \"x\": true}]}\n";
}

TEST(ClaudeStatusLineCache, Table) {
    test::TempDir dir;
    auto file = dir.path() / "claude-code-rate-limits.json";
    // A missing file is a success without a cache, not an error.
    EXPECT_EQ(read_claude_statusline_cache(dir.path()).value(), std::nullopt);
    // Unknown fields are ignored, but a missing observation time is an error. Version 2 reads as
    // no cache, while 70000 fails to parse. The percentage may go past 100: 255 passes and 256
    // does not.
    struct Case {
        std::string text;
        enum { Cache, None, ParseError } want;
    } cases[] = {
        {cache("1", "255", ", \"extra\": 1"), Case::Cache},
        {cache("2", "10"), Case::None},
        {cache("70000", "10"), Case::ParseError},
        {cache("1", "42.5"), Case::ParseError},
        {cache("1", "256"), Case::ParseError},
        {cache("1", "-1"), Case::ParseError},
        {"null", Case::ParseError},
        {"{\"schema_version\": 1, \"observed_at_epoch_seconds\": 0, \"windows\": []}", Case::Cache},
        {"{\"schema_version\": 1, \"windows\": []}", Case::ParseError},
    };
    for (const auto& c : cases) {
        test::write_text(file, c.text);
        auto r = read_claude_statusline_cache(dir.path());
        if (c.want == Case::ParseError) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_TRUE(r.error().message().starts_with("parse Claude Code statusLine cache: ")) << r.error().message();
        } else {
            ASSERT_TRUE(r) << c.text << r.error().message();
            EXPECT_EQ(r->has_value(), c.want == Case::Cache) << c.text;
        }
    }
    test::write_text(file, cache("1", "255"));
    auto got = read_claude_statusline_cache(dir.path()).value().value();
    EXPECT_EQ(got.observed_at_epoch_seconds, 4102444800u);
    EXPECT_EQ(got.windows.at(0).used_percent, 255);
    // A lone 0xff byte is not valid UTF-8 and counts as a failed read, not a failed parse.
    test::write_text(file, "\xff");
    EXPECT_EQ(read_claude_statusline_cache(dir.path()).error().chain().front(), "read Claude Code statusLine cache");
    // Something other than a plain file is a read failure, never a crash or a hang.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_EQ(read_claude_statusline_cache(dir.path()).error().chain().front(), "read Claude Code statusLine cache");
    // mkfifo fails on a name that exists, so the directory has to go first.
    std::filesystem::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(read_claude_statusline_cache(dir.path()).error().chain().front(), "read Claude Code statusLine cache");
}

// A FIFO planted at the temporary name (named after the writing process)
// neither blocks the writer nor receives the cache, with or without a
// reader on it. The write runs in a child so that a hang fails the test.
TEST(ClaudeStatusLineCache, FifoAtTheTemporaryNameNeverBlocks) {
    // Without a reader, a blocking open for writing would wait; with one, it would succeed and the
    // cache would go into the pipe.
    for (bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "a reader holds the FIFO open" : "no reader");
        test::TempDir dir;
        const ClaudeStatusLineRateLimitCache cache{.schema_version = 1, .observed_at_epoch_seconds = 5,
                                                   .windows = {{"five_hour", 1, 2}}};
        pid_t child = ::fork();
        if (child == 0) {
            // The name holds the writer's process id, so the FIFO can only be made after the fork,
            // in the child.
            const auto temp = dir.path() / ("claude-code-rate-limits.json.tmp." + std::to_string(::getpid()));
            if (::mkfifo(temp.c_str(), 0600) != 0) ::_exit(3);
            // O_NONBLOCK lets this open return without a writer. The descriptor stays open so that
            // the reader is present during the write.
            if (reader && ::open(temp.c_str(), O_RDONLY | O_NONBLOCK) < 0) ::_exit(4);
            if (!write_claude_statusline_cache(dir.path(), cache)) ::_exit(5);
            auto back = read_claude_statusline_cache(dir.path());
            ::_exit(back && *back == cache && !std::filesystem::exists(temp) ? 0 : 6);
        }
        int status = -1;
        // Waits up to about 5 s, 250 polls of 20 ms.
        for (int i = 0; i < 250 && ::waitpid(child, &status, WNOHANG) == 0; ++i) ::usleep(20'000);
        // If the loop has already reaped the child, this call returns -1 and leaves status alone;
        // 0 means it is still running.
        if (::waitpid(child, &status, WNOHANG) == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "the write blocked on the FIFO";
        }
        // On failure this prints the raw wait status; exit code 5, a failed write, shows as 1280
        // on Linux.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

}  // namespace
}  // namespace krelo::core
