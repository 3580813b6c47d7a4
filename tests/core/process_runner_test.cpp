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

TEST(ProcessRunner, DescribesHowARunEnded) {
    EXPECT_EQ((ExitStatus{.exited = false, .code = 0, .signal = SIGSEGV, .core_dumped = true}).describe(),
              "signal: 11 (SIGSEGV) (core dumped)");
    ProcessOutput timed_out;
    timed_out.timed_out = true;
    timed_out.timeout = 10s;
    EXPECT_EQ(timed_out.describe(), "timed out after 10 seconds");
    ProcessOutput exited;
    exited.status = {.exited = true, .code = 3, .signal = 0, .core_dumped = false};
    EXPECT_EQ(exited.describe(), "exit status: 3");
}

// A child may write on the caller's own streams, or its standard output on
// the caller's standard error.
TEST(ProcessRunner, InheritedStreams) {
    ProcessOptions o;
    o.stdout_mode = Output::Inherit;
    o.stderr_mode = Output::Inherit;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run_process({"/bin/sh", "-c", "printf out; printf err >&2"}, o));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "out");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "err");
    o.stdout_mode = Output::ToStderr;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run_process({"/bin/sh", "-c", "printf out; printf err >&2"}, o));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "outerr");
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
    EXPECT_EQ(r->describe(), "timed out after 300 milliseconds");
    ::usleep(1'300'000);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A child that ends while something it started still holds its pipes: the
// output is read a bounded time longer, then the leftovers are killed, and
// the child's own exit is what the run reports.
TEST(ProcessRunner, DrainAfterExitIsBoundedAndKillsWhatHoldsThePipes) {
    test::TempDir dir;
    auto marker = dir.path() / "late";
    ProcessOptions o;
    o.timeout = 20s;
    o.drain_after_exit = 300ms;
    auto started = std::chrono::steady_clock::now();
    auto r = run_process({"/bin/sh", "-c",
                          "printf early; (sleep 2; touch '" + marker.string() + "') & printf done >&2; exit 0"},
                         o);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->wait_failed);
    EXPECT_TRUE(r->status.success()) << r->describe();
    EXPECT_EQ(r->stdout_bytes, "early");
    EXPECT_EQ(r->stderr_bytes, "done");
    EXPECT_LT(took, 1500ms);
    ::usleep(2'300'000);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// Output written between the child's end and the pipes' close is still read.
TEST(ProcessRunner, DrainAfterExitKeepsWhatArrivesInTime) {
    ProcessOptions o;
    o.drain_after_exit = 2s;
    auto r = run_process({"/bin/sh", "-c", "(sleep 0.2; printf late) & printf first"}, o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->stdout_bytes, "firstlate");
}

TEST(ProcessRunner, EnvironmentReplacesOneVariableAndKeepsTheRest) {
    ::setenv("KRELO_RUNNER_KEPT", "kept", 1);
    ProcessOptions o;
    o.environment = {"PATH=/krelo/bin:/bin", "KRELO_RUNNER_NEW=new"};
    auto r = run_process({"/bin/sh", "-c", "printf '%s|%s|%s' \"$PATH\" \"$KRELO_RUNNER_KEPT\" \"$KRELO_RUNNER_NEW\""}, o);
    ::unsetenv("KRELO_RUNNER_KEPT");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes, "/krelo/bin:/bin|kept|new");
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
