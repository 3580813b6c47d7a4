/*
 * Runs programs as child processes with a chosen environment and captured output, and drives a
 * daemon over its Unix socket. One-shot programs go through a start and a finish step, linked by a
 * record that holds the pid and the output paths. The daemon object owns a temporary directory,
 * the environment for its children and the pid of the one daemon it started. That pid is -1
 * whenever there is nothing left to reap, and waiting, signalling and stopping all depend on it.
 * Requests open a fresh connection each time, so the daemon must be listening before they are
 * sent.
 */
#include "support/daemon_process.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>

namespace krelo::testing {

namespace fs = std::filesystem;

fs::path krelo_service_program() { return fs::path(KRELO_BINARY_DIR) / "krelo-service" / "krelo-service"; }
fs::path krelo_client_program() { return fs::path(KRELO_BINARY_DIR) / "krelo-cli" / "krelo"; }

ExecVectors::ExecVectors(const fs::path& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
    argv_text_.push_back(program.string());
    argv_text_.insert(argv_text_.end(), args.begin(), args.end());
    for (const auto& [k, v] : env) env_text_.push_back(k + "=" + v);
    // Pointers are taken only once both text vectors are full, since growing a vector can move its
    // strings and leave these dangling.
    for (auto& a : argv_text_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (auto& e : env_text_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

StartedProgram start_program(const fs::path& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, const fs::path& dir,
                             const std::string& tag, StdoutTo to) {
    StartedProgram started{-1, dir / (tag + ".out"), dir / (tag + ".err"), to};
    ExecVectors exec(program, args, env);
    int pipe_fds[2] = {-1, -1};
    // A failed pipe returns with pid still -1, which finish_program turns into a result with
    // status -1 and no output.
    if (to == StdoutTo::ClosedPipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return started;
    started.pid = ::fork();
    if (started.pid == 0) {
        if (!std::freopen("/dev/null", "r", stdin) || !std::freopen(started.err.c_str(), "w", stderr)) ::_exit(126);
        if (to == StdoutTo::ClosedPipe) {
            // The duplicate on descriptor 1 does not inherit close-on-exec, so it survives execve
            // while both original pipe ends close there.
            if (::dup2(pipe_fds[1], 1) < 0) ::_exit(126);
        } else if (!std::freopen(to == StdoutTo::DevFull ? "/dev/full" : started.out.c_str(), "w", stdout)) {
            ::_exit(126);
        }
        ::execve(exec.argv()[0], exec.argv(), exec.envp());
        ::_exit(127);
    }
    // The parent must drop its read end too: as long as any reader exists, the program's writes
    // would fill the pipe instead of failing.
    if (to == StdoutTo::ClosedPipe) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
    }
    return started;
}

namespace {

// The exit status, 128 + the signal, or -1 when the wait itself failed (a
// failed wait must never read as a clean exit).
int wait_for_status(pid_t pid) {
    int status = 0;
    pid_t w;
    while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (w != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ProgramRun finish_program(const StartedProgram& started) {
    if (started.pid < 0) return {};
    // Braced initializers run left to right, so the wait ends before the error file is read and
    // the text is complete.
    ProgramRun run{wait_for_status(started.pid), {}, read_text(started.err)};
    if (started.to == StdoutTo::File) run.out = read_text(started.out);
    return run;
}

ProgramRun run_program(const fs::path& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const fs::path& dir, StdoutTo to) {
    return finish_program(start_program(program, args, env, dir, program.filename().string(), to));
}

DaemonProcess::DaemonProcess() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/krelo-daemon-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(root_ / "home");
    // Private, as a first start makes it: the daemon never narrows a support
    // directory the user names, and binds its socket in place only in a
    // private one (/proc/net/unix shows where it was bound).
    fs::create_directories(support_dir());
    fs::permissions(support_dir(), fs::perms::owner_all);
    // Children get exactly this map and inherit nothing from the test's own environment; edits
    // made through env() count from the next spawn.
    env_["HOME"] = (root_ / "home").string();
    env_["KRELO_LOCAL_PLATFORM_SUPPORT_DIR"] = support_dir().string();
    env_["PATH"] = "/usr/bin:/bin";
    // No background uploads unless a test asks for them: a daemon started
    // here with stored bindings must never reach past the loopback.
    env_["KRELO_DISABLE_PERIODIC_SYNC"] = "1";
    // Any free port for the loopback relay: never the real one of a daemon
    // running on this machine, and no clash between tests that run at once.
    env_["KRELO_RELAY_PORTS"] = "0";
}

DaemonProcess::~DaemonProcess() {
    // The daemon has to be gone before its directory is removed, or it could still create files
    // there during the removal.
    stop();
    // With an error code, remove_all reports file system errors without throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

pid_t DaemonProcess::spawn(const std::vector<std::string>& args, mode_t child_umask) {
    ExecVectors exec(krelo_service_program(), args, env_);
    const std::string log = (root_ / "stderr.log").string();
    const std::string out_log = log + ".out";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::umask(child_umask);
        // Appending keeps the output of earlier runs, so the text accessors return everything
        // since construction, not just the latest run.
        int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int out = ::open(out_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(err, 2);
        ::dup2(out, 1);
        ::execve(exec.argv()[0], exec.argv(), exec.envp());
        ::_exit(127);
    }
    return pid;
}

namespace {

// The socket file appears at bind(), a moment before listen(): only a
// listening socket (the accept flag in /proc/net/unix) is ready for requests.
bool listening(const fs::path& socket) {
    struct stat st {};
    if (::lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    std::ifstream table("/proc/net/unix");
    std::string line;
    // The leading space makes the whole path field match, so a longer path that merely ends in
    // this one is not taken for it.
    const std::string suffix = " " + socket.string();
    while (std::getline(table, line)) {
        if (!line.ends_with(suffix)) continue;
        std::istringstream fields(line);
        std::string slot, refs, protocol, flags;
        fields >> slot >> refs >> protocol >> flags;
        // The flags column is hexadecimal: "00010000" has the bit set, "00000000" does not.
        if (std::stoul(flags, nullptr, 16) & 0x10000) return true;  // __SO_ACCEPTCON
    }
    return false;
}

}  // namespace

// False means either an early exit, whose status is dropped and pid_ reset, or about 10 seconds
// (500 polls of 20 ms) without a listening socket. In the second case pid_ is kept, so stop() can
// still end the process. Since pid_ holds one process, an earlier daemon must be stopped or reaped
// before another start.
bool DaemonProcess::start(const std::vector<std::string>& extra_args, mode_t child_umask) {
    std::vector<std::string> args{"serve", "--socket", socket_path().string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    pid_ = spawn(args, child_umask);
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (listening(socket_path())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Leaves pid_ alone, so a one-off command can run beside a started daemon.
int DaemonProcess::run(const std::vector<std::string>& args, mode_t child_umask) {
    return wait_for_status(spawn(args, child_umask));
}

void DaemonProcess::send_signal(int signo) const {
    // The guard matters because kill() with pid -1 would signal every process the test is allowed
    // to signal.
    if (pid_ > 0) ::kill(pid_, signo);
}

std::optional<int> DaemonProcess::wait_exit(int seconds) {
    if (pid_ < 0) return std::nullopt;
    // Fifty polls of 20 ms make a second, so 2 seconds is 100 polls; 0 returns none without
    // looking. After a timeout pid_ stays set, and the daemon can be waited for again or stopped.
    for (int i = 0; i < seconds * 50; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// SIGKILL gives the daemon no chance to clean up; tests of an orderly shutdown use send_signal and
// wait_exit instead. Calling it again, or after the exit was already collected, does nothing.
void DaemonProcess::stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string DaemonProcess::stdout_text() const {
    std::ifstream in(root_ / "stderr.log.out");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string DaemonProcess::stderr_text() const {
    std::ifstream in(root_ / "stderr.log");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string DaemonProcess::control_token() const {
    std::ifstream in(support_dir() / "control-token");
    std::string token;
    // Takes the first line without its newline; a missing file gives an empty string.
    std::getline(in, token);
    return token;
}

// The caller owns the returned descriptor and must close it; -1 means the connection failed.
int DaemonProcess::connect_socket() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and the copy stops one byte short, so the path stays null-terminated.
    std::strncpy(addr.sun_path, socket_path().c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        // End of stream and a receive error both end the loop, so the caller gets whatever had
        // arrived; the descriptor stays open.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string DaemonProcess::request(const std::string& bytes, bool half_close) const {
    int fd = connect_socket();
    if (fd < 0) return "<connect failed>";
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error rather than a SIGPIPE that
        // would kill the test. The loop then stops, and any answer is still read.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Closing only the write side shows the daemon the end of the request while the answer can
    // still come back. Without it, this call returns only once the daemon closes the connection on
    // its own or receiving fails.
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string out = read_all(fd);
    ::close(fd);
    return out;
}

}  // namespace krelo::testing
