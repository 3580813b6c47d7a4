// Runs a child process from an argument vector, never through a shell. The
// child gets its own process group; both output pipes are drained while
// waiting (with a cap per stream); on time-out the whole group is killed and
// the child reaped, so no caller is left with a zombie or a blocked pipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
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
    // Once the child has ended, how long its output is still read. When the
    // pipes are still open after that (a process it left behind holds them),
    // the rest of its process group is killed and the pipes are closed. None:
    // read until every writer has closed them (or the time-out).
    std::optional<std::chrono::milliseconds> drain_after_exit;
    // Variables set in the child's environment, replacing inherited ones of
    // the same name; the rest is inherited.
    std::vector<std::pair<std::string, std::string>> set_env;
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
    // The bound that ended a timed-out run.
    std::chrono::milliseconds timeout{0};
    // Asking for the child's state failed: its group was killed and `status`
    // says nothing.
    bool wait_failed = false;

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

}  // namespace krelo::core
