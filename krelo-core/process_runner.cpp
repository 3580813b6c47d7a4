#include "krelo-core/process_runner.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "krelo-core/atomic_file.h"

extern char** environ;

namespace krelo::core {

std::string joined_args(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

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

// Data (or an interrupted read: try again), nothing buffered now, or the end.
enum class ReadOutcome { Progress, WouldBlock, Closed };

ReadOutcome read_available(Stream& s, std::size_t cap) {
    // A pipe holds 64 KiB: one read takes what a writer could leave.
    char buf[65536];
    ssize_t n = ::read(s.read_end.fd, buf, sizeof buf);
    if (n > 0) {
        std::size_t room = cap > s.out->size() ? cap - s.out->size() : 0;
        std::size_t keep = std::min(room, static_cast<std::size_t>(n));
        // Room for a stream that outgrew one pipe's worth at once: growth by
        // copying costs more than the reading itself, and untouched capacity
        // is never paged in.
        if (s.out->size() + keep > sizeof buf && s.out->capacity() - s.out->size() < keep)
            s.out->reserve(std::min(cap, std::max<std::size_t>(s.out->size() * 4, 256 * 1024)));
        s.out->append(buf, keep);
        if (keep < static_cast<std::size_t>(n)) *s.truncated = true;
        return ReadOutcome::Progress;
    }
    if (n < 0 && errno == EINTR) return ReadOutcome::Progress;
    if (n < 0 && errno == EAGAIN) return ReadOutcome::WouldBlock;
    s.read_end.reset();
    return ReadOutcome::Closed;
}

constexpr int kDevNull = -1;
constexpr int kInherit = -2;

// Our environment with each "NAME=value" override replacing its name.
std::vector<std::string> merged_environment(const std::vector<std::string>& overrides) {
    std::vector<std::string> out;
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& o : overrides) replaced = replaced || name_of(o) == name_of(entry);
        if (!replaced) out.emplace_back(entry);
    }
    out.insert(out.end(), overrides.begin(), overrides.end());
    return out;
}

// Starts argv in its own process group with the SIGPIPE and SIGXFSZ defaults restored.
// `io[n]` is dup'ed onto descriptor n; kDevNull opens /dev/null, kInherit
// leaves ours.
protocol::Result<pid_t> spawn_in_own_group(const std::vector<std::string>& argv, const int (&io)[3],
                                           const std::vector<std::string>& environment) {
    if (argv.empty()) return protocol::fail(os_error_text(EINVAL));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int n = 0; n < 3; ++n) {
        if (io[n] >= 0)
            posix_spawn_file_actions_adddup2(&actions, io[n], n);
        else if (io[n] == kDevNull)
            posix_spawn_file_actions_addopen(&actions, n, "/dev/null", n == 0 ? O_RDONLY : O_WRONLY, 0);
    }

    // The programs ignore SIGPIPE and SIGXFSZ; a child must start with the defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    std::vector<char*> env_ptrs;
    char** envp = environ;
    if (!environment.empty()) {
        env_text = merged_environment(environment);
        for (auto& e : env_text) env_ptrs.push_back(e.data());
        env_ptrs.push_back(nullptr);
        envp = env_ptrs.data();
    }

    pid_t pid = -1;
    int rc = argv[0].find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp)
                 : ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return protocol::fail(os_error_text(rc));
    return pid;
}

// Reads what is buffered now. A descendant may keep writing: the drain stops
// after a bounded amount, so that it cannot go on for ever.
void drain_buffered(Stream& s, std::size_t cap) {
    int flags = ::fcntl(s.read_end.fd, F_GETFL);
    if (flags >= 0) ::fcntl(s.read_end.fd, F_SETFL, flags | O_NONBLOCK);
    constexpr int kMaxReads = 64;  // of at most 64 KiB each
    for (int i = 0; i < kMaxReads && read_available(s, cap) == ReadOutcome::Progress; ++i) {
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
    auto io_for = [](Output mode, int pipe_write) {
        if (pipe_write >= 0) return pipe_write;
        if (mode == Output::ToStderr) return 2;
        return mode == Output::Inherit ? kInherit : kDevNull;
    };
    const int io[3] = {options.stdin_mode == Stdin::DevNull ? kDevNull : kInherit,
                       io_for(options.stdout_mode, out_write.fd), io_for(options.stderr_mode, err_write.fd)};
    auto spawned = spawn_in_own_group(argv, io, options.environment);
    out_write.reset();
    err_write.reset();
    if (!spawned) return std::unexpected(std::move(spawned).error());
    const pid_t pid = *spawned;

    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> deadline;
    if (options.timeout) deadline = clock::now() + *options.timeout;
    // With a drain bound, the child's own exit is looked for this often while
    // its pipes are read; it is not reaped there, so its process group id
    // stays its own until the group is killed.
    constexpr long long kExitCheckMs = 10;
    const bool watch_exit = options.drain_after_exit.has_value();
    std::optional<clock::time_point> drain_deadline;
    // Rounded up, so a bound is never declared passed while part of a
    // millisecond of it is left.
    auto ms_until = [](clock::time_point t) {
        return static_cast<long long>(std::chrono::ceil<std::chrono::milliseconds>(t - clock::now()).count());
    };
    bool group_killed = false;
    auto end_group = [&] {
        ::kill(-pid, SIGKILL);
        group_killed = true;
        out.read_end.reset();
        err.read_end.reset();
    };

    while ((out.read_end.fd >= 0 || err.read_end.fd >= 0) && !result.wait_failed) {
        if (watch_exit && !drain_deadline) {
            siginfo_t info{};
            int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
            if (w == 0 && info.si_pid == pid) drain_deadline = clock::now() + *options.drain_after_exit;
            else if (w < 0 && errno != EINTR) result.wait_failed = true;
        }
        if (drain_deadline && ms_until(*drain_deadline) <= 0) {
            for (Stream* s : {&out, &err})
                if (s->read_end.fd >= 0) drain_buffered(*s, options.max_output_bytes);
            // A descendant still holding a pipe goes with the group.
            if (out.read_end.fd >= 0 || err.read_end.fd >= 0) end_group();
            break;
        }
        pollfd fds[2];
        nfds_t n = 0;
        Stream* streams[2];
        for (Stream* s : {&out, &err}) {
            if (s->read_end.fd < 0) continue;
            fds[n] = {s->read_end.fd, POLLIN, 0};
            streams[n++] = s;
        }
        long long wait_ms = -1;
        if (drain_deadline) wait_ms = std::max(0LL, ms_until(*drain_deadline));
        else if (watch_exit) wait_ms = kExitCheckMs;
        if (deadline) {
            auto left = ms_until(*deadline);
            if (left <= 0) {
                result.timed_out = true;
                break;
            }
            wait_ms = wait_ms < 0 ? std::min(left, 60'000LL) : std::min(wait_ms, left);
        }
        int ready = ::poll(fds, n, static_cast<int>(wait_ms));
        if (ready < 0 && errno != EINTR) break;
        for (nfds_t i = 0; i < n && ready > 0; ++i)
            if (fds[i].revents != 0) read_available(*streams[i], options.max_output_bytes);
    }

    // Without pipes to watch, the time-out still bounds the wait. A child
    // that just closed its output is usually gone a moment later: the first
    // checks come quickly, then they back off.
    int wait_status = 0;
    useconds_t pause = 50;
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
            ::usleep(pause);
            pause = std::min<useconds_t>(pause * 2, 5'000);
        }
    }
    if (result.wait_failed) {
        wait_status = 0;
        if (!group_killed) end_group();
    }
    if (result.timed_out) {
        result.timeout = *options.timeout;
        if (!group_killed) ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
        out.read_end.reset();
        err.read_end.reset();
    }
    result.status = exit_status_from_wait(wait_status);
    return result;
}

protocol::Result<PipedChild> PipedChild::start(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& environment) {
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return protocol::fail(os_error_text(errno));
    Fd in_read{in_pipe[0]}, in_write{in_pipe[1]};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return protocol::fail(os_error_text(errno));
    Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};
    const int io[3] = {in_read.fd, out_write.fd, kDevNull};
    auto spawned = spawn_in_own_group(argv, io, environment);
    if (!spawned) return std::unexpected(std::move(spawned).error());
    PipedChild child;
    child.pid_ = *spawned;
    std::swap(child.stdin_fd_, in_write.fd);
    std::swap(child.stdout_fd_, out_read.fd);
    return child;
}

PipedChild::PipedChild(PipedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)) {}

PipedChild::~PipedChild() {
    kill_and_wait();
    close_stdin();
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

void PipedChild::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

bool PipedChild::write_stdin(std::string_view bytes) {
    if (stdin_fd_ < 0) return false;
    // A child that closed its input must not end this process: SIGPIPE is
    // blocked on this thread for the write and a pending one is consumed.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    const bool ok = write_all(stdin_fd_, bytes);
    if (!ok && errno == EPIPE && !already_pending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return ok;
}

int PipedChild::release_stdout() { return std::exchange(stdout_fd_, -1); }

void PipedChild::kill_and_wait() {
    if (pid_ < 0) return;
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace krelo::core
