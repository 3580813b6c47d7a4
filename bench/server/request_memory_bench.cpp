// The daemon's memory under large control requests: four at once of the
// largest each transport takes, POST /control on the relay (25 MiB bodies)
// and messages on the XPC stand-in (16 MiB), then as many XPC peers at once
// as the stand-in serves. For each case the daemon's peak resident set while
// they are served (VmHWM, started over before the case) and its resident set
// two seconds after the last answer.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_daemon.h"

namespace {

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// ",0,0,0..." up to `bytes`: numbers no command reads.
std::string numbers(std::size_t bytes) {
    std::string out = "[0";
    out.reserve(bytes + 2);
    while (out.size() + 2 < bytes) out += ",0";
    return out + "]";
}

std::string telemetry(const std::string& request_id, const std::string& pad) {
    std::string out = R"({"request_id":")" + request_id + R"(","protocol_version":15,"client_kind":"web_ui",)";
    if (!pad.empty()) out += R"("pad":)" + pad + ",";
    return out + R"("command":"telemetry_control","action":"status","source":"codex","control_token":"x"})";
}

std::string status(const bench::Daemon& daemon, const std::string& request_id, const std::string& pad) {
    std::string out = R"({"request_id":")" + request_id + R"(","protocol_version":15,"token":")" + daemon.token() + "\",";
    if (!pad.empty()) out += R"("pad":)" + pad + ",";
    return out + R"("command":"status"})";
}

std::string http_post(int port, const std::string& body) {
    return "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One exchange (write, half-close, read to the end) that keeps only the
// answer's size, so that many large answers at once cost this program little.
std::size_t exchange_size(int fd, const std::string& bytes) {
    if (fd < 0) return 0;
    bench::send_all(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    std::size_t size = 0;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) size += static_cast<std::size_t>(n);
    ::close(fd);
    return size;
}

// Case names to run (substrings, e.g. "x64"); every case without.
std::vector<std::string> g_only;

// Each case in a daemon of its own, so that one case's memory is not the next one's start.
void run_case(const bench::fs::path& tools, const char* name, bool relay, std::size_t at_once,
              const std::function<std::string(const bench::Daemon&)>& message) {
    if (!g_only.empty() && std::none_of(g_only.begin(), g_only.end(), [&](const std::string& o) {
            return std::string_view(name).find(o) != std::string_view::npos;
        }))
        return;
    bench::Daemon daemon("serve-xpc", tools);
    const int port = relay ? daemon.relay_port() : -1;
    const std::string m = message(daemon);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    daemon.reset_peak();
    const long before = daemon.rss_kib();
    const auto started = bench::Clock::now();
    std::vector<std::future<std::size_t>> answers;
    for (std::size_t i = 0; i < at_once; ++i)
        answers.push_back(std::async(std::launch::async, [&] {
            int fd = relay ? bench::connect_loopback(port) : bench::connect_unix(daemon.xpc_socket());
            return exchange_size(fd, m);
        }));
    std::size_t answered = 0, smallest = SIZE_MAX;
    for (auto& a : answers) {
        const std::size_t size = a.get();
        answered += size > 0;
        smallest = std::min(smallest, size);
    }
    const double took = bench::seconds_since(started);
    const long peak = daemon.peak_kib();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("%-46s %zu/%zu answered (>= %zu bytes) in %5.2f s: before %6.1f MiB, peak %6.1f MiB, after %6.1f MiB\n",
                name, answered, at_once, smallest, took, before / 1024.0, peak / 1024.0, daemon.rss_kib() / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    g_only.assign(argv + 1, argv + argc);
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    char pattern[] = "/tmp/krelo-memory-tools-XXXXXX";
    const bench::fs::path tools = ::mkdtemp(pattern);
    bench::instant_launchctl(tools);
    constexpr std::size_t kRelayBody = 25u << 20;  // the relay's body cap
    constexpr std::size_t kXpcMessage = 16u << 20;  // the XPC stand-in's message cap
    const std::size_t envelope = telemetry("r", "[]").size();
    run_case(tools, "relay /control, 25 MiB of unknown numbers x4", true, 4, [&](const bench::Daemon& d) {
        return http_post(d.relay_port(), telemetry("r", numbers(kRelayBody - envelope)));
    });
    run_case(tools, "relay /control, 25 MiB request id x4", true, 4, [&](const bench::Daemon& d) {
        return http_post(d.relay_port(), telemetry(std::string(kRelayBody - envelope, 'r'), ""));
    });
    // The numbers inside the request text, which the message carries as a string.
    run_case(tools, "xpc, 16 MiB request of unknown numbers x4", false, 4, [&](const bench::Daemon& d) {
        return R"({"request":)" + json_string(status(d, "r", numbers(kXpcMessage - 256))) + "}";
    });
    run_case(tools, "xpc, 16 MiB message of unknown numbers x4", false, 4, [&](const bench::Daemon& d) {
        const std::string request = status(d, "r", "");
        return R"({"pad":)" + numbers(kXpcMessage - request.size() - 64) + R"(,"request":)" + json_string(request) + "}";
    });
    auto large_id = [&](const bench::Daemon& d) {
        return R"({"request":)" + json_string(status(d, std::string(kXpcMessage - 512, 'r'), "")) + "}";
    };
    // One alone: what serving one message keeps.
    run_case(tools, "xpc, 16 MiB request id x1", false, 1, large_id);
    run_case(tools, "xpc, 16 MiB request id x4", false, 4, large_id);
    // Every peer the stand-in serves at once, each with a message at its cap.
    run_case(tools, "xpc, 16 MiB request id x64", false, 64, large_id);
    run_case(tools, "xpc, 16 MiB message of unknown numbers x64", false, 64, [&](const bench::Daemon& d) {
        const std::string request = status(d, "r", "");
        return R"({"pad":)" + numbers(kXpcMessage - request.size() - 64) + R"(,"request":)" + json_string(request) + "}";
    });
    std::error_code ec;
    bench::fs::remove_all(tools, ec);
    return 0;
}
