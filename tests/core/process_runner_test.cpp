#include "krelo-core/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <utility>

#include "core/core_fixture.h"
#include "krelo-core/platform/name_exchange.h"
#include "krelo-core/tool_paths.h"
#include "protocol/text.h"
#include "support/process_watch.h"

namespace krelo::core {
namespace {

using namespace std::chrono_literals;
using krelo::testing::ToolProcesses;

// A shell snippet's processes report themselves to `watch`: the marker in
// their environment is what tells them from a later process with their pid.
std::vector<std::string> marked(const ToolProcesses& watch) {
    return {"KRELO_FAKE_WRAPPED_PIDS=" + watch.file().string()};
}
std::string report(const std::string& role, const std::string& pid = "$!") {
    return "echo " + role + " " + pid + " >> \"$KRELO_FAKE_WRAPPED_PIDS\"";
}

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

// The cap never splits a character, so capped text is still text.
TEST(ProcessRunner, TheCapCutsAtACharacterBoundary) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t kept;
        bool truncated;
    };
    auto times = [](std::string_view piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    const Case cases[] = {
        {"two-byte characters off the boundary", "a" + times("\xc3\xa9", 600), 999, true},
        {"three-byte characters", times("\xe2\x82\xac", 400), 999, true},
        {"four-byte characters", "ab" + times("\xf0\x9f\x98\x80", 300), 998, true},
        {"two-byte characters on the boundary", times("\xc3\xa9", 600), 1000, true},
        {"ASCII past the cap", std::string(1500, 'x'), 1000, true},
        {"exactly the cap", times("\xe2\x82\xac", 333) + "y", 1000, false},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.path() / "text";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        ProcessOptions o;
        o.max_output_bytes = 1000;
        auto r = run_process({"/bin/sh", "-c", "cat \"$0\"; cat \"$0\" >&2", file.string()}, o);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->stdout_bytes, c.text.substr(0, c.kept));
        EXPECT_EQ(r->stdout_truncated, c.truncated);
        EXPECT_TRUE(protocol::text::is_valid_utf8(r->stdout_bytes));
        EXPECT_EQ(r->stderr_bytes, r->stdout_bytes);
    }
}

TEST(ProcessRunner, TimeOutKillsTheWholeGroup) {
    test::TempDir dir;
    ToolProcesses watch(dir.path() / "pids");
    ProcessOptions o;
    o.timeout = 300ms;
    o.environment = marked(watch);
    auto r = run_process({"/bin/sh", "-c", "sleep 120 & " + report("helper") + "; " + report("child", "$$") + "; sleep 120"},
                         o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status.signal, SIGKILL);
    EXPECT_EQ(r->describe(), "timed out after 300 milliseconds");
    EXPECT_EQ(watch.still_running(), std::vector<std::string>{});
}

// A child that exits by itself before its bound is never timed out, even
// while something it left still holds its pipes past the bound: the exit
// decides, and the drain after it has a bound of its own. The child itself
// exits at once, so the bound is hundreds of times what it needs.
TEST(ProcessRunner, AChildExitingBeforeItsBoundIsNotTimedOut) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> drain;
        const char* helper_sleep;  // then the helper prints "late"
        std::string out;           // what is read
    };
    const Case cases[] = {
        // Read until the pipes close, which here is after the bound.
        {"drain from the exit, past the bound", 30s, "3", "earlylate"},
        // Without a drain bound the time-out ends the reading (and the helper
        // goes); the exit still decides.
        {"no drain bound", std::nullopt, "1000", "early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        ToolProcesses watch(dir.path() / "pids");
        ProcessOptions o;
        o.timeout = 2s;
        o.drain_after_exit = c.drain;
        o.environment = marked(watch);
        auto r = run_process({"/bin/sh", "-c",
                              "(sleep " + std::string(c.helper_sleep) + "; printf late) & " + report("helper") +
                                  "; printf early; exit 7"},
                             o);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->timed_out);
        EXPECT_EQ(r->describe(), "exit status: 7");
        EXPECT_EQ(r->stdout_bytes, c.out);
        EXPECT_EQ(watch.still_running(), std::vector<std::string>{});
    }
}

// A child that ends by itself may leave processes in its group that hold
// no pipe: with end_group_at_exit they go too, without it they are left.
TEST(ProcessRunner, EndGroupAtExitEndsWhatTheChildLeftBehind) {
    for (bool end_group : {true, false}) {
        SCOPED_TRACE(end_group);
        test::TempDir dir;
        ToolProcesses watch(dir.path() / "pids");
        ProcessOptions o;
        o.timeout = 60s;
        o.end_group_at_exit = end_group;
        o.environment = marked(watch);
        auto r = run_process({"/bin/sh", "-c", "sleep 120 >/dev/null 2>&1 & " + report("helper") + "; echo done"}, o);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->status.success());
        EXPECT_EQ(r->stdout_bytes, "done\n");
        ASSERT_EQ(watch.roles(), std::vector<std::string>{"helper"});
        if (end_group) EXPECT_EQ(watch.still_running(), std::vector<std::string>{});
        else EXPECT_TRUE(watch.running(watch.started()[0].second));
    }
}

// A child that ends while something it started still holds its pipes: the
// output is read a bounded time longer, then the leftovers are killed, and
// the child's own exit is what the run reports.
TEST(ProcessRunner, DrainAfterExitIsBoundedAndKillsWhatHoldsThePipes) {
    test::TempDir dir;
    ToolProcesses watch(dir.path() / "pids");
    ProcessOptions o;
    o.timeout = 60s;
    o.drain_after_exit = 300ms;
    o.environment = marked(watch);
    auto started = std::chrono::steady_clock::now();
    auto r = run_process({"/bin/sh", "-c", "printf early; sleep 120 & " + report("helper") + "; printf done >&2; exit 0"}, o);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timed_out);
    EXPECT_TRUE(r->status.success()) << r->describe();
    EXPECT_EQ(r->stdout_bytes, "early");
    EXPECT_EQ(r->stderr_bytes, "done");
    EXPECT_LT(took, 30s);  // neither the helper's 120 s nor the 60 s bound
    EXPECT_EQ(watch.still_running(), std::vector<std::string>{});
}

// Output written between the child's end and the pipes' close is still read.
TEST(ProcessRunner, DrainAfterExitKeepsWhatArrivesInTime) {
    ProcessOptions o;
    o.drain_after_exit = 60s;
    auto r = run_process({"/bin/sh", "-c", "(sleep 0.2; printf late) & printf first"}, o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->stdout_bytes, "firstlate");
}

// With SIGCHLD ignored the child is reaped by the system and its status is
// lost: a run must fail, never pass for a clean exit.
class IgnoredSigchld {
public:
    IgnoredSigchld() { old_ = ::signal(SIGCHLD, SIG_IGN); }
    ~IgnoredSigchld() { ::signal(SIGCHLD, old_); }

private:
    sighandler_t old_;
};

TEST(ProcessRunner, AFailedWaitIsAnErrorNotACleanExit) {
    struct Case {
        const char* name;
        Output out;
        std::optional<std::chrono::milliseconds> timeout, drain;
    };
    const Case cases[] = {
        {"pipes, a bound and a drain", Output::Capture, 20s, 0ms},
        {"pipes and a bound", Output::Capture, 20s, std::nullopt},
        {"pipes without a bound", Output::Capture, std::nullopt, std::nullopt},
        {"no pipes, a bound", Output::Discard, 20s, std::nullopt},
        {"no pipes, no bound", Output::Discard, std::nullopt, std::nullopt},
    };
    IgnoredSigchld ignored;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions o;
        o.stdout_mode = c.out;
        o.stderr_mode = c.out;
        o.timeout = c.timeout;
        o.drain_after_exit = c.drain;
        auto r = run_process({"/bin/sh", "-c", "printf out; exit 3"}, o);
        ASSERT_FALSE(r) << r->describe();
        EXPECT_TRUE(r.error().is(ProcessError::WaitFailed));
        EXPECT_EQ(r.error().message(), "waiting for the child failed: No child processes (os error 10)");
    }
}

// The state letter of /proc/PID/stat ('Z' for a zombie); none once the
// process is gone (reaped).
std::optional<char> proc_state(pid_t pid) {
    // Read with read(2): a process reaped between the open and the read fails
    // the read with ESRCH, which counts as gone (a stream would throw).
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    const std::string stat(buffer, static_cast<std::size_t>(n));
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return std::nullopt;
    return stat[paren + 2];
}

// Waits, bounded many times over what reaping takes, until `pid` is gone.
bool reaped_within(pid_t pid, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (proc_state(pid)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Detached at its bound: the run returns, the child and what it started in
// its group go on, and once the child ends it is reaped, not left a zombie.
// A child that ends before the bound is an ordinary run.
TEST(ProcessRunner, DetachAtTimeoutLeavesTheGroupRunningAndReapsTheChildLater) {
    test::TempDir dir;
    ToolProcesses watch(dir.path() / "pids");
    ProcessOptions o;
    o.timeout = 200ms;
    o.detach_at_timeout = true;
    o.environment = marked(watch);
    auto r = run_process({"/bin/sh", "-c", "sleep 1000 & " + report("helper") + "; " + report("child", "$$") + "; exec sleep 1000"},
                         o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->detached);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->describe(), "still running after 200 milliseconds");
    ASSERT_TRUE(watch.wait_for("child"));
    ASSERT_TRUE(watch.wait_for("helper"));
    std::map<std::string, pid_t> pids;
    for (const auto& [role, pid] : watch.started()) pids[role] = pid;
    EXPECT_TRUE(watch.running(pids["child"]));
    EXPECT_TRUE(watch.running(pids["helper"]));
    EXPECT_EQ(::getpgid(pids["helper"]), pids["child"]);

    ASSERT_EQ(::kill(-pids["child"], SIGKILL), 0);
    EXPECT_TRUE(reaped_within(pids["child"], 30s)) << "state " << proc_state(pids["child"]).value_or('?');
    EXPECT_EQ(watch.still_running(), std::vector<std::string>{});

    o.timeout = 60s;
    auto quick = run_process({"/bin/sh", "-c", "printf done; exit 3"}, o);
    ASSERT_TRUE(quick);
    EXPECT_FALSE(quick->detached);
    EXPECT_EQ(quick->describe(), "exit status: 3");
    EXPECT_EQ(quick->stdout_bytes, "done");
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
    EXPECT_TRUE(r.error().is(ProcessError::StartFailed));
    EXPECT_FALSE(run_process({"krelo-no-such-tool-anywhere"}));
}

// A bare name is found in PATH's absolute entries only: an empty or relative
// entry would start whatever the working directory holds under that name.
TEST(ProcessRunner, ABareNameIsNeverFoundInTheWorkingDirectory) {
    test::TempDir dir;
    test::write_script(dir.path() / "krelo-bare-tool", "echo working-directory");
    test::write_script(dir.path() / "bin" / "krelo-bare-tool", "echo relative-entry");
    test::write_script(dir.path() / "abs" / "krelo-bare-tool", "echo absolute-entry");
    const std::string abs = (dir.path() / "abs").string();
    struct Case {
        std::string path;
        std::optional<std::string> ran;  // none: not found
    } cases[] = {
        {":/usr/bin:/bin", std::nullopt},
        {"/usr/bin::/bin", std::nullopt},
        {".:/usr/bin", std::nullopt},
        {"bin:/usr/bin", std::nullopt},
        {":bin:" + abs, "absolute-entry\n"},
        {abs + ":", "absolute-entry\n"},
    };
    struct InDirectory {
        std::filesystem::path previous = std::filesystem::current_path();
        explicit InDirectory(const std::filesystem::path& to) { std::filesystem::current_path(to); }
        ~InDirectory() { std::filesystem::current_path(previous); }
    } in_dir(dir.path());
    test::EnvGuard env;
    for (const auto& c : cases) {
        env.set("PATH", c.path);
        auto r = run_process({"krelo-bare-tool"});
        if (!c.ran) {
            ASSERT_FALSE(r) << c.path << " ran: " << r->stdout_bytes;
            EXPECT_TRUE(r.error().is(ProcessError::StartFailed)) << c.path;
            EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)") << c.path;
        } else {
            ASSERT_TRUE(r) << c.path;
            EXPECT_EQ(r->stdout_bytes, *c.ran) << c.path;
        }
    }
}

// A bare name is never run from where another account could have put it:
// a folder open to others, or a program of another user, is passed over.
TEST(ProcessRunner, ABareNameOthersCouldReplaceIsPassedOver) {
    test::TempDir dir;
    const auto open_dir = dir.path() / "open", theirs = dir.path() / "theirs", own = dir.path() / "own";
    test::write_script(open_dir / "krelo-bare-tool", "echo open-folder");
    ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
    test::write_script(theirs / "krelo-bare-tool", "echo their-program");
    ASSERT_EQ(::chmod((theirs / "krelo-bare-tool").c_str(), 0755), 0);
    if (::chown((theirs / "krelo-bare-tool").c_str(), 65534, 65534) != 0 || ::geteuid() == 65534)
        GTEST_SKIP() << "only root can give a file away";
    test::write_script(own / "krelo-bare-tool", "echo own-program");
    struct Case {
        std::string path;
        std::string ran;
    } cases[] = {
        {open_dir.string() + ":" + own.string(), "own-program\n"},
        {theirs.string() + ":" + own.string(), "own-program\n"},
    };
    test::EnvGuard env;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        env.set("PATH", c.path);
        auto r = run_process({"krelo-bare-tool"});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->stdout_bytes, c.ran);
    }
}

// Another account's exchange of two names in a folder it can write, made in
// the instant between the check and the spawn: whatever the check passed is
// what runs, or nothing does. Only a tool whose whole way is the user's runs.
struct Exchange {
    std::filesystem::path a, b;
};
std::optional<Exchange> g_exchange_at_spawn;
void exchange_at_spawn(const std::string&) {
    if (auto e = std::exchange(g_exchange_at_spawn, std::nullopt)) {
        ASSERT_EQ(platform::exchange_names(e->a, e->b), 0);
    }
}

TEST(ProcessRunner, TheProgramCheckedIsTheProgramRun) {
    struct Row {
        const char* name;
        // Builds the row under the folder given; returns the search folder
        // holding krelo-checked-tool and the exchange another account makes.
        std::function<std::pair<std::filesystem::path, Exchange>(const std::filesystem::path&,
                                                                 const std::string& evil)>
            build;
        bool runs;
    };
    const std::string original = "echo original";
    const Row rows[] = {
        {"the tool directly in a trusted folder",
         [&](const std::filesystem::path& at, const std::string& evil) {
             test::write_script(at / "own" / "krelo-checked-tool", original);
             // Beside the way, where another account may write.
             test::write_script(at / "open" / "krelo-checked-tool", evil);
             test::write_script(at / "open" / "other", evil);
             ::chmod((at / "open").c_str(), 0777);
             return std::pair{at / "own", Exchange{at / "open" / "krelo-checked-tool", at / "open" / "other"}};
         },
         true},
        {"a link into a folder open to all",
         [&](const std::filesystem::path& at, const std::string& evil) {
             test::write_script(at / "open" / "krelo-checked-tool", original);
             test::write_script(at / "open" / "swapped-in", evil);
             ::chmod((at / "open").c_str(), 0777);
             std::filesystem::create_directories(at / "own");
             std::filesystem::create_symlink(at / "open" / "krelo-checked-tool", at / "own" / "krelo-checked-tool");
             return std::pair{at / "own", Exchange{at / "open" / "krelo-checked-tool", at / "open" / "swapped-in"}};
         },
         false},
        {"a trusted folder under a folder open to all",
         [&](const std::filesystem::path& at, const std::string& evil) {
             test::write_script(at / "open" / "own" / "krelo-checked-tool", original);
             test::write_script(at / "open" / "theirs" / "krelo-checked-tool", evil);
             ::chmod((at / "open").c_str(), 0777);
             return std::pair{at / "open" / "own", Exchange{at / "open" / "own", at / "open" / "theirs"}};
         },
         false},
    };
    struct Driver {
        const char* name;
        std::function<protocol::Result<ProcessOutput>(const std::filesystem::path& folder)> run;
    };
    test::EnvGuard env;
    const Driver drivers[] = {
        {"a bare name on PATH",
         [&](const std::filesystem::path& folder) {
             env.set("PATH", folder.string());
             return run_process({"krelo-checked-tool"});
         }},
        {"a path run as a trusted program",
         [&](const std::filesystem::path& folder) {
             ProcessOptions o;
             o.program_check = ProgramCheck::Trusted;
             return run_process({(folder / "krelo-checked-tool").string()}, o);
         }},
    };
    const auto previous = set_before_spawn_for_testing(exchange_at_spawn);
    for (const auto& driver : drivers)
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(driver.name) + ", " + row.name);
            test::TempDir dir;
            const auto evil_ran = dir.path() / "evil-ran";
            auto [folder, exchange] = row.build(dir.path(), ": > '" + evil_ran.string() + "'; echo evil");
            g_exchange_at_spawn = exchange;
            auto r = driver.run(folder);
            g_exchange_at_spawn.reset();
            EXPECT_FALSE(std::filesystem::exists(evil_ran)) << "the swapped-in program ran";
            if (row.runs) {
                EXPECT_TRUE(r && r->stdout_bytes == "original\n") << (r ? r->stdout_bytes : r.error().message());
            } else {
                EXPECT_TRUE(!r && r.error().is(ProcessError::StartFailed)) << "ran: " << (r ? r->stdout_bytes : "");
            }
        }
    set_before_spawn_for_testing(previous);
}

// A trusted program that another account cannot change is run from where
// it was checked, its own name kept: a script is handed that path, so one
// installed as a link still sees the name it was installed under, and a
// program another account could change is refused with the reason.
TEST(ProcessRunner, ATrustedProgramKeepsItsNameAndARefusalSaysWhy) {
    test::TempDir dir;
    test::write_script(dir.path() / "lib" / "tool.sh", "printf '%s %s' \"${0##*/}\" \"$*\"");
    std::filesystem::create_directories(dir.path() / "bin");
    std::filesystem::create_symlink(dir.path() / "lib" / "tool.sh", dir.path() / "bin" / "krelo-named-tool");
    ProcessOptions o;
    o.program_check = ProgramCheck::Trusted;
    auto r = run_process({(dir.path() / "bin" / "krelo-named-tool").string(), "a"}, o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout_bytes, "krelo-named-tool a");

    ASSERT_EQ(::chmod((dir.path() / "lib").c_str(), 0777), 0);
    r = run_process({(dir.path() / "bin" / "krelo-named-tool").string(), "a"}, o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ProcessError::StartFailed));
    EXPECT_EQ(r.error().message(), (dir.path() / "lib").string() + ": writable by other users");
    // Run as given, as before: the check is the agents' tools' own.
    auto given = run_process({(dir.path() / "bin" / "krelo-named-tool").string(), "a"});
    ASSERT_TRUE(given) << given.error().message();
}

// The daemon hands every child the search path it trusts, never its own
// PATH, and a caller's PATH still wins. A bare name is still looked up in
// ours (the daemon's own tools are wherever its PATH has them), each
// candidate judged by the trust rule.
// The PATH in `env`'s listing, or "unset".
std::string path_line(const std::string& listing) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("PATH=")) return line.substr(5);
    return "unset";
}

std::optional<std::string> g_child_path;
std::optional<std::string> child_path_for_test() { return g_child_path; }

TEST(ProcessRunner, TheChildSearchPathReplacesOurs) {
    test::TempDir dir;
    test::write_script(dir.path() / "ours" / "krelo-bare-tool", "exec /usr/bin/env");
    const std::string ours = (dir.path() / "ours").string(), given = (dir.path() / "given").string();
    test::EnvGuard env;
    env.set("PATH", ours);
    struct Row {
        const char* name;
        bool provider;
        std::optional<std::string> provided;
        std::vector<std::string> environment;
        std::string child_path;  // "unset": none
    };
    const Row rows[] = {
        {"no provider: ours", false, std::nullopt, {}, ours},
        {"the provided path", true, given, {}, given},
        {"none provided: no PATH at all", true, std::nullopt, {}, "unset"},
        {"the caller's PATH wins", true, given, {"PATH=/c"}, "/c"},
        {"the caller's PATH left out", false, std::nullopt, {"PATH"}, "unset"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        g_child_path = row.provided;
        const auto previous = set_child_search_path(row.provider ? child_path_for_test : nullptr);
        ProcessOptions o;
        o.environment = row.environment;
        // Found in our PATH whatever the child is handed; env shows what
        // that was (the shell would make up a PATH where it has none).
        auto bare = run_process({"krelo-bare-tool"}, o);
        set_child_search_path(previous);
        ASSERT_TRUE(bare) << bare.error().message();
        EXPECT_EQ(path_line(bare->stdout_bytes), row.child_path);
    }
}

// Once the service is ending nothing is started and a run under way does
// not count: an error of its own kind, never a start failure (which callers
// read as a missing tool).
TEST(ProcessRunner, TheServiceEndingIsAnErrorOfItsOwn) {
    test::TempDir dir;
    const auto ran = dir.path() / "ran";
    {
        ScopedTerminationBegunForTesting ending;
        EXPECT_TRUE(termination_begun());
        auto r = run_process({"/bin/sh", "-c", "touch \"$0\"", ran.string()});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(ProcessError::Ending));
        EXPECT_FALSE(r.error().is(ProcessError::StartFailed));
        auto piped = PipedChild::start({"/bin/cat"});
        ASSERT_FALSE(piped);
        EXPECT_TRUE(piped.error().is(ProcessError::Ending));
    }
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_FALSE(termination_begun());

    // The child waits for the termination to begin, then exits 0.
    const auto started = dir.path() / "started", release = dir.path() / "release";
    std::optional<ScopedTerminationBegunForTesting> ending;
    std::thread terminate([&] {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        ending.emplace();
        test::write_text(release, "");
    });
    ProcessOptions o;
    o.timeout = 120s;
    auto r = run_process({"/bin/sh", "-c", "touch \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.01; done; exit 0",
                          started.string(), release.string()},
                         o);
    terminate.join();
    ASSERT_FALSE(r) << r->describe();
    EXPECT_TRUE(r.error().is(ProcessError::Ending));
    ending.reset();
    EXPECT_TRUE(run_process({"/bin/true"}));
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
