/*
 * Tests the Claude Code status line command and the uninstall, both run through the harness. The
 * status line cases go from parsing a payload, through the command's output and exit status, to
 * writing the cache file directly. The uninstall cases swap the global hook for a lambda, so they
 * exercise how the command checks HOME and reports the outcome. Standard input and the hooks are
 * process-wide state, so whoever replaces them here puts them back.
 */
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "cli/cli_harness.h"
#include "krelo-cli/local_commands.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::cli::testing {
namespace {

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Feeds the input to the command by swapping the buffer of std::cin, which works because the
// harness runs the command in this process. The old buffer must go back before returning: `in`
// dies here, and std::cin would be left with a dangling pointer. The json flag adds --watch as
// well.
RunResult run_statusline(CliHarness& h, const std::string& input, bool json) {
    std::istringstream in(input);
    auto* saved = std::cin.rdbuf(in.rdbuf());
    auto r = h.run(json ? std::vector<std::string>{"claude-code-statusline", "--json", "--watch"}
                        : std::vector<std::string>{"claude-code-statusline"});
    std::cin.rdbuf(saved);
    return r;
}

TEST(Statusline, WindowsKeptAsTheyParse) {
    struct Case {
        std::string five, seven;
        std::vector<ClaudeStatusLineRateLimitWindow> windows;
    };
    auto w = [](const std::string& pct, const std::string& resets) {
        return R"({"used_percentage":)" + pct + R"(,"resets_at":)" + resets + R"(,"extra":1})";
    };
    // Percentages are clamped to 0..100 and rounded, so 150 gives 100, -3 gives 0, 12.5 gives 13
    // and 0.49 gives 0. A reset time written as 1.0, 1e3 or -1 drops its window, as does a quoted
    // percentage or a missing reset time. One dropped window does not cost the other: the third
    // case keeps seven_day.
    const std::vector<Case> cases = {
        {w("150", "10"), w("-3", "20"), {{"five_hour", 100, 10}, {"seven_day", 0, 20}}},
        {w("12.5", "10"), w("0.49", "20"), {{"five_hour", 13, 10}, {"seven_day", 0, 20}}},
        {w("42", "1.0"), w("42", "20"), {{"seven_day", 42, 20}}},
        {w("42", "1e3"), w("42", "-1"), {}},
        {R"({"used_percentage":"5","resets_at":1})", R"({"used_percentage":5})", {}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_claude_statusline_payload(
            R"({"model":{},"rate_limits":{"five_hour":)" + c.five + R"(,"seven_day":)" + c.seven + "}}", 77);
        ASSERT_TRUE(parsed) << c.five;
        // With no window left the parse still succeeds, but the optional inside it is empty.
        if (c.windows.empty()) {
            EXPECT_FALSE(parsed->has_value()) << c.five;
        } else {
            ASSERT_TRUE(parsed->has_value()) << c.five;
            EXPECT_EQ((*parsed)->windows, c.windows) << c.five;
            EXPECT_EQ((*parsed)->observed_at_epoch_seconds, 77u);
        }
    }
}

TEST(Statusline, CommandOutcomes) {
    CliHarness h;
    ::setenv("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", (h.home.path() / "support").c_str(), 1);
    const auto cache = h.home.path() / "support" / "claude-code-rate-limits.json";
    // Empty input is a parse error that the JSON form reports with status 70; the plain form
    // prints nothing and exits 0.
    auto empty = run_statusline(h, "", true);
    EXPECT_EQ(empty.status, 70);
    EXPECT_EQ(empty.out, R"({"error":"parse Claude Code statusLine JSON","stored":false,"window_count":0})" "\n");
    auto quiet = run_statusline(h, "", false);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
    auto stored = run_statusline(
        h, R"({"rate_limits":{"five_hour":{"used_percentage":5,"resets_at":9},"seven_day":{"used_percentage":6,"resets_at":10}}})",
        true);
    EXPECT_EQ(stored.status, 0);
    EXPECT_EQ(stored.out, R"({"reason":null,"stored":true,"window_count":2})" "\n");
    const std::string text = read(cache);
    EXPECT_EQ(text.rfind("{\n  \"schema_version\": 1,\n  \"observed_at_epoch_seconds\": ", 0), 0u) << text;
    ASSERT_FALSE(text.empty()) << "no cache was written";
    EXPECT_EQ(text.back(), '}');
    // The temporary name ends in the process id, which is this test's own because the command runs
    // in process. It must be gone once the cache is in place.
    EXPECT_FALSE(std::filesystem::exists(cache.string() + ".tmp." + std::to_string(::getpid())));
    // Input without usable limits leaves the earlier cache exactly as it was.
    for (const std::string input : {"{}", R"({"rate_limits":[]})"}) {
        auto missing = run_statusline(h, input, true);
        EXPECT_EQ(missing.out, R"({"reason":"rate_limits_missing","stored":false,"window_count":0})" "\n");
        EXPECT_EQ(read(cache), text);
    }
}

// A link planted at the temporary name must not redirect the write.
TEST(Statusline, PlantedLinkAtTempNameIsReplaced) {
    TempDir dir;
    const auto victim = dir.path() / "victim";
    std::ofstream(victim) << "keep";
    const auto temp = dir.path() / ("claude-code-rate-limits.json.tmp." + std::to_string(::getpid()));
    std::filesystem::create_symlink(victim, temp);
    ClaudeStatusLineRateLimitCache cache{.schema_version = 1, .observed_at_epoch_seconds = 5, .windows = {{"five_hour", 1, 2}}};
    ASSERT_TRUE(write_claude_statusline_cache(dir.path(), cache));
    EXPECT_EQ(read(victim), "keep");
    // symlink_status does not follow links, so this would fail if the planted link itself had
    // ended up under the final name.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.path() / "claude-code-rate-limits.json")));
    // The same for a hard link to another file.
    std::filesystem::create_hard_link(victim, temp);
    ASSERT_TRUE(write_claude_statusline_cache(dir.path(), cache));
    // Both names share one file, so truncating the temporary name in place would have changed the
    // victim too.
    EXPECT_EQ(read(victim), "keep");
    // A directory in the way is a write failure, and nothing else changes.
    std::filesystem::remove(dir.path() / "claude-code-rate-limits.json");
    std::filesystem::remove(temp);
    std::filesystem::create_directory(temp);
    // The child makes the directory non-empty, so neither unlink nor rmdir can clear the name.
    std::filesystem::create_directory(temp / "sub");
    auto failed = write_claude_statusline_cache(dir.path(), cache);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain().front(), "write Claude Code statusLine cache temp file");
}

TEST(Uninstall, HomeMustBeAnAbsolutePath) {
    // nullptr stands for an unset HOME, as opposed to one set but empty. The cast gives the list a
    // single element type, which the loop needs to deduce it.
    for (const char* home : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
        CliHarness h;
        bool ran = false;
        auto saved = uninstall_hooks();
        uninstall_hooks().execute = [&](const std::filesystem::path&) {
            ran = true;
            return protocol::json::Value::object();
        };
        if (home) ::setenv("HOME", home, 1); else ::unsetenv("HOME");
        auto human = h.run({"uninstall"});
        EXPECT_EQ(human.status, 70);
        EXPECT_EQ(human.err, "HOME is required for Krelo local lifecycle operations\n");
        auto watch = h.run({"uninstall", "--json", "--watch"});
        EXPECT_EQ(std::count(watch.out.begin(), watch.out.end(), '\n'), 2);
        // HOME is checked before the hook is called, so a bad value removes nothing.
        EXPECT_FALSE(ran);
        // The lambda holds a reference to this iteration's `ran`, so it must not stay installed
        // past it.
        uninstall_hooks() = saved;
    }
}

TEST(Uninstall, OutcomeInEachMode) {
    CliHarness h;
    auto saved = uninstall_hooks();
    // Captured by reference, so setting it later switches the same hook from a complete to an
    // incomplete uninstall.
    bool fail = false;
    uninstall_hooks().execute = [&](const std::filesystem::path& home) {
        EXPECT_EQ(home, h.home.path());
        protocol::json::Value v = protocol::json::Value::object();
        protocol::json::Value failed = protocol::json::Value::array();
        if (fail) failed.as_array().emplace_back("remove x");
        v.push("status", protocol::json::Value(fail ? "uninstall_incomplete" : "uninstalled"));
        v.push("failed_operations", std::move(failed));
        return v;
    };
    EXPECT_EQ(h.run({"uninstall", "--socket", "/nonexistent"}).out, "Krelo local platform uninstalled\n");
    fail = true;
    auto human = h.run({"uninstall"});
    EXPECT_EQ(human.status, 70);
    EXPECT_EQ(human.err, "Krelo local platform uninstall incomplete\n");
    auto json = h.run({"uninstall", "--json"});
    EXPECT_EQ(json.status, 70);
    // In plain JSON mode an incomplete uninstall shows in the exit status, with no error member in
    // the output.
    EXPECT_THAT(json.out, Not(HasSubstr("\"error\"")));
    // The stream carries the hook's result under details, with failed_operations ahead of status
    // although the hook pushes status first.
    auto watch = h.run({"uninstall", "--json", "--watch"});
    EXPECT_THAT(watch.out, HasSubstr(R"("details":{"failed_operations":["remove x"],"status":"uninstall_incomplete"})"))
        << watch.out;
    EXPECT_TRUE(h.launchctl_calls.empty());
    uninstall_hooks() = saved;
}

}  // namespace
}  // namespace krelo::cli::testing
