// The runner's environment overrides, its stop at the child's own exit, and
// the piped child a caller converses with.
#include "krelo-core/process_runner.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "core/core_fixture.h"

namespace krelo::core {
namespace {

using namespace std::chrono_literals;

TEST(ProcessRunner, EnvironmentOverridesReplaceByName) {
    test::EnvGuard env;
    env.set("KRELO_RUNNER_PROBE", "old");
    ProcessOptions o;
    o.environment = {"KRELO_RUNNER_PROBE=new", "KRELO_RUNNER_ADDED=1"};
    auto r = run_process({"/bin/sh", "-c", "printf '%s %s' \"$KRELO_RUNNER_PROBE\" \"$KRELO_RUNNER_ADDED\"; env | grep -c KRELO_RUNNER_PROBE"}, o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes, "new 11\n");
}

TEST(ProcessRunner, NoDrainAfterExitEndsADescendantHoldingThePipes) {
    test::TempDir dir;
    const auto marker = dir.path() / "late";
    ProcessOptions o;
    o.timeout = 10s;
    o.drain_after_exit = 0ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process({"/bin/sh", "-c", "(sleep 1; touch '" + marker.string() + "') & echo done; exit 4"}, o);
    ASSERT_TRUE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->status.describe(), "exit status: 4");
    EXPECT_EQ(r->stdout_bytes, "done\n");
    ::usleep(1'300'000);
    EXPECT_FALSE(std::filesystem::exists(marker));  // ended with the group
    // A descendant that writes without end is drained for a bounded while.
    o.max_output_bytes = 1000;
    r = run_process({"/bin/sh", "-c", "yes & sleep 0.1; exit 0"}, o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status.success());
    EXPECT_TRUE(r->stdout_truncated);
    // Without the option the run waits for the pipes to close.
    o.drain_after_exit.reset();
    o.timeout = 300ms;
    r = run_process({"/bin/sh", "-c", "sleep 5 & echo done"}, o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
}

TEST(PipedChild, ConversesAndEndsTheGroup) {
    auto child = PipedChild::start({"/bin/sh", "-c", "read line; echo \"got $line\"; sleep 30"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->write_stdin("hello\n"));
    child->close_stdin();
    std::string out;
    char buf[64];
    while (out.find('\n') == std::string::npos) {
        ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
        ASSERT_GT(n, 0);
        out.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(out, "got hello\n");
    const auto start = std::chrono::steady_clock::now();
    child->kill_and_wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(PipedChild::start({"/nonexistent/tool"}));
}

TEST(PipedChild, WritingToAChildThatLeftIsAnErrorNotASignal) {
    auto child = PipedChild::start({"/bin/sh", "-c", "exec 0<&-; exit 0"});
    ASSERT_TRUE(child);
    ::usleep(200'000);
    const std::string big(1 << 20, 'x');
    EXPECT_FALSE(child->write_stdin(big));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
}  // namespace krelo::core
