#include "krelo-core/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "krelo-core/atomic_file.h"

extern char** environ;

namespace krelo::core {

ExitStatus exit_status_from_wait(int wait_status) {
    ExitStatus s;
    if (WIFEXITED(wait_status)) {
        s.exited = true;
        s.code = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        s.signal = WTERMSIG(wait_status);
        s.core_dumped = WCOREDUMP(wait_status);
    }
    return s;
}

std::string ExitStatus::describe() const {
    if (exited) return "exit status: " + std::to_string(code);
    std::string out = "signal: " + std::to_string(signal);
    const char* abbrev = ::sigabbrev_np(signal);
    if (abbrev != nullptr) out += std::string(" (SIG") + abbrev + ")";
    if (core_dumped) out += " (core dumped)";
    return out;
}

std::string ProcessOutput::describe() const {
    if (!timed_out) return status.describe();
    const auto ms = timeout.count();
    if (ms % 1000 == 0) return "timed out after " + std::to_string(ms / 1000) + " seconds";
    return "timed out after " + std::to_string(ms) + " milliseconds";
}

namespace {

struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Stream {
    Fd read_end;
    std::string* out;
    bool* truncated;
};

void read_available(Stream& s, std::size_t cap) {
    char buf[8192];
    ssize_t n = ::read(s.read_end.fd, buf, sizeof buf);
    if (n > 0) {
        std::size_t room = cap > s.out->size() ? cap - s.out->size() : 0;
        std::size_t keep = std::min(room, static_cast<std::size_t>(n));
        s.out->append(buf, keep);
        if (keep < static_cast<std::size_t>(n)) *s.truncated = true;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        s.read_end.reset();
    }
}

}  // namespace

protocol::Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                            const ProcessOptions& options) {
    if (argv.empty()) return protocol::fail(os_error_text(EINVAL));
    ProcessOutput result;

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    Fd out_write, err_write;
    Stream out{{}, &result.stdout_bytes, &result.stdout_truncated};
    Stream err{{}, &result.stderr_bytes, &result.stderr_truncated};
    if (options.stdout_mode == Output::Capture) {
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) return protocol::fail(os_error_text(errno));
        out.read_end.fd = out_pipe[0];
        out_write.fd = out_pipe[1];
    }
    if (options.stderr_mode == Output::Capture) {
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) return protocol::fail(os_error_text(errno));
        err.read_end.fd = err_pipe[0];
        err_write.fd = err_pipe[1];
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdin_mode == Stdin::DevNull) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_write.fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    else if (options.stdout_mode == Output::ToStderr)
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
    else if (options.stdout_mode == Output::Discard)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (err_write.fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
    else if (options.stderr_mode == Output::Discard)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    // The programs ignore SIGPIPE; a child must start with the default.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    char** child_env = environ;
    if (!options.set_env.empty()) {
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view entry(*e);
            std::string_view name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& [n, v] : options.set_env) replaced = replaced || n == name;
            if (!replaced) envp.push_back(*e);
        }
        for (const auto& [n, v] : options.set_env) env_entries.push_back(n + "=" + v);
        for (auto& e : env_entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        child_env = envp.data();
    }

    pid_t pid = -1;
    int rc = argv[0].find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), child_env)
                 : ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), child_env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    out_write.reset();
    err_write.reset();
    if (rc != 0) return protocol::fail(os_error_text(rc));

    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> deadline;
    if (options.timeout) deadline = clock::now() + *options.timeout;
    // With a drain bound the child's end is watched while the pipes are
    // read; it is not reaped there, so its process group id stays its own.
    const bool watch_exit = options.drain_after_exit.has_value();
    std::optional<clock::time_point> drain_deadline;
    auto check_ended = [&] {
        if (!watch_exit || drain_deadline || result.wait_failed) return;
        siginfo_t info{};
        int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (w == 0 && info.si_pid == pid) drain_deadline = clock::now() + *options.drain_after_exit;
        else if (w < 0 && errno != EINTR) result.wait_failed = true;
    };
    auto ms_until = [](clock::time_point t) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - clock::now()).count());
    };

    bool drain_cut = false;
    while ((out.read_end.fd >= 0 || err.read_end.fd >= 0) && !result.wait_failed) {
        pollfd fds[2];
        nfds_t n = 0;
        Stream* streams[2];
        for (Stream* s : {&out, &err}) {
            if (s->read_end.fd < 0) continue;
            fds[n] = {s->read_end.fd, POLLIN, 0};
            streams[n++] = s;
        }
        long long wait_ms = 60'000;
        if (deadline) {
            auto left = ms_until(*deadline);
            if (left <= 0) {
                result.timed_out = true;
                break;
            }
            wait_ms = std::min(wait_ms, left);
        }
        if (drain_deadline) {
            auto left = ms_until(*drain_deadline);
            if (left <= 0) {
                drain_cut = true;
                break;
            }
            wait_ms = std::min(wait_ms, left);
        } else if (watch_exit) {
            wait_ms = std::min<long long>(wait_ms, 20);
        } else if (!deadline) {
            wait_ms = -1;
        }
        int ready = ::poll(fds, n, static_cast<int>(wait_ms));
        if (ready < 0 && errno != EINTR) break;
        for (nfds_t i = 0; i < n && ready > 0; ++i)
            if (fds[i].revents != 0) read_available(*streams[i], options.max_output_bytes);
        check_ended();
    }
    if (drain_cut) {
        // The child is gone; whatever it left holding the pipes goes too.
        ::kill(-pid, SIGKILL);
        out.read_end.reset();
        err.read_end.reset();
    }

    // Without pipes to watch, the time-out still bounds the wait.
    int wait_status = 0;
    while (!result.timed_out && !result.wait_failed) {
        pid_t w = ::waitpid(pid, &wait_status, deadline ? WNOHANG : 0);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) {
            result.wait_failed = true;
            break;
        }
        if (w == 0) {
            if (clock::now() >= *deadline) {
                result.timed_out = true;
                break;
            }
            ::usleep(5'000);
        }
    }
    if (result.wait_failed) {
        wait_status = 0;
        ::kill(-pid, SIGKILL);
        out.read_end.reset();
        err.read_end.reset();
    }
    if (result.timed_out) {
        result.timeout = *options.timeout;
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
        out.read_end.reset();
        err.read_end.reset();
    }
    result.status = exit_status_from_wait(wait_status);
    return result;
}

}  // namespace krelo::core
