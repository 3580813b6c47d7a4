// The runner's environment overrides, its stop at the child's own exit, and
// the piped child a caller converses with.
#include "krelo-core/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "core/core_fixture.h"
#include "support/process_watch.h"

namespace krelo::core {
namespace {

using namespace std::chrono_literals;
using krelo::testing::ToolProcesses;

// Stands for a tool whose program is a wrapper around a worker child.
std::string wrapped_tool() { return std::string(KRELO_TEST_DIR) + "/tools/agents-install/fake-wrapped-agent"; }

std::string read_line(int fd) {
    std::string out;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
    return out;
}

TEST(ProcessRunner, EnvironmentOverridesReplaceByName) {
    test::EnvGuard env;
    env.set("KRELO_RUNNER_PROBE", "old");
    ProcessOptions o;
    o.environment = {"KRELO_RUNNER_PROBE=new", "KRELO_RUNNER_ADDED=1"};
    auto r = run_process({"/bin/sh", "-c", "printf '%s %s' \"$KRELO_RUNNER_PROBE\" \"$KRELO_RUNNER_ADDED\"; env | grep -c KRELO_RUNNER_PROBE"}, o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes, "new 11\n");
}

// What the daemon holds open without close-on-exec (a library's socket
// pair, a connection to the backend) and the control token in its own
// environment never reach a child, whichever way it is started; the rest
// of the environment and the caller's own entries do.
TEST(ChildStart, AChildGetsTheStandardDescriptorsAndNoSecret) {
    test::EnvGuard env;
    env.set("KRELO_SERVICE_CONTROL_TOKEN", "token-held-by-the-daemon");
    env.set("KRELO_CHILD_KEPT", "kept");
    int pair[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    // ls runs as the shell's child and lists the shell's descriptors, so the
    // listing's own handle is not among them. Only the variables in question
    // are printed: the whole environment could hold secrets of the machine.
    const std::string probe =
        "ls /proc/$$/fd; echo \"token:${KRELO_SERVICE_CONTROL_TOKEN-unset} kept:$KRELO_CHILD_KEPT"
        " given:$KRELO_CHILD_GIVEN\"; true";
    const std::vector<std::string> given = {"KRELO_CHILD_GIVEN=given"};
    struct Case {
        const char* way;
        std::function<std::string()> output;
    };
    const Case cases[] = {
        {"run_process",
         [&] {
             ProcessOptions o;
             o.environment = given;
             auto r = run_process({"/bin/sh", "-c", probe}, o);
             return r ? r->stdout_bytes : "not run: " + r.error().message();
         }},
        {"PipedChild",
         [&] {
             auto child = PipedChild::start({"/bin/sh", "-c", probe}, given);
             if (!child) return "not started: " + child.error().message();
             child->close_stdin();
             std::string out;
             char buf[4096];
             for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;)
                 out.append(buf, static_cast<std::size_t>(n));
             return out;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        EXPECT_EQ(c.output(), "0\n1\n2\ntoken:unset kept:kept given:given\n");
    }
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(file);
}

TEST(ProcessRunner, NoDrainAfterExitEndsADescendantHoldingThePipes) {
    test::TempDir dir;
    ToolProcesses watch(dir.path() / "pids");
    ProcessOptions o;
    o.timeout = 60s;
    o.drain_after_exit = 0ms;
    o.environment = {"KRELO_FAKE_WRAPPED_PIDS=" + watch.file().string()};
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process({"/bin/sh", "-c", "sleep 120 & echo helper $! >> \"$KRELO_FAKE_WRAPPED_PIDS\"; echo done; exit 4"}, o);
    ASSERT_TRUE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the helper's 120 s
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->status.describe(), "exit status: 4");
    EXPECT_EQ(r->stdout_bytes, "done\n");
    EXPECT_EQ(watch.still_running(), std::vector<std::string>{});  // ended with the group
    // A descendant that writes without end is drained for a bounded while.
    o.max_output_bytes = 1000;
    r = run_process({"/bin/sh", "-c", "yes & sleep 0.1; exit 0"}, o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status.success());
    EXPECT_TRUE(r->stdout_truncated);
    // Without the option the run waits for the pipes to close: a child still
    // running at the bound is timed out.
    o.drain_after_exit.reset();
    o.timeout = 300ms;
    r = run_process({"/bin/sh", "-c", "echo done; sleep 120"}, o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
}

// The child and everything it started in its group end with the session,
// however the session ends; a child that ended by itself reports its exit.
TEST(PipedChild, NothingOfTheToolOutlivesTheSession) {
    enum class End { KillAndWait, Destroy, ChildEndsFirst };
    struct Case {
        const char* name;
        End end;
        std::vector<std::string> roles;
    };
    const Case cases[] = {
        {"closed while conversing", End::KillAndWait, {"wrapper", "worker"}},
        {"destroyed while conversing", End::Destroy, {"wrapper", "worker"}},
        {"ended by itself, leaving a helper", End::ChildEndsFirst, {"wrapper", "worker", "helper"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        ToolProcesses watch(dir.path() / "pids");
        std::optional<PipedChild> child;
        {
            auto started = PipedChild::start(
                {wrapped_tool(), "app-server"},
                {"KRELO_FAKE_WRAPPED_PIDS=" + watch.file().string(), "KRELO_FAKE_WRAPPED_MODE=converse"});
            ASSERT_TRUE(started);
            child.emplace(std::move(*started));
        }
        ASSERT_TRUE(child->write_stdin("hello\n"));
        EXPECT_EQ(read_line(child->stdout_fd()), "got hello");
        if (c.end == End::ChildEndsFirst) {
            child->close_stdin();
            EXPECT_EQ(read_line(child->stdout_fd()), "");  // its end of the pipe closed
            ASSERT_TRUE(watch.wait_for("helper"));
        }
        EXPECT_EQ(watch.roles(), c.roles);
        if (c.end == End::Destroy) {
            child.reset();
        } else {
            auto ended = child->kill_and_wait();
            ASSERT_TRUE(ended) << ended.error().message();
            EXPECT_EQ(ended->describe(), c.end == End::ChildEndsFirst ? "exit status: 0" : "signal: 9 (SIGKILL)");
            EXPECT_FALSE(child->kill_and_wait());  // once only
        }
        EXPECT_EQ(watch.still_running(), std::vector<std::string>{});
    }
}

TEST(PipedChild, ConversesAndAStartFailureIsAnError) {
    auto child = PipedChild::start({"/bin/sh", "-c", "read line; echo \"got $line\"; sleep 120"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->write_stdin("hello\n"));
    child->close_stdin();
    EXPECT_EQ(read_line(child->stdout_fd()), "got hello");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(child->kill_and_wait());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the child's 120 s
    auto missing = PipedChild::start({"/nonexistent/tool"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ProcessError::StartFailed));
}

// A child reaped by the system (SIGCHLD ignored) has no status to give.
TEST(PipedChild, AFailedWaitIsAnError) {
    sighandler_t old = ::signal(SIGCHLD, SIG_IGN);
    auto child = PipedChild::start({"/bin/sh", "-c", "exit 3"});
    ASSERT_TRUE(child);
    EXPECT_EQ(read_line(child->stdout_fd()), "");
    auto ended = child->kill_and_wait();
    ::signal(SIGCHLD, old);
    ASSERT_FALSE(ended) << ended->describe();
    EXPECT_TRUE(ended.error().is(ProcessError::WaitFailed));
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
