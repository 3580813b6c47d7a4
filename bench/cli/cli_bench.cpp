// The client's cost per request: one in-process round trip over the socket
// against a canned answerer, next to the whole `krelo status --json` process
// against the same socket. The difference is what the client adds beyond
// the exchange (process start, parsing, printing).
#include <benchmark/benchmark.h>

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "krelo-cli/transport.h"

// Runs the same status exchange in two ways against one shared Answerer and reports a time for
// each. The Answerer is built on the first call to answerer(); its thread takes one connection at
// a time, reads until the peer ends its input, writes the canned reply and closes. A client
// therefore gets no answer until it has finished sending. The first benchmark calls the client
// code directly, the second spawns the client program and waits for it to exit, and both find the
// socket through path().
extern char** environ;

namespace {

const std::string kReply =
    R"({"request_id":"r","ok":true,"payload":{"daemon":"running","account":{"state":"linked"},"apps":[1,2,3]}})";

class Answerer {
public:
    Answerer() {
        // mkdtemp fills in the X's in place, so the pattern must be a writable array and not a
        // string literal.
        char dir[] = "/tmp/krelo-cli-bench-XXXXXX";
        dir_ = ::mkdtemp(dir);
        path_ = dir_ + "/s.sock";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        // Listening starts before the thread does, so a client may connect as soon as the
        // constructor returns; its connection waits in the backlog until the thread accepts it.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) std::abort();
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The 20 ms limit is what lets the thread see stop_ while no client comes, so the
                // destructor's join waits about that long at most when idle.
                if (::poll(&p, 1, 20) <= 0) continue;
                int c = ::accept(fd_, nullptr, nullptr);
                char buf[4096];
                while (::read(c, buf, sizeof buf) > 0) {
                }
                (void)!::write(c, kReply.data(), kReply.size());
                ::close(c);
            }
        });
    }
    ~Answerer() {
        // The order matters: the thread polls fd_ until it has been joined, so the descriptor may
        // be closed only after that.
        stop_ = true;
        thread_.join();
        ::close(fd_);
        std::filesystem::remove_all(dir_);
    }
    const std::string& path() const { return path_; }

private:
    std::string dir_, path_;
    int fd_ = -1;
    // Atomic because the destructor sets it while the thread is reading it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Answerer& answerer() {
    static Answerer a;
    return a;
}

void BM_RoundTripInProcess(benchmark::State& state) {
    krelo::cli::LocalControlRequest request{.request_id = "req_1", .protocol_version = 15, .token = "t",
                                            .client_kind = krelo::cli::LocalClientKind::Cli,
                                            .client_install_owner = std::nullopt,
                                            .command = krelo::cli::cmd::Status{false}};
    for (auto _ : state) {
        auto r = krelo::cli::request_unix_socket(answerer().path(), request);
        if (!std::holds_alternative<krelo::cli::LocalControlResponse>(r)) state.SkipWithError("no reply");
    }
}
BENCHMARK(BM_RoundTripInProcess)->Unit(benchmark::kMicrosecond);

void BM_WholeProcessStatusJson(benchmark::State& state) {
    const char* program = std::getenv("KRELO_BENCH_CLIENT");
    std::string path = program ? program : "build/release/krelo-cli/krelo";
    // Checked before the loop so that a missing program skips this benchmark with a hint, where a
    // failed spawn would abort the whole run.
    if (!std::filesystem::exists(path)) {
        state.SkipWithError("set KRELO_BENCH_CLIENT to the krelo program");
        return;
    }
    std::string socket = answerer().path();
    for (auto _ : state) {
        std::vector<std::string> args{path, "status", "--json", "--socket", socket, "--token", "t"};
        // These pointers reach into the strings of args, so args must stay alive and unchanged
        // until the spawn is done.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The client's JSON goes to /dev/null, which keeps it out of the benchmark's own report.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Death by a signal counts as a failure just as a non-zero exit does.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("client failed");
    }
}
BENCHMARK(BM_WholeProcessStatusJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
