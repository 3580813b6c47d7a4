// The real krelo-service for the server benchmarks: started in a temporary
// directory with the periodic sync off, the relay on a free loopback port,
// the backend at a closed loopback port (so nothing leaves the machine), and
// launchctl taken from a directory the benchmark chooses.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

inline int connect_unix(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

inline std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// One exchange: write, half-close, read to the end.
inline std::string exchange(int fd, const std::string& bytes) {
    if (fd < 0) return "";
    send_all(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    std::string answer = read_all(fd);
    ::close(fd);
    return answer;
}

// A loopback port nothing listens on.
inline int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline long proc_status_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

// A C program that answers `launchctl print` at once, built beside the run.
inline fs::path instant_launchctl(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path source = dir / "launchctl.c";
    std::ofstream(source) << "#include <stdio.h>\nint main(void){fputs(\"program = /usr/local/bin/krelo-service\\n\","
                             "stdout);return 0;}\n";
    const std::string command = "cc -O2 -o '" + (dir / "launchctl").string() + "' '" + source.string() + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not build the launchctl stand-in\n");
    return dir / "launchctl";
}

// What a benchmark may change about the daemon it starts.
struct DaemonOptions {
    std::string backend_url;     // empty: a closed loopback port
    bool periodic_sync = false;  // the sync every five minutes, first at start
    // Runs before the daemon starts, with the home and support folders made.
    std::function<void(const fs::path& home, const fs::path& support)> prepare;
    // The program to start; empty: KRELO_BENCH_DAEMON, else this build's.
    fs::path program;
};

class Daemon {
public:
    // `mode` is "serve" or "serve-xpc"; launchctl is looked up in `tools`.
    Daemon(const std::string& mode, const fs::path& tools, const DaemonOptions& options = {}) {
        char pattern[] = "/tmp/krelo-server-bench-XXXXXX";
        root_ = ::mkdtemp(pattern);
        fs::create_directories(root_ / "home");
        if (options.prepare) {
            fs::create_directories(support());
            fs::permissions(support(), fs::perms::owner_all, fs::perm_options::replace);
            options.prepare(root_ / "home", support());
        }
        // KRELO_BENCH_DAEMON names another build's program, to measure it beside this one.
        const char* other = std::getenv("KRELO_BENCH_DAEMON");
        program_ = !options.program.empty()               ? options.program
                   : other != nullptr && *other != '\0' ? fs::path(other)
                                     : fs::canonical("/proc/self/exe").parent_path().parent_path() / "krelo-service" /
                                           "krelo-service";
        const std::string backend =
            options.backend_url.empty() ? "http://127.0.0.1:" + std::to_string(closed_port()) : options.backend_url;
        // The child's environment and paths are made before the fork: the
        // benchmark may run threads (a fake backend), so the child calls
        // nothing between fork and exec that could wait on their locks.
        std::vector<std::string> env;
        const auto keep = [&](const std::string& name) {
            for (const auto& e : env)
                if (e.starts_with(name + "=")) return false;
            return true;
        };
        std::vector<std::string> set{"HOME=" + (root_ / "home").string(),
                                     "KRELO_LOCAL_PLATFORM_SUPPORT_DIR=" + support().string(),
                                     "KRELO_XPC_SERVICE_DIR=" + (root_ / "xpc").string(),
                                     "KRELO_RELAY_PORTS=0",
                                     "KRELO_API_BASE_URL=" + backend,
                                     "PATH=" + tools.string() + ":/usr/bin:/bin"};
        if (!options.periodic_sync) set.push_back("KRELO_DISABLE_PERIODIC_SYNC=1");
        // KRELO_BENCH_DAEMON_ENV: NAME=VALUE words for the daemon alone (an
        // allocator tried by LD_PRELOAD, say).
        if (const char* extra = std::getenv("KRELO_BENCH_DAEMON_ENV")) {
            std::istringstream words(extra);
            for (std::string word; words >> word;)
                if (word.find('=') != std::string::npos) set.push_back(word);
        }
        for (const auto& e : set) env.push_back(e);
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            if (name == "UID" || name == "KRELO_DISABLE_PERIODIC_SYNC" || name == "KRELO_BENCH_DAEMON_ENV") continue;
            if (keep(name)) env.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> words{program_.string()};
        if (mode == "serve-xpc") words.insert(words.end(), {"serve-xpc", "--mach-service", "local.krelo.service.xpc"});
        else words.emplace_back("serve");
        words.insert(words.end(), {"--socket", socket().string()});
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const std::string err_path = (root_ / "stderr.log").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        const auto give_up = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < give_up) {
            int fd = connect_unix(socket());
            if (fd >= 0) {
                ::close(fd);
                if (mode != "serve-xpc" || fs::exists(xpc_socket())) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::getline(std::ifstream(support() / "control-token"), token_);
    }
    ~Daemon() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    pid_t pid() const { return pid_; }
    // The program started, and the client built beside it.
    const fs::path& program() const { return program_; }
    fs::path client() const { return program_.parent_path().parent_path() / "krelo-cli" / "krelo"; }
    fs::path support() const { return root_ / "support"; }
    fs::path socket() const { return support() / "krelo-service.sock"; }
    fs::path xpc_socket() const { return root_ / "xpc" / "local.krelo.service.xpc"; }
    const std::string& token() const { return token_; }
    std::string stderr_text() const {
        std::ifstream in(root_ / "stderr.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The relay's port, from its start-up line.
    int relay_port() const {
        const std::string marker = "serving local OTLP relay at http://127.0.0.1:";
        const auto give_up = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < give_up) {
            std::string err = stderr_text();
            if (auto at = err.find(marker); at != std::string::npos) return std::stoi(err.substr(at + marker.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    long rss_kib() const { return proc_status_kib(pid_, "VmRSS"); }
    // The daemon's own user and system CPU time so far, in seconds (its
    // children's not counted).
    double cpu_seconds() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; fields >> field && i <= 15; ++i)
            if (i == 14 || i == 15) ticks += std::stol(field);
        return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    long peak_kib() const { return proc_status_kib(pid_, "VmHWM"); }
    // Starts the peak over from the present resident set.
    void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

private:
    fs::path root_;
    fs::path program_;
    pid_t pid_ = -1;
    std::string token_;
};

}  // namespace bench
