// Runs a child process from an argument vector, never through a shell. The
// child gets its own process group; both output pipes are drained while
// waiting (with a cap per stream); on time-out the whole group is killed and
// the child reaped, so no caller is left with a zombie or a blocked pipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"

namespace krelo::core {

enum class Stdin { DevNull, Inherit };
// Capture: read into the result. Discard: /dev/null. Inherit: the caller's
// stream. ToStderr (standard output only): the caller's standard error, for
// a child whose output must not mix into a document on standard output.
enum class Output { Capture, Discard, Inherit, ToStderr };

struct ProcessOptions {
    Stdin stdin_mode = Stdin::DevNull;
    Output stdout_mode = Output::Capture;
    Output stderr_mode = Output::Capture;
    // Bytes kept per stream; the rest is read and dropped.
    std::size_t max_output_bytes = 4 * 1024 * 1024;
    // No limit when absent.
    std::optional<std::chrono::milliseconds> timeout;
    // "NAME=value" entries that replace or add to the inherited environment.
    std::vector<std::string> environment;
    // Once the child itself has exited, how long its output is still read.
    // Then what is buffered is taken, and when a process it left behind still
    // holds a pipe, the rest of its process group is killed and the pipes are
    // closed. None: read until every writer has closed them (or the time-out).
    std::optional<std::chrono::milliseconds> drain_after_exit;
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
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    // Asking for the child's state failed: its group was killed and `status`
    // says nothing.
    bool wait_failed = false;
    // The bound that ended a timed-out run.
    std::chrono::milliseconds timeout{0};

    // How the run ended: "timed out after N seconds" (or milliseconds) when
    // the runner killed it at its time-out, else the exit description.
    std::string describe() const;
};

// Fails only when the process cannot be started (the error is the
// platform's text for it, e.g. "No such file or directory (os error 2)").
// argv[0] without a "/" is looked up on PATH.
protocol::Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                            const ProcessOptions& options = {});

ExitStatus exit_status_from_wait(int wait_status);

// The words of an argv joined by single spaces, for messages.
std::string joined_args(const std::vector<std::string>& argv);

// A child the caller converses with: its standard input and output are pipes
// (standard error goes to /dev/null), it runs in its own process group, and
// ending the object kills that group and reaps the child.
class PipedChild {
public:
    // Fails only when the process cannot be started.
    static protocol::Result<PipedChild> start(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& environment = {});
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
    // Kills the process group and reaps the child; later calls do nothing.
    void kill_and_wait();

private:
    PipedChild() = default;
    int pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
};

}  // namespace krelo::core
