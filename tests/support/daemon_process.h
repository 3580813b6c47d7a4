// Starts the real krelo-service in a temporary support directory and talks to
// it over its real socket.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace krelo::testing {

std::filesystem::path krelo_service_program();
std::filesystem::path krelo_client_program();

struct ProgramRun {
    int status = -1;  // the exit status, or 128 + the signal
    std::string out, err;
};
// Where a program's standard output goes: a file in `dir` read back into the
// result, the full device, or a pipe whose reader has already gone.
enum class StdoutTo { File, DevFull, ClosedPipe };
// Runs a program to its end with exactly this environment and standard input
// from /dev/null; its standard error goes through a file in `dir`.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::filesystem::path& dir,
                       StdoutTo to = StdoutTo::File);
// The same in two steps, for programs that run side by side: their output
// files in `dir` are named after `tag`.
struct StartedProgram {
    pid_t pid = -1;
    std::filesystem::path out, err;
    StdoutTo to = StdoutTo::File;
};
StartedProgram start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, const std::filesystem::path& dir,
                             const std::string& tag, StdoutTo to = StdoutTo::File);
ProgramRun finish_program(const StartedProgram& started);
std::string read_text(const std::filesystem::path& path);

// The argument and environment vectors execve wants, built before a fork so
// the child allocates nothing.
class ExecVectors {
public:
    ExecVectors(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env);
    char* const* argv() { return argv_.data(); }
    char* const* envp() { return envp_.data(); }

private:
    std::vector<std::string> argv_text_, env_text_;
    std::vector<char*> argv_, envp_;
};

class DaemonProcess {
public:
    DaemonProcess();
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path support_dir() const { return root_ / "support"; }
    std::filesystem::path socket_path() const { return support_dir() / "krelo-service.sock"; }
    std::map<std::string, std::string>& env() { return env_; }

    // Starts `krelo-service serve --socket S` (plus extra arguments) and waits
    // until the socket answers connections.
    bool start(const std::vector<std::string>& extra_args = {}, mode_t child_umask = 022);
    // Runs the program to its end; returns the exit status.
    int run(const std::vector<std::string>& args, mode_t child_umask = 022);
    // Waits for a started daemon to exit; its exit status, or none after the wait.
    std::optional<int> wait_exit(int seconds);
    // Sends a signal to the started daemon.
    void send_signal(int signo) const;
    void stop();
    std::string stderr_text() const;
    // Everything the runs so far wrote to standard output.
    std::string stdout_text() const;
    std::string control_token() const;

    // One exchange: writes the bytes, half-closes when asked, reads the answer.
    std::string request(const std::string& bytes, bool half_close = true) const;
    int connect_socket() const;

private:
    std::filesystem::path root_;
    std::map<std::string, std::string> env_;
    pid_t pid_ = -1;
    pid_t spawn(const std::vector<std::string>& args, mode_t child_umask);
};

// Reads everything until the peer closes.
std::string read_all(int fd);

}  // namespace krelo::testing
