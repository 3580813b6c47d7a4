// Hostile local clients against the daemon's two control sockets (the Unix
// socket and the XPC stand-in of `serve-xpc`): as many as each socket serves
// at once (16 and 64) either trickle a byte a second and never finish, or
// send a request whose answer is large and never read it. For each case: when
// the daemon cut each hostile connection (seconds from its connect), and how
// long one more ordinary request, sent right after them, waited for its answer.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"

namespace {

using bench::Clock;

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

struct Socket {
    const char* name;
    bench::fs::path path;
    std::size_t slots;
    bool xpc;
};

// Waits until the daemon has closed `fd` (never reading from it).
double cut_after(int fd, Clock::time_point connected, int limit_seconds) {
    pollfd p{fd, 0, 0};
    if (::poll(&p, 1, limit_seconds * 1000) != 1 || !(p.revents & POLLHUP)) return -1;
    return bench::seconds_since(connected);
}

void run_case(const bench::Daemon& daemon, const Socket& socket, bool trickle) {
    // A status request whose answer echoes a 900 KB request id.
    const std::string big = R"({"request_id":")" + std::string(900 * 1000, 'r') + R"(","protocol_version":15,"token":")" +
                            daemon.token() + R"(","command":"status"})";
    const std::string hostile_bytes = socket.xpc ? R"({"request":)" + json_string(big) + "}" : big;
    const std::string ordinary_request =
        R"({"request_id":"o","protocol_version":15,"token":")" + daemon.token() + R"(","command":"auth_status"})";
    const std::string ordinary = socket.xpc ? R"({"request":)" + json_string(ordinary_request) + "}" : ordinary_request;

    std::vector<int> fds;
    std::vector<Clock::time_point> connected;
    for (std::size_t i = 0; i < socket.slots; ++i) {
        int fd = bench::connect_unix(socket.path);
        if (fd < 0) {
            std::fprintf(stderr, "connect failed\n");
            return;
        }
        fds.push_back(fd);
        connected.push_back(Clock::now());
        if (!trickle) {
            bench::send_all(fd, hostile_bytes);
            if (socket.xpc) ::shutdown(fd, SHUT_WR);
        }
    }
    std::atomic<bool> done{false};
    std::thread trickler;
    if (trickle)
        trickler = std::thread([&] {
            // Never complete: a byte a second, well inside the read time-out.
            for (std::size_t i = 0; i + 1 < hostile_bytes.size() && !done; ++i) {
                for (int fd : fds) (void)::send(fd, hostile_bytes.data() + i, 1, MSG_NOSIGNAL);
                for (int t = 0; t < 10 && !done; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    const auto asked = Clock::now();
    auto answer = std::async(std::launch::async, [&] { return bench::exchange(bench::connect_unix(socket.path), ordinary); });
    const bool answered = answer.wait_for(std::chrono::seconds(120)) == std::future_status::ready && !answer.get().empty();
    const double waited = bench::seconds_since(asked);
    std::vector<double> cuts;
    for (std::size_t i = 0; i < fds.size(); ++i) cuts.push_back(cut_after(fds[i], connected[i], 120));
    done = true;
    if (trickler.joinable()) trickler.join();
    for (int fd : fds) ::close(fd);
    const bool all_cut = std::none_of(cuts.begin(), cuts.end(), [](double c) { return c < 0; });
    std::sort(cuts.begin(), cuts.end());
    std::printf("%-12s %-12s %3zu hostile: cut after %5.2f s .. %5.2f s%s; one more request answered %s after %5.2f s\n",
                socket.name, trickle ? "trickling" : "not reading", fds.size(), cuts.front(), cuts.back(),
                all_cut ? "" : " (some never cut)", answered ? "" : "NOT", waited);
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    char pattern[] = "/tmp/krelo-hostile-tools-XXXXXX";
    const bench::fs::path tools = ::mkdtemp(pattern);
    bench::instant_launchctl(tools);
    bench::Daemon daemon("serve-xpc", tools);
    const Socket sockets[] = {
        {"unix socket", daemon.socket(), 16, false},
        {"xpc stand-in", daemon.xpc_socket(), 64, true},
    };
    for (const auto& socket : sockets)
        for (bool trickle : {true, false}) run_case(daemon, socket, trickle);
    std::error_code ec;
    bench::fs::remove_all(tools, ec);
    return 0;
}
