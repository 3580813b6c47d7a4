// The daemon under an ordinary mixed load for a long run, its memory sampled
// all along: does it level off?
//
//   steady_load TREE TOOLS MINUTES
//
// TREE is a home written by bench/scan/scan_generator.py. Its session logs are
// laid into the daemon's home part by part: half of each log's lines at the
// start (a tenth of the logs not at all), the rest appended a few lines at a
// time over the run, so every periodic sync pass (at start and every five
// minutes) finds the logs grown. TOOLS holds launchctl, codex, claude and pi
// stand-ins. The backend is the tests' fake backend, in this process.
//
// The load, all of it paced, none of it as fast as it can:
//   - the relay: 30 exports a second (traces, metrics and logs; OTLP JSON and
//     protobuf-typed bytes, a fifth gzip, 3% of 100 to 300 KB, 2% refused or
//     malformed), each on a connection of its own, from 24 exporters that
//     each give up after 10 s;
//   - the client: the `krelo` beside the daemon (krelo-cli/krelo in its build)
//     2.5 times a second in turn: `status`, `agent-status`, `verify`,
//     `diagnostics collect`, `doctor`;
//   - a raw control request with a fault in it every 2 s;
//   - one timed "status" round trip a second;
//   - backend outages over 30-40% of the run (every route 500), 50-60% (every
//     route hangs 25 s) and 70-80% (the snapshot batches 500).
//
// Printed every 30 s: minutes, VmRSS, RssAnon, threads, the relay's answers
// so far and the status round trip's median in that stretch. At the end: the
// figures at the reference point (5 minutes, or a quarter of a run shorter than
// 10 minutes) and at the end of the load, and the relay's and status's rates.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "krelo-core/account_store.h"
#include "krelo-core/token_store.h"
#include "service/relay/relay_harness.h"
#include "support/fake_backend.h"

extern char** environ;

namespace steady_load {

using bench::Clock;
using bench::fs::path;
using krelo::testing::FakeBackend;
using krelo::testing::FakeReply;

constexpr const char* kDeviceId = "dev_1";
constexpr const char* kMachineId = "krm_0123456789abcdef0123456789abcdef";

// ---- the backend and its outages ----

struct Route {
    const char* method;
    std::string path;
    std::string body;
};

std::vector<Route> healthy_routes(const std::string& relay_token) {
    return {
        {"POST", std::string("/api/v1/telemetry/devices/") + kDeviceId + "/relay-token",
         R"({"token":")" + relay_token + "\"}"},
        {"POST", "/api/v1/apps/health/heartbeat", "{}"},
        {"POST", "/api/v1/apps/health/projection", "{}"},
        {"GET", "/api/v1/agent-session-snapshots/activity-hints",
         R"({"source":"x","server_time":"t","record_count_15m":0,"record_count_24h":0,)"
         R"("local_usage_reconciliation_enabled":true,"backfill_window_days":730,"recommended_scan_after":"t"})"},
        {"POST", "/api/v1/agent-status/snapshots", R"({"accepted":1,"machine_id":"m","sources":[]})"},
        {"POST", "/api/v1/agent-session-snapshots/batches",
         R"({"accepted":100,"sessions_reconciled":0,"session_ids":[],"disabled":false})"},
        {"POST", "/api/v1/agent-session-snapshots/status",
         R"({"source":"x","machine_id":"m","accepted":true,"disabled":false})"},
        {"POST", "/v1/traces", R"({"partialSuccess":{}})"},
        {"POST", "/v1/metrics", R"({"partialSuccess":{}})"},
        {"POST", "/v1/logs", R"({"partialSuccess":{}})"},
    };
}

enum class Outage { None, All500, AllHang, Batches500 };

const char* outage_name(Outage o) {
    switch (o) {
        case Outage::None: return "healthy";
        case Outage::All500: return "every route 500";
        case Outage::AllHang: return "every route hangs 25 s";
        case Outage::Batches500: return "batches 500";
    }
    return "";
}

Outage outage_at(double fraction) {
    if (fraction >= 0.3 && fraction < 0.4) return Outage::All500;
    if (fraction >= 0.5 && fraction < 0.6) return Outage::AllHang;
    if (fraction >= 0.7 && fraction < 0.8) return Outage::Batches500;
    return Outage::None;
}

void apply_outage(FakeBackend& backend, const std::vector<Route>& routes, Outage outage) {
    const std::string failure = R"({"error":"internal","message":"backend unavailable"})";
    for (const Route& r : routes) {
        const bool batches = r.path.ends_with("/batches");
        FakeReply reply = FakeReply::json(r.body);
        if (outage == Outage::All500 || (outage == Outage::Batches500 && batches))
            reply = FakeReply::json(failure, 500);
        else if (outage == Outage::AllHang)
            reply = FakeReply::stalled(std::chrono::seconds(25), FakeReply::json(failure, 500));
        backend.route(r.method, r.path, reply);
    }
}

// ---- the session logs, growing ----

struct Log {
    path source;  // in TREE
    path live;    // in the daemon's home
    std::string bytes;
    std::vector<std::size_t> line_ends;
    std::size_t written_lines = 0;
    std::size_t first_lines = 0;
};

class Logs {
public:
    Logs(const path& tree, const path& home) {
        for (const auto& entry : bench::fs::recursive_directory_iterator(tree)) {
            if (!entry.is_regular_file()) continue;
            const path relative = bench::fs::relative(entry.path(), tree);
            const bool side_file = entry.path().extension() != ".jsonl" ||
                                   (relative.begin()->string() == ".codex" && relative.filename() == "session_index.jsonl");
            if (side_file) {
                // The agents' side files (Codex's state database, its session
                // index and configuration) are there whole from the start.
                bench::fs::create_directories((home / relative).parent_path());
                bench::fs::copy_file(entry.path(), home / relative, bench::fs::copy_options::overwrite_existing);
                continue;
            }
            Log log;
            log.source = entry.path();
            log.live = home / relative;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            log.bytes = text.str();
            for (std::size_t at = 0; (at = log.bytes.find('\n', at)) != std::string::npos; ++at)
                log.line_ends.push_back(at + 1);
            logs_.push_back(std::move(log));
        }
        std::sort(logs_.begin(), logs_.end(), [](const Log& a, const Log& b) { return a.source < b.source; });
        for (std::size_t i = 0; i < logs_.size(); ++i) {
            Log& log = logs_[i];
            log.first_lines = i % 10 == 9 ? 0 : log.line_ends.size() / 2;
            write_up_to(log, log.first_lines);
        }
    }

    std::size_t count() const { return logs_.size(); }
    std::size_t bytes_written() const { return bytes_written_; }

    // One tick of `ticks_per_round`: the logs of this tick grow to where they
    // should be at `fraction` of the run.
    void grow(std::size_t tick, std::size_t ticks_per_round, double fraction) {
        for (std::size_t i = tick % ticks_per_round; i < logs_.size(); i += ticks_per_round) {
            Log& log = logs_[i];
            const auto rest = static_cast<double>(log.line_ends.size() - log.first_lines);
            const auto target = log.first_lines + static_cast<std::size_t>(rest * std::min(1.0, fraction));
            write_up_to(log, target);
        }
    }

private:
    void write_up_to(Log& log, std::size_t lines) {
        if (lines <= log.written_lines) return;
        const std::size_t from = log.written_lines == 0 ? 0 : log.line_ends[log.written_lines - 1];
        const std::size_t to = log.line_ends[lines - 1];
        bench::fs::create_directories(log.live.parent_path());
        std::ofstream out(log.live, std::ios::binary | std::ios::app);
        out.write(log.bytes.data() + static_cast<std::streamoff>(from), static_cast<std::streamsize>(to - from));
        bytes_written_ += to - from;
        log.written_lines = lines;
    }

    std::vector<Log> logs_;
    std::size_t bytes_written_ = 0;
};

// ---- the relay's exporters ----

struct RelayCounts {
    std::atomic<long> ok{0}, refused{0}, failed{0}, skipped{0};
    std::mutex mutex;
    std::map<int, long> by_status;  // the answers other than 2xx
};

std::string otlp_json(std::mt19937& rng, std::size_t size) {
    std::string spans;
    std::uniform_int_distribution<int> digit(0, 15);
    while (spans.size() < size) {
        std::string id;
        for (int i = 0; i < 16; ++i) id += "0123456789abcdef"[digit(rng)];
        if (!spans.empty()) spans += ',';
        spans += R"({"traceId":")" + id + id + R"(","spanId":")" + id +
                 R"(","name":"tool_call","kind":1,"startTimeUnixNano":"1767225600000000000",)"
                 R"("endTimeUnixNano":"1767225600500000000","attributes":[{"key":"tool","value":{"stringValue":"bash"}}]})";
    }
    return R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"codex"}}]},)"
           R"("scopeSpans":[{"scope":{"name":"codex"},"spans":[)" +
           spans + "]}]}]}";
}

std::string random_bytes(std::mt19937& rng, std::size_t size) {
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(rng() & 0xff);
    return out;
}

// One export as an exporter sends it, or (2%) one the relay refuses.
std::string relay_request(std::mt19937& rng, int port) {
    static const char* const kPaths[] = {"/v1/traces", "/v1/metrics", "/v1/logs"};
    std::uniform_int_distribution<int> percent(0, 99);
    const int pick = percent(rng);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (pick == 0) return "GARBAGE / HTTP/1.1\r\n" + host + "\r\n";  // malformed request line
    if (pick == 1) {
        if (percent(rng) < 50) return "GET /v1/traces HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
        return "POST /v1/nowhere HTTP/1.1\r\n" + host + "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
    }
    const bool large = pick < 5;
    const std::size_t size = large ? std::uniform_int_distribution<std::size_t>(100'000, 300'000)(rng)
                                   : std::uniform_int_distribution<std::size_t>(500, 6'000)(rng);
    const bool json = percent(rng) < 60;
    std::string body = json ? otlp_json(rng, size) : random_bytes(rng, size);
    std::string headers = host + "Content-Type: " + std::string(json ? "application/json" : "application/x-protobuf") +
                          "\r\nConnection: close\r\n";
    if (percent(rng) < 20) {
        body = krelo::testing::gzip_bytes(body);
        headers += "Content-Encoding: gzip\r\n";
    }
    return "POST " + std::string(kPaths[rng() % 3]) + " HTTP/1.1\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends one request and reads the answer to the end; its status, or 0.
int relay_exchange(int port, const std::string& request) {
    const int fd = bench::connect_loopback(port);
    if (fd < 0) return 0;
    timeval wait{10, 0};  // an OTLP exporter's own time-out
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    bench::send_all(fd, request);
    const std::string answer = bench::read_all(fd);
    ::close(fd);
    if (answer.size() < 12 || !answer.starts_with("HTTP/1.")) return 0;
    return std::atoi(answer.c_str() + 9);
}

// ---- the client ----

std::vector<std::vector<std::string>> client_commands() {
    return {
        {"status", "--json"},
        {"agent-status", "--source", "codex", "--json"},
        {"verify", "--source", "claude_code", "--json"},
        {"diagnostics", "collect", "--json"},
        {"doctor", "--json"},
        {"status"},
        {"agent-status", "--source", "claude_code", "--json"},
        {"verify", "--source", "codex", "--json"},
        {"agent-status", "--source", "pi", "--json"},
        {"doctor"},
    };
}

// Runs the client to its end, its output to /dev/null; its exit status.
int run_client(const path& client, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> words{client.string(), "--no-autostart"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_words = env;
    std::vector<char*> envp;
    for (auto& e : env_words) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, client.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- pacing ----

// Work handed to a few threads at a fixed rate; what finds them all busy is
// counted and dropped, so a hung backend never bunches the load up after it.
class Paced {
public:
    Paced(std::size_t threads, std::function<void(long)> work) : work_(std::move(work)) {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    }
    ~Paced() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (auto& t : threads_) t.join();
    }
    // False when every thread is busy.
    bool offer(long n) {
        {
            std::lock_guard lock(mutex_);
            if (idle_ == 0) return false;
            --idle_;
            queue_.push_back(n);
        }
        changed_.notify_one();
        return true;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        ++idle_;
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            const long n = queue_.front();
            queue_.pop_front();
            lock.unlock();
            work_(n);
            lock.lock();
            ++idle_;
        }
    }

    std::function<void(long)> work_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<long> queue_;
    std::size_t idle_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// Calls `tick(n)` every `period` from `start` until `end`.
template <class Tick>
void every(Clock::duration period, Clock::time_point start, Clock::time_point end, Tick tick) {
    for (long n = 0;; ++n) {
        const auto at = start + period * n;
        if (at >= end) return;
        std::this_thread::sleep_until(at);
        tick(n);
    }
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Sample {
    double minutes = 0;
    long rss = 0, anon = 0, threads = 0;
};

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s TREE TOOLS MINUTES\n", argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const path tree = bench::fs::absolute(argv[1]);
    const path tools = bench::fs::absolute(argv[2]);
    const double minutes = std::atof(argv[3]);
    const auto run_length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
    const double reference_minutes = minutes >= 10 ? 5.0 : minutes / 4;

    FakeBackend backend;
    const std::string token =
        krelo::testing::relay_token_with_exp(krelo::testing::now_seconds() + 24 * 3600, "steady");
    const auto routes = healthy_routes(token);
    apply_outage(backend, routes, Outage::None);

    std::unique_ptr<Logs> logs;
    bench::DaemonOptions options;
    options.backend_url = backend.base_url();
    options.periodic_sync = true;
    options.prepare = [&](const path& home, const path& support) {
        ::setenv("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", support.c_str(), 1);
        krelo::core::FileDeviceStore().save({kDeviceId, std::string(kMachineId), {"codex", "claude_code", "pi"}});
        (void)krelo::core::KeychainSecretStore(krelo::core::kRelayDeviceSecretAccount).save("bench-device-secret");
        logs = std::make_unique<Logs>(tree, home);
    };
    bench::Daemon daemon("serve", tools, options);
    // Without its client the run would measure a lighter load than it says.
    if (!std::filesystem::exists(daemon.client())) {
        std::fprintf(stderr, "no client beside the daemon: %s\n", daemon.client().c_str());
        return 2;
    }
    const int port = daemon.relay_port();
    if (port < 0) {
        std::fprintf(stderr, "the relay did not start:\n%s", daemon.stderr_text().c_str());
        return 1;
    }
    std::printf("daemon %s (pid %d), relay port %d, backend %s, %zu session logs (%zu MB at start)\n",
                daemon.program().c_str(), daemon.pid(), port, backend.base_url().c_str(), logs->count(),
                logs->bytes_written() / 1'000'000);

    const auto start = Clock::now();
    const auto end = start + run_length;
    const auto fraction = [&] { return bench::seconds_since(start) / (minutes * 60); };

    RelayCounts relay;
    std::atomic<long> client_runs{0}, client_failures{0}, client_skipped{0};
    std::mutex status_mutex;
    std::vector<double> status_ms, status_ms_stretch;
    std::atomic<long> status_failures{0};

    const std::vector<std::string> client_env{
        "HOME=" + (daemon.support().parent_path() / "home").string(),
        "PATH=" + tools.string() + ":/usr/bin:/bin",
        "KRELO_LOCAL_PLATFORM_SUPPORT_DIR=" + daemon.support().string(),
        "KRELO_SERVICE_SOCKET=" + daemon.socket().string(),
    };
    const auto commands = client_commands();
    const std::string status_request = R"({"request_id":"steady","protocol_version":15,"token":")" + daemon.token() +
                                       R"(","client_kind":"cli","command":"status","refresh_agent_status":false})";
    const std::vector<std::string> faulty_requests{
        "not json at all",
        R"({"request_id":"x","protocol_version":15,"token":"wrong-token","client_kind":"cli","command":"status"})",
        R"({"request_id":"x","protocol_version":15,"token":")" + daemon.token() +
            R"(","client_kind":"cli","command":"no_such_command"})",
        R"({"request_id":"x","protocol_version":15,"token":")" + daemon.token() + R"(","client_kind":"cli",)",
        R"({"request_id":"x","protocol_version":1,"command":"status"})",
        "",
    };

    std::vector<std::thread> load;
    // The relay: 30 a second from 24 exporters, so a hung backend fills the
    // relay's slots as several agents' exporters would.
    load.emplace_back([&] {
        std::mutex rng_mutex;
        std::mt19937 rng(49);
        Paced exporters(24, [&](long) {
            std::string request;
            {
                std::lock_guard lock(rng_mutex);
                request = relay_request(rng, port);
            }
            const int status = relay_exchange(port, request);
            if (status >= 200 && status < 300) ++relay.ok;
            else if (status == 0) ++relay.failed;
            else {
                ++relay.refused;
                std::lock_guard lock(relay.mutex);
                ++relay.by_status[status];
            }
        });
        every(std::chrono::microseconds(33'333), start, end, [&](long n) {
            if (!exporters.offer(n)) ++relay.skipped;
        });
    });
    // The client, 2.5 times a second.
    load.emplace_back([&] {
        Paced clients(4, [&](long n) {
            ++client_runs;
            if (run_client(daemon.client(), commands[static_cast<std::size_t>(n) % commands.size()], client_env) < 0)
                ++client_failures;
        });
        every(std::chrono::milliseconds(400), start, end, [&](long n) {
            if (!clients.offer(n)) ++client_skipped;
        });
    });
    // Faulty raw requests and the timed status.
    load.emplace_back([&] {
        every(std::chrono::seconds(1), start, end, [&](long n) {
            if (n % 2 == 0)
                (void)bench::exchange(bench::connect_unix(daemon.socket()),
                                      faulty_requests[static_cast<std::size_t>(n / 2) % faulty_requests.size()]);
            const auto t = Clock::now();
            const std::string answer = bench::exchange(bench::connect_unix(daemon.socket()), status_request);
            const double ms = bench::seconds_since(t) * 1000;
            if (answer.find("\"ok\":true") == std::string::npos && answer.find("\"ok\": true") == std::string::npos)
                ++status_failures;
            std::lock_guard lock(status_mutex);
            status_ms.push_back(ms);
            status_ms_stretch.push_back(ms);
        });
    });
    // The logs grow: each one every 30 s.
    load.emplace_back([&] {
        every(std::chrono::seconds(1), start, end, [&](long n) { logs->grow(static_cast<std::size_t>(n), 30, fraction()); });
    });
    // The backend's outages.
    std::map<std::string, long> backend_requests;
    load.emplace_back([&] {
        Outage now = Outage::None;
        every(std::chrono::seconds(1), start, end, [&](long n) {
            const Outage next = outage_at(fraction());
            if (next != now) {
                now = next;
                apply_outage(backend, routes, now);
                std::printf("%6.2f min  backend: %s\n", bench::seconds_since(start) / 60, outage_name(now));
            }
            if (n % 5 == 0) {  // a long run's bodies are not kept, only counted
                for (const auto& r : backend.requests()) ++backend_requests[r.method + " " + r.path];
                backend.clear_requests();
            }
        });
        apply_outage(backend, routes, Outage::None);
    });

    std::vector<Sample> samples;
    const auto sample = [&] {
        Sample s;
        s.minutes = bench::seconds_since(start) / 60;
        s.rss = bench::proc_status_kib(daemon.pid(), "VmRSS");
        s.anon = bench::proc_status_kib(daemon.pid(), "RssAnon");
        s.threads = bench::proc_status_kib(daemon.pid(), "Threads");
        return s;
    };
    every(std::chrono::seconds(10), start, end + std::chrono::seconds(1), [&](long n) {
        samples.push_back(sample());
        if (n % 3 != 0) return;
        double stretch;
        {
            std::lock_guard lock(status_mutex);
            stretch = median(status_ms_stretch);
            status_ms_stretch.clear();
        }
        const Sample& s = samples.back();
        std::printf("%6.2f min  VmRSS %7ld kB  RssAnon %7ld kB  threads %3ld  relay 2xx %ld other %ld failed %ld "
                    "skipped %ld  status median %.2f ms\n",
                    s.minutes, s.rss, s.anon, s.threads, relay.ok.load(), relay.refused.load(), relay.failed.load(),
                    relay.skipped.load(), stretch);
    });
    for (auto& t : load) t.join();
    const Sample at_end = samples.back();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const Sample idle = sample();

    Sample reference = samples.front();
    for (const Sample& s : samples)
        if (s.minutes <= reference_minutes + 1e-6) reference = s;
    const double seconds = minutes * 60;
    std::printf("\nreference (%.2f min): VmRSS %ld kB, RssAnon %ld kB, threads %ld\n", reference.minutes, reference.rss,
                reference.anon, reference.threads);
    std::printf("end of load (%.2f min): VmRSS %ld kB, RssAnon %ld kB, threads %ld\n", at_end.minutes, at_end.rss,
                at_end.anon, at_end.threads);
    std::printf("20 s after the load: VmRSS %ld kB, RssAnon %ld kB, threads %ld\n", idle.rss, idle.anon, idle.threads);
    std::printf("end - reference: VmRSS %+ld kB (%+.1f%%), RssAnon %+ld kB (%+.1f%%)\n", at_end.rss - reference.rss,
                100.0 * static_cast<double>(at_end.rss - reference.rss) / static_cast<double>(reference.rss),
                at_end.anon - reference.anon,
                100.0 * static_cast<double>(at_end.anon - reference.anon) / static_cast<double>(reference.anon));
    std::printf("relay: %ld 2xx (%.1f a second), %ld other answers, %ld without an answer, %ld not sent (all busy)\n",
                relay.ok.load(), static_cast<double>(relay.ok.load()) / seconds, relay.refused.load(),
                relay.failed.load(), relay.skipped.load());
    std::string statuses;
    for (const auto& [code, n] : relay.by_status) statuses += " " + std::to_string(code) + ": " + std::to_string(n);
    std::printf("relay answers other than 2xx:%s\n", statuses.c_str());
    std::string requests;
    for (const auto& [what, n] : backend_requests) requests += "  " + what + ": " + std::to_string(n) + "\n";
    std::printf("backend requests seen:\n%s", requests.c_str());
    std::printf("status: %zu round trips, median %.2f ms, %ld not ok\n", status_ms.size(), median(status_ms),
                status_failures.load());
    std::printf("client: %ld runs, %ld not started, %ld not sent (all busy); logs appended: %zu MB\n",
                client_runs.load(), client_failures.load(), client_skipped.load(), logs->bytes_written() / 1'000'000);
    return 0;
}

}  // namespace steady_load

int main(int argc, char** argv) { return steady_load::main(argc, argv); }
