#include "krelo-core/process_runner.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "krelo-core/atomic_file.h"
#include "krelo-core/path_trust.h"
#include "krelo-core/platform/child_descriptors.h"
#include "krelo-core/program_start.h"
#include "krelo-core/support_paths.h"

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
    if (!timed_out && !detached) return status.describe();
    const auto ms = timeout.count();
    const std::string amount =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " milliseconds";
    return (detached ? "still running after " : "timed out after ") + amount;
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

// ---- the children the runner has started and not yet reaped ----
//
// Lock-free slots, so that the termination thread can read them while any
// other thread is starting or ending a child. A slot holds the child's pid,
// which is also its process group id.
constexpr int kChildSlots = 512;
std::atomic<pid_t> g_live_children[kChildSlots];
std::atomic<bool> g_terminating{false};
// Starts under way: termination waits for them to be registered, so that no
// child is started behind its sweep.
std::atomic<int> g_starting{0};

// Brackets a start: false once termination has begun (then nothing is
// started). Both sides are sequentially consistent, so either the start
// sees the termination or the termination sees the start.
bool begin_start() {
    g_starting.fetch_add(1);
    if (!g_terminating.load()) return true;
    g_starting.fetch_sub(1);
    return false;
}
void end_start() { g_starting.fetch_sub(1); }

// -1 when every slot is taken: the child still runs, it is only not ended by
// the daemon's termination.
int register_child(pid_t pid) {
    int slot = -1;
    for (int i = 0; i < kChildSlots && slot < 0; ++i) {
        pid_t free_slot = 0;
        if (g_live_children[i].compare_exchange_strong(free_slot, pid)) slot = i;
    }
    return slot;
}

void unregister_child(int slot) {
    if (slot >= 0) g_live_children[slot].store(0);
}

// Known only from waitid's report of an exit not yet reaped.
ExitStatus exit_status_from_siginfo(const siginfo_t& info) {
    ExitStatus s;
    if (info.si_code == CLD_EXITED) {
        s.exited = true;
        s.code = info.si_status;
    } else {
        s.signal = info.si_status;
        s.core_dumped = info.si_code == CLD_DUMPED;
    }
    return s;
}

protocol::Error ending() { return protocol::Error(ProcessError::Ending, "not run: the service is ending"); }

protocol::Error wait_failed(int err) {
    return protocol::Error(ProcessError::WaitFailed, "waiting for the child failed: " + os_error_text(err));
}

// Reaps `pid` (blocking): its status, or the errno of a wait that failed.
std::expected<ExitStatus, int> reap(pid_t pid) {
    int wait_status = 0;
    for (;;) {
        pid_t w = ::waitpid(pid, &wait_status, 0);
        if (w == pid) return exit_status_from_wait(wait_status);
        if (w < 0 && errno != EINTR) return std::unexpected(errno);
    }
}

struct Stream {
    Fd read_end;
    std::string* out;
    bool* truncated;
};

// Drops an incomplete UTF-8 sequence at the end of a stream cut at its cap.
void cut_at_character_boundary(std::string& s) {
    const std::size_t n = s.size();
    for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(s[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        if (length > back) s.resize(n - back);
        return;
    }
}

// Data (or an interrupted read: try again), nothing buffered now, or the end.
enum class ReadOutcome { Progress, WouldBlock, Closed };

ReadOutcome read_available(Stream& s, std::size_t cap) {
    // A pipe holds 64 KiB: one read takes what a writer could leave.
    char buf[65536];
    ssize_t n = ::read(s.read_end.fd, buf, sizeof buf);
    if (n > 0) {
        // Once cut, nothing more is kept: the text stays one piece.
        std::size_t room = !*s.truncated && cap > s.out->size() ? cap - s.out->size() : 0;
        std::size_t keep = std::min(room, static_cast<std::size_t>(n));
        // Room for a stream that outgrew one pipe's worth at once: growth by
        // copying costs more than the reading itself, and untouched capacity
        // is never paged in.
        if (s.out->size() + keep > sizeof buf && s.out->capacity() - s.out->size() < keep)
            s.out->reserve(std::min(cap, std::max<std::size_t>(s.out->size() * 4, 256 * 1024)));
        s.out->append(buf, keep);
        if (keep < static_cast<std::size_t>(n) && !*s.truncated) {
            *s.truncated = true;
            cut_at_character_boundary(*s.out);
        }
        return ReadOutcome::Progress;
    }
    if (n < 0 && errno == EINTR) return ReadOutcome::Progress;
    if (n < 0 && errno == EAGAIN) return ReadOutcome::WouldBlock;
    s.read_end.reset();
    return ReadOutcome::Closed;
}

constexpr int kDevNull = -1;
constexpr int kInherit = -2;

std::atomic<ChildSearchPathFunction> g_child_search_path{nullptr};
std::atomic<BeforeSpawnFunction> g_before_spawn{nullptr};

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Our environment without the variables that carry a secret of ours, with
// each "NAME=value" override replacing its name and each "NAME" one leaving
// it out; PATH from the child search path when one is set and the caller
// names none.
std::vector<std::string> child_environment(const std::vector<std::string>& overrides) {
    std::vector<std::string> given = overrides;
    const bool path_named = std::ranges::any_of(overrides, [](const std::string& o) { return name_of(o) == "PATH"; });
    if (!path_named) {
        if (ChildSearchPathFunction search_path = g_child_search_path.load()) {
            auto value = search_path();
            given.push_back(value ? "PATH=" + *value : std::string("PATH"));
        }
    }
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        bool left_out = std::ranges::find(kSecretEnvironmentVariables, name_of(entry)) !=
                        std::end(kSecretEnvironmentVariables);
        for (const auto& o : given) left_out = left_out || name_of(o) == name_of(entry);
        if (!left_out) out.emplace_back(entry);
    }
    for (auto& o : given)
        if (o.find('=') != std::string::npos) out.push_back(std::move(o));
    return out;
}

// A child left running at its time-out is reaped whenever it ends, so that
// it never stays a zombie of this process. False when no thread can be had
// for that: the caller ends it as a timed-out child.
bool reap_in_background(pid_t pid) {
    try {
        std::thread([pid] { (void)reap(pid); }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// The PATH a child gets, from its environment; none when it gets none.
std::optional<std::string_view> search_path_of(const std::vector<std::string>& environment) {
    for (const auto& entry : environment)
        if (entry.starts_with("PATH=")) return std::string_view(entry).substr(5);
    return std::nullopt;
}

std::unexpected<protocol::Error> start_failed(protocol::Error error) {
    return std::unexpected(std::move(error).set_kind(ProcessError::StartFailed));
}

// A program given by its path, judged: where it runs from (trusted_place),
// and how, a script through its judged interpreter (interpreted_start).
protocol::Result<ProgramStart> trusted_start(const std::string& program, std::optional<std::string_view> child_path) {
    const std::filesystem::path path(program);
    if (!path.is_absolute() || !path.has_filename())
        return protocol::fail(ProcessError::StartFailed, program + ": not an absolute path to a program");
    auto place = trusted_place(path.parent_path(), path.filename());
    if (!place) return start_failed(std::move(place).error());
    auto start = interpreted_start(*place, child_path);
    if (!start) return start_failed(std::move(start).error());
    return start;
}

// The program a bare name stands for: the first executable, trusted regular
// file of that name in our PATH's absolute entries (absolute_search_entries),
// passed over when the interpreter it names is refused; without PATH the
// system's directories are searched, as execvp does. An interpreter that is
// missing fails the start, as the kernel's would.
protocol::Result<ProgramStart> find_on_path(const std::string& name, std::optional<std::string_view> child_path) {
    if (!name.empty()) {
        const char* path = std::getenv("PATH");
        for (std::string_view dir : absolute_search_entries(path != nullptr ? path : kSystemSearchPath)) {
            auto place = trusted_place(std::filesystem::path(std::string(dir)), name);
            if (!place || ::access(place->c_str(), X_OK) != 0) continue;
            auto start = interpreted_start(*place, child_path);
            if (start) return start;
            if (!start.error().is(PathTrustError::Untrusted)) return start_failed(std::move(start).error());
        }
    }
    return protocol::fail(ProcessError::StartFailed, os_error_text(ENOENT));
}

// Starts argv in its own process group with the SIGPIPE and SIGXFSZ defaults restored.
// `io[n]` is dup'ed onto descriptor n; kDevNull opens /dev/null, kInherit
// leaves ours.
// `slot` receives the child's place in the registry of live children.
protocol::Result<pid_t> spawn_in_own_group(const std::vector<std::string>& argv, const int (&io)[3],
                                           const std::vector<std::string>& environment, ProgramCheck check,
                                           int& slot) {
    if (argv.empty()) return protocol::fail(ProcessError::StartFailed, os_error_text(EINVAL));
    std::vector<std::string> env_text = child_environment(environment);
    std::string program = argv[0];
    std::vector<std::string> arguments;
    if (program.find('/') == std::string::npos || check == ProgramCheck::Trusted) {
        // A script is started as the kernel would start it, through the
        // interpreter that was judged, found on the PATH the child gets.
        auto start = program.find('/') == std::string::npos ? find_on_path(program, search_path_of(env_text))
                                                            : trusted_start(program, search_path_of(env_text));
        if (!start) return std::unexpected(std::move(start).error());
        arguments = start->arguments(argv);
        program = std::move(start->program);
    }
    const std::vector<std::string>& args_text = arguments.empty() ? argv : arguments;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int n = 0; n < 3; ++n) {
        if (io[n] >= 0)
            posix_spawn_file_actions_adddup2(&actions, io[n], n);
        else if (io[n] == kDevNull)
            posix_spawn_file_actions_addopen(&actions, n, "/dev/null", n == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (const int err = platform::keep_standard_descriptors_only(actions, flags); err != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return protocol::fail(ProcessError::StartFailed, os_error_text(err));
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
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> args;
    for (const auto& a : args_text) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env_ptrs;
    for (auto& e : env_text) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
    char** envp = env_ptrs.data();

    pid_t pid = -1;
    if (BeforeSpawnFunction hook = g_before_spawn.load()) hook(program);
    const bool started = begin_start();  // false: the daemon is ending, nothing new is started
    int rc = 0;
    if (started) {
        rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp);
        if (rc == 0) slot = register_child(pid);
        end_start();
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (!started) return std::unexpected(ending());
    if (rc != 0) return protocol::fail(ProcessError::StartFailed, os_error_text(rc));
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

ChildSearchPathFunction set_child_search_path(ChildSearchPathFunction function) {
    return g_child_search_path.exchange(function);
}

BeforeSpawnFunction set_before_spawn_for_testing(BeforeSpawnFunction function) {
    return g_before_spawn.exchange(function);
}

protocol::Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                            const ProcessOptions& options) {
    if (argv.empty()) return protocol::fail(ProcessError::StartFailed, os_error_text(EINVAL));
    ProcessOutput result;

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    Fd out_write, err_write;
    Stream out{{}, &result.stdout_bytes, &result.stdout_truncated};
    Stream err{{}, &result.stderr_bytes, &result.stderr_truncated};
    if (options.stdout_mode == Output::Capture) {
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) return protocol::fail(ProcessError::StartFailed, os_error_text(errno));
        out.read_end.fd = out_pipe[0];
        out_write.fd = out_pipe[1];
    }
    if (options.stderr_mode == Output::Capture) {
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) return protocol::fail(ProcessError::StartFailed, os_error_text(errno));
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
    int slot = -1;
    auto spawned = spawn_in_own_group(argv, io, options.environment, options.program_check, slot);
    out_write.reset();
    err_write.reset();
    if (!spawned) return std::unexpected(std::move(spawned).error());
    const pid_t pid = *spawned;

    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> deadline;
    if (options.timeout) deadline = clock::now() + *options.timeout;
    // Rounded up, so a bound is never declared passed while part of a
    // millisecond of it is left.
    auto ms_until = [](clock::time_point t) {
        return static_cast<long long>(std::chrono::ceil<std::chrono::milliseconds>(t - clock::now()).count());
    };

    // The child's exit is looked for without reaping it, so its pid stays
    // its process group's id (and no other's) until the group is killed.
    std::optional<ExitStatus> exited;
    int wait_error = 0;
    auto look_for_exit = [&](bool block) {
        siginfo_t info{};
        const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
        int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
        if (w == 0 && info.si_pid == pid) exited = exit_status_from_siginfo(info);
        else if (w < 0 && errno != EINTR) wait_error = errno;
    };
    // While the child runs with its pipes held open, its exit is looked for
    // this often.
    constexpr long long kExitCheckMs = 10;
    // After the exit: until the drain bound, else until the time-out, else
    // until every writer has closed the pipes.
    std::optional<clock::time_point> drain_deadline;
    bool left_holding_pipes = false;

    while ((out.read_end.fd >= 0 || err.read_end.fd >= 0) && wait_error == 0) {
        if (!exited) {
            look_for_exit(false);
            if (exited) {
                if (options.drain_after_exit) drain_deadline = clock::now() + *options.drain_after_exit;
                else drain_deadline = deadline;
            }
            if (wait_error != 0) break;
        }
        if (!exited && deadline && ms_until(*deadline) <= 0) {
            result.timed_out = true;
            break;
        }
        if (drain_deadline && ms_until(*drain_deadline) <= 0) {
            for (Stream* s : {&out, &err})
                if (s->read_end.fd >= 0) drain_buffered(*s, options.max_output_bytes);
            left_holding_pipes = out.read_end.fd >= 0 || err.read_end.fd >= 0;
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
        long long wait_ms = 60'000;
        if (!exited) wait_ms = kExitCheckMs;
        else if (drain_deadline) wait_ms = std::min(wait_ms, std::max(0LL, ms_until(*drain_deadline)));
        if (!exited && deadline) wait_ms = std::min(wait_ms, std::max(0LL, ms_until(*deadline)));
        int ready = ::poll(fds, n, static_cast<int>(wait_ms));
        if (ready < 0 && errno != EINTR) break;
        for (nfds_t i = 0; i < n && ready > 0; ++i)
            if (fds[i].revents != 0) read_available(*streams[i], options.max_output_bytes);
    }

    // Pipes closed (or none captured) while the child still ran: the
    // time-out still bounds the wait. A child that just closed its output is
    // usually gone a moment later: the first checks come quickly, then they
    // back off.
    useconds_t pause = 50;
    while (!exited && !result.timed_out && wait_error == 0) {
        look_for_exit(!deadline);
        if (exited || wait_error != 0 || !deadline) continue;
        if (clock::now() >= *deadline) {
            result.timed_out = true;
            break;
        }
        ::usleep(pause);
        pause = std::min<useconds_t>(pause * 2, 5'000);
    }

    if (result.timed_out && options.detach_at_timeout) {
        // No longer ours: the daemon's termination leaves it running too.
        // Unregistered before the reaper may reap it, so that its slot never
        // names a pid that is free again.
        unregister_child(std::exchange(slot, -1));
        if (reap_in_background(pid)) {
            out.read_end.reset();
            err.read_end.reset();
            result.timed_out = false;
            result.detached = true;
            result.timeout = *options.timeout;
            if (g_terminating.load()) return std::unexpected(ending());
            return result;
        }
    }

    // The group goes before the child is reaped: until then its id is ours.
    const bool end_group = result.timed_out || wait_error != 0 || left_holding_pipes ||
                           (exited && options.end_group_at_exit);
    if (end_group) ::kill(-pid, SIGKILL);
    out.read_end.reset();
    err.read_end.reset();
    unregister_child(slot);
    auto reaped = reap(pid);
    // The termination's sweep may have killed or reaped the child: how it
    // ended is not the tool's answer.
    if (g_terminating.load()) return std::unexpected(ending());
    if (wait_error != 0) return std::unexpected(wait_failed(wait_error));
    if (reaped) {
        result.status = *reaped;
    } else if (exited) {
        // Reaped elsewhere after its exit was seen: that exit is the status.
        result.status = *exited;
    } else if (!result.timed_out) {
        return std::unexpected(wait_failed(reaped.error()));
    }
    if (result.timed_out) result.timeout = *options.timeout;
    return result;
}

protocol::Result<PipedChild> PipedChild::start(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& environment, ProgramCheck check) {
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return protocol::fail(os_error_text(errno));
    Fd in_read{in_pipe[0]}, in_write{in_pipe[1]};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return protocol::fail(os_error_text(errno));
    Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};
    const int io[3] = {in_read.fd, out_write.fd, kDevNull};
    int slot = -1;
    auto spawned = spawn_in_own_group(argv, io, environment, check, slot);
    if (!spawned) return std::unexpected(std::move(spawned).error());
    PipedChild child;
    child.pid_ = *spawned;
    child.slot_ = slot;
    std::swap(child.stdin_fd_, in_write.fd);
    std::swap(child.stdout_fd_, out_read.fd);
    return child;
}

PipedChild::PipedChild(PipedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      slot_(std::exchange(other.slot_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)) {}

PipedChild::~PipedChild() {
    (void)kill_and_wait();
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

protocol::Result<ExitStatus> PipedChild::kill_and_wait() {
    if (pid_ < 0) return std::unexpected(wait_failed(ECHILD));
    const pid_t pid = std::exchange(pid_, -1);
    // Whether it had already ended by itself, asked before the kill.
    siginfo_t info{};
    std::optional<ExitStatus> exited;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        exited = exit_status_from_siginfo(info);
    ::kill(-pid, SIGKILL);
    unregister_child(std::exchange(slot_, -1));
    auto reaped = reap(pid);
    if (reaped) return *reaped;
    if (exited) return *exited;
    return std::unexpected(wait_failed(reaped.error()));
}

// ---- termination ----

namespace {

int g_termination_pipe_write = -1;

extern "C" void on_termination_signal(int signo) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = ::write(g_termination_pipe_write, &byte, 1);
    errno = saved;
}

[[noreturn]] void end_children_and_exit(int signo) {
    g_terminating.store(true);
    // A start under way registers its child in a moment (a spawn returns
    // once the child runs its program).
    const auto starts_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_starting.load() > 0 && std::chrono::steady_clock::now() < starts_until) ::usleep(1'000);
    pid_t children[kChildSlots];
    int count = 0;
    for (auto& slot : g_live_children) {
        const pid_t pid = slot.load();
        if (pid <= 0) continue;
        ::kill(-pid, SIGKILL);
        children[count++] = pid;
    }
    // Their owners may reap them first (then this wait fails at once); a
    // child that cannot die is not waited for past the bound.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < count; ++i) {
        for (;;) {
            pid_t w = ::waitpid(children[i], nullptr, WNOHANG);
            if (w == children[i] || (w < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() >= until) break;
            ::usleep(5'000);
        }
    }
    // Ends the process the way the signal would have without a handler.
    ::signal(signo, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signo);
    std::_Exit(128 + signo);
}

}  // namespace

bool termination_begun() { return g_terminating.load(); }

ScopedTerminationBegunForTesting::ScopedTerminationBegunForTesting() { g_terminating.store(true); }
ScopedTerminationBegunForTesting::~ScopedTerminationBegunForTesting() { g_terminating.store(false); }

void install_termination_handling() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::signal(SIGCHLD, SIG_DFL);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        g_termination_pipe_write = fds[1];
        const int read_fd = fds[0];
        try {
            std::thread([read_fd] {
                for (;;) {
                    unsigned char signo = 0;
                    ssize_t n = ::read(read_fd, &signo, 1);
                    if (n == 1) end_children_and_exit(signo);
                    if (n < 0 && errno == EINTR) continue;
                    return;
                }
            }).detach();
        } catch (const std::system_error&) {
            // Without the thread the signals keep their default action.
            ::close(fds[0]);
            ::close(fds[1]);
            g_termination_pipe_write = -1;
            return;
        }
        struct sigaction action{};
        action.sa_handler = on_termination_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        // A SIGINT ignored by whoever started us (a background job of a
        // script) stays ignored, as it would without the handler.
        struct sigaction old_int{};
        if (::sigaction(SIGINT, nullptr, &old_int) == 0 && old_int.sa_handler != SIG_IGN)
            ::sigaction(SIGINT, &action, nullptr);
    });
}

}  // namespace krelo::core
