// Runs a child process from an argument vector, never through a shell. The
// child gets descriptors 0 to 2 only, whatever this process has open, and
// none of our secrets in its environment. It gets its own process group;
// both output pipes are drained while waiting (with a cap per stream); on
// time-out the whole group is killed and the child reaped, so no caller is
// left with a zombie or a blocked pipe.
// Every child the runner starts is known until it is reaped, so that the
// daemon's termination can end their groups too.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"

namespace krelo::core {

// The kind of a run's error: the child could not be started, asking for its
// state failed (reaped elsewhere, SIGCHLD ignored), so how it ended is not
// known, or the daemon is ending (see termination_begun): no child is started
// then, and a run that was under way meanwhile may have been ended by the
// termination's sweep, so what it gave is not the tool's answer. Ending is
// never "the tool is missing".
enum class ProcessError { StartFailed, WaitFailed, Ending };

enum class Stdin { DevNull, Inherit };
// How an argv[0] path is taken. AsGiven: it runs as it is. Trusted, for the
// agents' tools: it runs only when no other account could change the program
// or anything on the way to it (trusted_folder_path for its folder,
// trusted_program_path for the program), and it runs from the place that was
// checked: its folder's real path and its own name, so that a script still
// sees the name it was installed under. A script runs through the
// interpreter its "#!" line names, judged by the same rule and found, for
// `env NAME`, on the PATH the child gets (program_start.h: interpreted_start):
// the interpreter's checked place is its argv[0], then its argument, the
// script's checked place and the caller's arguments. A bare name found on
// PATH is always judged and run so; a binary's argv[0] is passed on as given
// either way.
enum class ProgramCheck { AsGiven, Trusted };

// Capture: read into the result. Discard: /dev/null. Inherit: the caller's
// stream. ToStderr (standard output only): the caller's standard error, for
// a child whose output must not mix into a document on standard output.
enum class Output { Capture, Discard, Inherit, ToStderr };

// The variables that carry a secret of Krelo's. A child never inherits
// them: the control token in an agent tool's environment would reach
// whatever the agent runs, which could then drive the control API. Only a
// caller that names one in ProcessOptions::environment hands it on.
inline constexpr std::string_view kSecretEnvironmentVariables[] = {"KRELO_SERVICE_CONTROL_TOKEN"};

struct ProcessOptions {
    Stdin stdin_mode = Stdin::DevNull;
    Output stdout_mode = Output::Capture;
    Output stderr_mode = Output::Capture;
    // Bytes kept per stream; the rest is read and dropped. The cut falls on
    // a UTF-8 character boundary, so capped text is still text.
    std::size_t max_output_bytes = 4 * 1024 * 1024;
    // No limit when absent.
    std::optional<std::chrono::milliseconds> timeout;
    // "NAME=value" entries that replace or add to the inherited environment
    // (which lacks kSecretEnvironmentVariables); a "NAME" entry alone leaves
    // that variable out. A PATH named here wins over the child search path.
    std::vector<std::string> environment;
    ProgramCheck program_check = ProgramCheck::AsGiven;
    // Once the child itself has exited, how long its output is still read
    // (counted from the exit, whatever the time-out). Then what is buffered
    // is taken, and when a process it left behind still holds a pipe, the
    // rest of its process group is killed and the pipes are closed. None:
    // read until every writer has closed them, or until the time-out. A
    // child that exited before its time-out is never reported as timed out.
    std::optional<std::chrono::milliseconds> drain_after_exit;
    // Once the child has exited, kill whatever it left in its process group:
    // for the agents' tools, nothing the daemon started outlives the run.
    bool end_group_at_exit = false;
    // At the time-out, stop waiting instead of killing: the child and its
    // group are left running (a browser opener runs the browser it started
    // in the foreground), our ends of its pipes are closed, and a thread of
    // the runner reaps the child whenever it ends. The run reports `detached`.
    bool detach_at_timeout = false;
};

struct ExitStatus {
    bool exited = false;  // normal exit (else ended by a signal)
    int code = 0;         // the exit code when `exited`
    int signal = 0;       // the signal number otherwise
    bool core_dumped = false;

    bool success() const { return exited && code == 0; }
    // "exit status: N" or "signal: N (SIGNAME)", then " (core dumped)" when
    // a core was written.
    std::string describe() const;
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct ProcessOutput {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool timed_out = false;
    // Still running at the time-out and left so (detach_at_timeout): no
    // status; what it printed up to then was kept.
    bool detached = false;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    // The bound that ended a timed-out or detached run.
    std::chrono::milliseconds timeout{0};

    // How the run ended: "timed out after N seconds" (or milliseconds) when
    // the runner killed it at its time-out, "still running after N seconds"
    // when it was left running, else the exit description.
    std::string describe() const;
};

// Fails when the process cannot be started (kind StartFailed, the platform's
// text for it, e.g. "No such file or directory (os error 2)", or the trust
// rule's refusal of a Trusted program or of its interpreter, the latter
// beginning "its interpreter NAME: "), when asking for its state failed
// (kind WaitFailed: its group is killed and no status is made up), or when
// the daemon's termination had begun before the run ended (kind Ending).
// argv[0] without a "/" is looked up in the absolute entries of our PATH
// (without one, "/bin:/usr/bin", as execvp does), never in the working
// directory, and only where the trust rule holds (ProgramCheck::Trusted, a
// candidate whose interpreter is refused passed over); the child's own PATH
// (set_child_search_path) is what it is handed, and where `env NAME` is
// found.
protocol::Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                            const ProcessOptions& options = {});

ExitStatus exit_status_from_wait(int wait_status);

// The PATH every child of this process gets unless its caller names one:
// the daemon hands its children only the search folders its trust check
// accepts, its own PATH never. The function answers none when no PATH can be
// given; the child then gets no PATH at all rather than ours. Without a
// function (the client, and until the daemon sets one) a child inherits our
// PATH. Returns the previous one.
using ChildSearchPathFunction = std::optional<std::string> (*)();
ChildSearchPathFunction set_child_search_path(ChildSearchPathFunction function);

// Test seam: called with the path about to be spawned (a script's judged
// interpreter), once every check of the program is done (another account's
// renames land here). Returns the previous one.
using BeforeSpawnFunction = void (*)(const std::string& program);
BeforeSpawnFunction set_before_spawn_for_testing(BeforeSpawnFunction function);

// The words of an argv joined by single spaces, for messages.
std::string joined_args(const std::vector<std::string>& argv);

// A child the caller converses with: its standard input and output are pipes
// (standard error goes to /dev/null), it starts as run_process's children
// do (descriptors and environment), it runs in its own process group, and
// ending the object kills that group (the child and whatever it started
// there) and reaps the child.
class PipedChild {
public:
    // Fails only when the process cannot be started (StartFailed), or with
    // Ending once the daemon's termination has begun.
    static protocol::Result<PipedChild> start(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& environment = {},
                                              ProgramCheck check = ProgramCheck::AsGiven);
    PipedChild(PipedChild&& other) noexcept;
    PipedChild& operator=(PipedChild&&) = delete;
    PipedChild(const PipedChild&) = delete;
    ~PipedChild();

    // -1 once closed.
    int stdin_fd() const { return stdin_fd_; }
    int stdout_fd() const { return stdout_fd_; }
    // Writes all of `bytes`, retrying interrupted writes; false on a write
    // error, also when the child has closed its end (no SIGPIPE is raised).
    bool write_stdin(std::string_view bytes);
    void close_stdin();
    // Hands the read end over; the caller closes it.
    int release_stdout();
    // Kills the process group and reaps the child: how it ended (its own
    // exit when it had ended before, else the kill), or a WaitFailed error.
    // Later calls do nothing and fail.
    protocol::Result<ExitStatus> kill_and_wait();

private:
    PipedChild() = default;
    int pid_ = -1;
    int slot_ = -1;  // in the registry of live children
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
};

// The daemon's SIGTERM and SIGINT: the process groups of every child the
// runner has started and not yet reaped are killed and those children
// reaped, then the process ends by the same signal, as without a handler.
// The handler only writes to a pipe; a thread of its own does the rest. A
// SIGINT that was ignored when this is called stays ignored.
// Also restores SIGCHLD's default action: an ignored SIGCHLD, inherited from
// whoever started us, would make every child's exit status unknowable.
// Call once, early in main; later calls do nothing.
void install_termination_handling();

// True once the daemon's termination has begun (it never ends again): from
// then on nothing the agents' tools report is a reading of the agent, and
// nothing is to be recorded from it.
bool termination_begun();

// Tests only: the runner refuses and reports runs as once termination has
// begun, without ending anything, for the object's lifetime.
class ScopedTerminationBegunForTesting {
public:
    ScopedTerminationBegunForTesting();
    ~ScopedTerminationBegunForTesting();
    ScopedTerminationBegunForTesting(const ScopedTerminationBegunForTesting&) = delete;
    ScopedTerminationBegunForTesting& operator=(const ScopedTerminationBegunForTesting&) = delete;
};

}  // namespace krelo::core
