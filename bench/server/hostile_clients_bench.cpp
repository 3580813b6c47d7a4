// Hostile local clients against the daemon's two control sockets (the Unix
// socket and the XPC stand-in of `serve-xpc`): as many as each socket serves
// at once (16 and 64) either trickle a byte a second and never finish, send a
// request whose answer is large and never read it, or trickle that request so
// that it is complete just before the request deadline and then read its
// answer slowly. For each case: when the daemon cut each hostile connection
// (seconds from its connect), and how long one more ordinary request, sent
// right after them, waited for its answer.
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

enum class Hostile { Trickling, NotReading, LateThenSlowReader };

const char* hostile_name(Hostile h) {
    switch (h) {
    case Hostile::Trickling: return "trickling";
    case Hostile::NotReading: return "not reading";
    case Hostile::LateThenSlowReader: return "late, slow reader";
    }
    return "";
}

// Sends each connection's bytes up to `target` without blocking: a connection
// the daemon reads no further falls behind alone. The XPC stand-in's message
// ends with a half-close once it is all sent.
struct Senders {
    const std::vector<int>& fds;
    const std::string& bytes;
    bool half_close;
    std::vector<std::size_t> sent = std::vector<std::size_t>(fds.size(), 0);
    std::vector<bool> shut = std::vector<bool>(fds.size(), false);

    // True while some connection has more to send.
    bool push(std::size_t target) {
        bool more = false;
        for (std::size_t f = 0; f < fds.size(); ++f) {
            while (sent[f] < target) {
                ssize_t n = ::send(fds[f], bytes.data() + sent[f], target - sent[f], MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n <= 0) break;
                sent[f] += static_cast<std::size_t>(n);
            }
            if (half_close && !shut[f] && sent[f] == bytes.size()) shut[f] = ::shutdown(fds[f], SHUT_WR) == 0;
            more = more || sent[f] < bytes.size();
        }
        return more;
    }
};

void pause_unless_done(const std::atomic<bool>& done, int tenths) {
    for (int t = 0; t < tenths && !done; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Everything at once, never reading the answer.
void not_reading(Senders senders, const std::atomic<bool>& done) {
    while (!done && senders.push(senders.bytes.size())) pause_unless_done(done, 1);
}

// Never complete: a byte a second, well inside the read time-out.
void trickling(Senders senders, const std::atomic<bool>& done) {
    for (std::size_t i = 1; i < senders.bytes.size() && !done; ++i) {
        senders.push(i);
        pause_unless_done(done, 10);
    }
}

// The request in pieces every half second, its last piece (and on the XPC
// stand-in the half-close) at 9.5 s, just inside the 10 s request deadline;
// then 4 KiB of the answer a second, each read well inside the 5 s send
// time-out, until the daemon closes.
void late_then_slow(Senders senders, const std::atomic<bool>& done) {
    constexpr int kPieces = 20;
    const auto start = Clock::now();
    const std::size_t piece = (senders.bytes.size() + kPieces - 1) / kPieces;
    for (int i = 0; i < kPieces && !done; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(500 * i));
        senders.push(std::min(senders.bytes.size(), static_cast<std::size_t>(i + 1) * piece));
    }
    char buf[4096];
    while (!done) {
        senders.push(senders.bytes.size());  // what the daemon did not take in time
        for (int fd : senders.fds) (void)::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        pause_unless_done(done, 10);
    }
}

void run_case(const bench::Daemon& daemon, const Socket& socket, Hostile kind) {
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
    }
    std::atomic<bool> done{false};
    std::thread driver([&, senders = Senders{fds, hostile_bytes, socket.xpc}] {
        switch (kind) {
        case Hostile::Trickling: trickling(senders, done); break;
        case Hostile::NotReading: not_reading(senders, done); break;
        case Hostile::LateThenSlowReader: late_then_slow(senders, done); break;
        }
    });
    const auto asked = Clock::now();
    auto answer = std::async(std::launch::async, [&] { return bench::exchange(bench::connect_unix(socket.path), ordinary); });
    const bool answered = answer.wait_for(std::chrono::seconds(120)) == std::future_status::ready && !answer.get().empty();
    const double waited = bench::seconds_since(asked);
    std::vector<double> cuts;
    for (std::size_t i = 0; i < fds.size(); ++i) cuts.push_back(cut_after(fds[i], connected[i], 120));
    done = true;
    driver.join();
    for (int fd : fds) ::close(fd);
    const bool all_cut = std::none_of(cuts.begin(), cuts.end(), [](double c) { return c < 0; });
    std::sort(cuts.begin(), cuts.end());
    std::printf("%-12s %-17s %3zu hostile: cut after %5.2f s .. %5.2f s%s; one more request answered %s after %5.2f s\n",
                socket.name, hostile_name(kind), fds.size(), cuts.front(), cuts.back(),
                all_cut ? "" : " (some never cut)", answered ? "" : "NOT", waited);
}

}  // namespace

int main(int argc, char** argv) {
    // Case names to run (e.g. "late"), all of them without.
    std::vector<std::string> only(argv + 1, argv + argc);
    auto wanted = [&](Hostile h) {
        if (only.empty()) return true;
        for (const auto& o : only)
            if (std::string(hostile_name(h)).find(o) != std::string::npos) return true;
        return false;
    };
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
        for (Hostile kind : {Hostile::Trickling, Hostile::NotReading, Hostile::LateThenSlowReader})
            if (wanted(kind)) run_case(daemon, socket, kind);
    std::error_code ec;
    bench::fs::remove_all(tools, ec);
    return 0;
}
