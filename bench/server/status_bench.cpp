// "status" round trips over the real control socket, one client and 16 at
// once, with an instant launchctl stand-in; beside, in the same run, the
// floor of one status: one spawn of that stand-in (as the process runner
// spawns it: own process group, output captured, reaped) plus one round trip
// of a raw Unix-socket echo. Then the daemon's resident memory over 20,000
// more requests.
//
// With KRELO_BENCH_BASELINE=BINARY instead: that daemon and this build's side
// by side, the same rows taken in turn (baseline, this, this, baseline;
// KRELO_BENCH_ROUNDS times, default 4), each with the daemon's own CPU time
// per status, which moves far less with the machine's load than the rate.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"

extern char** environ;

namespace {

using bench::Clock;

bool round_trip(const bench::fs::path& path, const std::string& request) {
    return !bench::exchange(bench::connect_unix(path), request).empty();
}

// The floor's server: accept, read to the end of the stream, answer, close;
// one thread per connection, as the daemon serves them.
void echo_server(int listener) {
    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([fd] {
            std::string in = bench::read_all(fd);
            bench::send_all(fd, in);
            ::close(fd);
        }).detach();
    }
}

double per_second(const bench::fs::path& path, const std::string& request, int clients, int each) {
    auto start = Clock::now();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            for (int i = 0; i < each; ++i)
                if (!round_trip(path, request)) ++failures;
        });
    for (auto& t : threads) t.join();
    double seconds = bench::seconds_since(start);
    if (failures) std::fprintf(stderr, "%d failed round trips\n", failures.load());
    return clients * each / seconds;
}

// One run of `launchctl print <target>` the way the daemon's runner makes it.
bool spawn_once(const std::string& launchctl) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::string a0 = launchctl, a1 = "print", a2 = "gui/0/local.krelo.service";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, launchctl.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return false;
    }
    char buf[4096];
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 10'000) > 0 && ::read(out[0], buf, sizeof buf) > 0) {
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return true;
}

double spawns_per_second(const std::string& launchctl, int clients, int each) {
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            for (int i = 0; i < each; ++i) spawn_once(launchctl);
        });
    for (auto& t : threads) t.join();
    return clients * each / bench::seconds_since(start);
}

std::string status_request(const bench::Daemon& daemon) {
    return R"({"request_id":"b","protocol_version":15,"token":")" + daemon.token() +
           R"(","client_kind":"cli","command":"status","refresh_agent_status":false})";
}

// The side-by-side rows: rate and daemon CPU per status, both daemons in turn.
void compare(bench::Daemon& baseline, bench::Daemon& self, int total, int rounds) {
    const std::string request_of_baseline = status_request(baseline), request_of_self = status_request(self);
    struct Sum {
        double rate = 0, cpu = 0;
        long requests = 0;
    };
    for (int clients : {1, 16}) {
        const int each = total / clients;
        Sum base, mine;
        for (int r = 1; r <= rounds; ++r) {
            std::printf("%2d clients round %d:", clients, r);
            for (bool is_base : {true, false, false, true}) {
                bench::Daemon& d = is_base ? baseline : self;
                const double before = d.cpu_seconds();
                const double rate = per_second(d.socket(), is_base ? request_of_baseline : request_of_self, clients, each);
                const double cpu = d.cpu_seconds() - before;
                Sum& sum = is_base ? base : mine;
                sum.rate += rate;
                sum.cpu += cpu;
                sum.requests += clients * each;
                std::printf(" %s %.0f/s (%.0f us CPU)", is_base ? "baseline" : "this", rate,
                            cpu / (clients * each) * 1e6);
            }
            std::printf("\n");
        }
        const double base_cpu = base.cpu / base.requests * 1e6, mine_cpu = mine.cpu / mine.requests * 1e6;
        std::printf("%2d clients mean status/s: baseline %.0f, this %.0f, this / baseline %.3f; daemon CPU per "
                    "status: baseline %.1f us, this %.1f us, this / baseline %.3f\n",
                    clients, base.rate / (2 * rounds), mine.rate / (2 * rounds), mine.rate / base.rate, base_cpu,
                    mine_cpu, mine_cpu / base_cpu);
    }
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    char pattern[] = "/tmp/krelo-status-tools-XXXXXX";
    const bench::fs::path tools = ::mkdtemp(pattern);
    const std::string launchctl = bench::instant_launchctl(tools).string();
    // Requests per measurement (KRELO_BENCH_REQUESTS, default 4000).
    const char* count = std::getenv("KRELO_BENCH_REQUESTS");
    const int total = count != nullptr && std::atoi(count) >= 16 ? std::atoi(count) : 4000;
    if (const char* other = std::getenv("KRELO_BENCH_BASELINE"); other != nullptr && *other != '\0') {
        bench::DaemonOptions options;
        options.program = other;
        bench::Daemon baseline("serve", tools, options);
        bench::Daemon self("serve", tools);
        const char* rounds = std::getenv("KRELO_BENCH_ROUNDS");
        for (const auto* d : {&baseline, &self})
            for (int i = 0; i < 200; ++i) round_trip(d->socket(), status_request(*d));
        std::printf("baseline %s, this %s, %d requests a run\n", baseline.program().c_str(), self.program().c_str(),
                    total);
        compare(baseline, self, total, rounds != nullptr && std::atoi(rounds) > 0 ? std::atoi(rounds) : 4);
        std::error_code ec;
        bench::fs::remove_all(tools, ec);
        return 0;
    }
    bench::Daemon daemon("serve", tools);
    const std::string request = status_request(daemon);

    const bench::fs::path echo_path = tools / "echo.sock";
    int echo = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, echo_path.c_str(), sizeof(addr.sun_path) - 1);
    ::bind(echo, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(echo, SOMAXCONN);
    std::thread(echo_server, echo).detach();

    // Warm-up: lazily built tables, the page cache of the stand-in.
    for (int i = 0; i < 200; ++i) round_trip(daemon.socket(), request);
    spawns_per_second(launchctl, 1, 200);
    const long rss_start = daemon.rss_kib();

    std::printf("%-10s %14s %14s %14s %14s %8s\n", "clients", "status/s", "echo/s", "spawn/s", "floor/s", "ratio");
    double one_client = 0;
    for (int clients : {1, 16}) {
        const int each = total / clients;
        const double echo_rate = per_second(echo_path, request, clients, each);
        const double spawn_rate = spawns_per_second(launchctl, clients, each);
        const double status_rate = per_second(daemon.socket(), request, clients, each);
        // The floor of one status: one spawn and one echo round trip, one after the other.
        const double floor_rate = 1.0 / (1.0 / spawn_rate + 1.0 / echo_rate);
        if (clients == 1) one_client = status_rate;
        std::printf("%-10d %14.0f %14.0f %14.0f %14.0f %8.2f\n", clients, status_rate, echo_rate, spawn_rate,
                    floor_rate, floor_rate / status_rate);
    }
    const double sixteen = per_second(daemon.socket(), request, 16, total / 16);
    std::printf("16 clients against one: %.1fx (on %u cores)\n", sixteen / one_client,
                std::thread::hardware_concurrency());

    // 20,000 more, 16 clients at a time.
    const long rss_warm = daemon.rss_kib();
    per_second(daemon.socket(), request, 16, 625);
    const long rss_10k = daemon.rss_kib();
    per_second(daemon.socket(), request, 16, 625);
    std::printf("daemon resident memory: %ld KiB after warm-up, %ld KiB after the throughput runs, %ld KiB after "
                "10,000 more requests, %ld KiB after 20,000\n",
                rss_start, rss_warm, rss_10k, daemon.rss_kib());
    std::error_code ec;
    bench::fs::remove_all(tools, ec);
    return 0;
}
