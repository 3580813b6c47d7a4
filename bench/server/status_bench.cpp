// "status" round trips over the real control socket, one client and 16 at
// once, against a raw Unix-socket echo in the same run; and the daemon's
// resident memory after start-up and after 10,000 requests.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int connect_to(const fs::path& path) {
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

bool round_trip(const fs::path& path, const std::string& request) {
    int fd = connect_to(path);
    if (fd < 0) return false;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    std::size_t got = 0;
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) got += static_cast<std::size_t>(n);
    ::close(fd);
    return got > 0;
}

// The floor: accept, read to end of stream, answer, close; one thread each.
void echo_server(int listener) {
    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([fd] {
            std::string in;
            char buf[4096];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
            ::send(fd, in.data(), in.size(), MSG_NOSIGNAL);
            ::close(fd);
        }).detach();
    }
}

double per_second(const fs::path& path, const std::string& request, int clients, int each) {
    auto start = Clock::now();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            for (int i = 0; i < each; ++i)
                if (!round_trip(path, request)) ++failures;
        });
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failures) std::fprintf(stderr, "%d failed round trips\n", failures.load());
    return clients * each / seconds;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    fs::path program = fs::canonical("/proc/self/exe").parent_path().parent_path() / "krelo-service" / "krelo-service";
    char pattern[] = "/tmp/krelo-bench-XXXXXX";
    fs::path root = ::mkdtemp(pattern);
    fs::path support = root / "support";
    fs::path socket = support / "krelo-service.sock";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", support.c_str(), 1);
        ::setenv("HOME", root.c_str(), 1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execl(program.c_str(), program.c_str(), "serve", "--socket", socket.c_str(), nullptr);
        ::_exit(127);
    }
    for (int i = 0; i < 500 && connect_to(socket) < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string token;
    std::getline(std::ifstream(support / "control-token"), token);
    std::string request = R"({"request_id":"b","protocol_version":15,"token":")" + token +
                          R"(","client_kind":"cli","command":"status","refresh_agent_status":false})";

    fs::path echo_path = root / "echo.sock";
    int echo = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, echo_path.c_str(), sizeof(addr.sun_path) - 1);
    ::bind(echo, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(echo, SOMAXCONN);
    std::thread(echo_server, echo).detach();

    long rss_start = rss_kib(pid);
    for (int clients : {1, 16}) {
        int each = 4000 / clients;
        double floor = per_second(echo_path, request, clients, each);
        double daemon = per_second(socket, request, clients, each);
        std::printf("%2d client(s): daemon %.0f round trips/s, raw echo %.0f/s, ratio %.2f\n", clients, daemon, floor,
                    floor / daemon);
    }
    // The first requests build lazily initialised tables (the registry); growth
    // is judged from the warmed-up figure.
    long rss_warm = rss_kib(pid);
    for (int i = 0; i < 10000; ++i) round_trip(socket, request);
    long rss_after = rss_kib(pid);
    for (int i = 0; i < 10000; ++i) round_trip(socket, request);
    std::printf("daemon resident memory: %ld KiB after start-up, %ld KiB after the throughput runs, %ld KiB after "
                "10,000 more requests, %ld KiB after 20,000\n",
                rss_start, rss_warm, rss_after, rss_kib(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(root);
    return 0;
}
