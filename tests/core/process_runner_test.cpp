#include "krelo-core/process_runner.h"

#include <signal.h>

#include "core/core_fixture.h"
#include "krelo-core/tool_paths.h"

namespace krelo::core {
namespace {

using namespace std::chrono_literals;

TEST(ProcessRunner, CapturesBothStreamsAndExitCode) {
    auto r = run_process({"/bin/sh", "-c", "printf out; printf err >&2; exit 5"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes, "out");
    EXPECT_EQ(r->stderr_bytes, "err");
    EXPECT_EQ(r->status.describe(), "exit status: 5");
    EXPECT_FALSE(r->status.success());
}

TEST(ProcessRunner, DescribesSignals) {
    auto r = run_process({"/bin/sh", "-c", "kill -TERM $$"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.describe(), "signal: 15 (SIGTERM)");
}

TEST(ProcessRunner, StdinIsEmptyAndArgumentsAreNotShellParsed) {
    auto r = run_process({"/bin/sh", "-c", "cat; printf '%s' \"$0\"", "a b;$(x)"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes, "a b;$(x)");
}

TEST(ProcessRunner, LargeOutputOnBothStreamsDoesNotDeadlockAndIsCapped) {
    ProcessOptions o;
    o.max_output_bytes = 1000;
    auto r = run_process({"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes.size(), 1000u);
    EXPECT_TRUE(r->stdout_truncated);
    EXPECT_EQ(r->stderr_bytes.size(), 1000u);
    EXPECT_TRUE(r->status.success());
}

TEST(ProcessRunner, TimeOutKillsTheWholeGroup) {
    test::TempDir dir;
    auto marker = dir.path() / "late";
    ProcessOptions o;
    o.timeout = 300ms;
    // The grandchild would write the marker if it survived the group kill.
    auto r = run_process({"/bin/sh", "-c", "(sleep 1; touch '" + marker.string() + "') & sleep 30"}, o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status.signal, SIGKILL);
    ::usleep(1'300'000);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessRunner, StartFailureIsAnError) {
    auto r = run_process({"/nonexistent/tool"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(run_process({"krelo-no-such-tool-anywhere"}));
}

TEST(ToolPaths, RedirectIsScopedAndDefaultsAreAbsolute) {
    EXPECT_EQ(tool_path(Tool::Launchctl), "/bin/launchctl");
    EXPECT_EQ(tool_path(Tool::Pkill), "/usr/bin/pkill");
    {
        ScopedToolPath p(Tool::Pkill, "/tmp/fake-pkill");
        EXPECT_EQ(tool_path(Tool::Pkill), "/tmp/fake-pkill");
    }
    EXPECT_EQ(tool_path(Tool::Pkill), "/usr/bin/pkill");
}

}  // namespace
}  // namespace krelo::core
