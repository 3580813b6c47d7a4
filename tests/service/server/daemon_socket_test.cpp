// The daemon's control socket, driven through the real program.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "krelo-core/clock.h"
#include "krelo-service/server/unix_socket.h"
#include "protocol/json/reader.h"
#include "support/daemon_process.h"
#include "support/eventually.h"
#include "support/sanitizers.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using krelo::protocol::json::Value;
using krelo::testing::DaemonProcess;

struct Answer {
    std::string request_id;
    bool ok = true;
    std::string code;
    std::string message;
    bool retryable = false;
    bool details_empty = false;
};

Answer decode(const std::string& text) {
    auto v = krelo::protocol::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    Answer a;
    if (!v) return a;
    a.request_id = v->find("request_id")->as_string();
    a.ok = v->find("ok")->as_bool();
    const Value* error = v->find("error");
    if (error && error->is_object()) {
        a.code = error->find("code")->as_string();
        a.message = error->find("message")->as_string();
        a.retryable = error->find("retryable")->as_bool();
        a.details_empty = error->find("details")->as_object().empty();
    }
    return a;
}

std::string envelope(const std::string& rest) {
    return R"({"request_id":"r1","protocol_version":15,)" + rest + "}";
}

class DaemonSocket : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(daemon.start()) << daemon.stderr_text(); }
    DaemonProcess daemon;
};

TEST_F(DaemonSocket, BadInputGetsItsExactAnswerAndTheDaemonKeepsServing) {
    struct Case {
        const char* name;
        std::string request;
        std::string request_id;
        std::string code;
        std::string message_start;
        bool retryable;
    };
    const std::string token = daemon.control_token();
    ASSERT_EQ(token.size(), 64u);
    const std::vector<Case> cases = {
        {"garbage", "this is not json", "req_socket_invalid", "invalid_request", "invalid local control request: ",
         false},
        {"nothing at all", "", "req_socket_invalid", "invalid_request", "invalid local control request: ", false},
        {"truncated", R"({"request_id":"r1","protocol_ver)", "req_socket_invalid", "invalid_request",
         "invalid local control request: ", false},
        {"deep nesting", std::string(1000, '[') + std::string(1000, ']'), "req_socket_invalid", "invalid_request",
         "invalid local control request: ", false},
        {"trailing text", envelope(R"("command":"status")") + " extra", "req_socket_invalid", "invalid_request",
         "invalid local control request: ", false},
        {"old protocol", R"({"request_id":"r1","protocol_version":14,"command":"status"})", "req_socket_invalid",
         "invalid_request",
         "invalid local control request: unsupported local control protocol_version 14; expected 15", false},
        {"unknown command", envelope(R"("command":"nope")"), "req_socket_invalid", "invalid_request",
         "invalid local control request: unknown variant `nope`, expected one of `status`, `auth_status`", false},
        {"wrong token", envelope(R"("token":"wrong","command":"status")"), "r1", "local_auth_failed",
         "local daemon authentication failed", false},
        {"empty token", envelope(R"("token":"","command":"auth_reset")"), "r1", "local_auth_failed",
         "local daemon authentication failed", false},
        {"token one byte longer", envelope(R"("token":")" + token + R"(x","command":"status")"), "r1",
         "local_auth_failed", "local daemon authentication failed", false},
        {"no token", envelope(R"("client_kind":"cli","command":"status")"), "r1", "local_client_not_trusted",
         "local client is not trusted", false},
        {"companion at no trusted location", envelope(R"("client_kind":"companion_app","command":"account")"), "r1",
         "local_client_not_trusted", "local client is not trusted", false},
        {"telemetry control checks its own token, not the caller",
         envelope(R"("command":"telemetry_control","action":"status","source":"codex","control_token":"ct")"), "r1",
         "local_client_not_trusted", "local client is not trusted", false},
        {"an answer with no setup run, right token",
         envelope(R"("token":")" + token + R"(","command":"setup_answer","source":"pi","answer_type":"skip_source")"),
         "r1", "needs_user_action", "Setup needs browser approval.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = decode(daemon.request(c.request));
        EXPECT_EQ(a.request_id, c.request_id);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(a.message.rfind(c.message_start, 0), 0u) << a.message;
        EXPECT_EQ(a.retryable, c.retryable);
        EXPECT_TRUE(a.details_empty);
    }
    EXPECT_EQ(decode(daemon.request(envelope(R"("command":"update_check")"))).request_id, "r1");
    EXPECT_THAT(daemon.stderr_text(), Not(HasSubstr(token)));
}

TEST_F(DaemonSocket, OversizedRequestIsRefusedWithoutBufferingIt) {
    int fd = daemon.connect_socket();
    ASSERT_GE(fd, 0);
    std::thread writer([fd] {
        std::string chunk(64 * 1024, ' ');
        for (int i = 0; i < 160; ++i)  // 10 MiB of white space
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
        ::shutdown(fd, SHUT_WR);
    });
    Answer a = decode(krelo::testing::read_all(fd));
    writer.join();
    ::close(fd);
    EXPECT_EQ(a.request_id, "req_socket_invalid");
    EXPECT_EQ(a.code, "invalid_request");
    EXPECT_EQ(a.message, "invalid local control request: request is larger than 1048576 bytes");
    EXPECT_EQ(decode(daemon.request(envelope(R"("command":"update_check")"))).request_id, "r1");
}

TEST_F(DaemonSocket, CompleteRequestIsAnsweredWithoutHalfClose) {
    int fd = daemon.connect_socket();
    ASSERT_GE(fd, 0);
    std::string request = envelope(R"("command":"update_check")");
    // In two pieces, the second completing the object.
    ASSERT_GT(::send(fd, request.data(), 10, MSG_NOSIGNAL), 0);
    ASSERT_GT(::send(fd, request.data() + 10, request.size() - 10, MSG_NOSIGNAL), 0);
    Answer a = decode(krelo::testing::read_all(fd));  // the daemon closes after answering
    ::close(fd);
    EXPECT_EQ(a.request_id, "r1");
}

TEST_F(DaemonSocket, SlowClientDoesNotHoldUpOthers) {
    int slow = daemon.connect_socket();
    ASSERT_GE(slow, 0);
    ASSERT_GT(::send(slow, "{\"request_id\":", 14, MSG_NOSIGNAL), 0);
    // Answered while the first connection still waits for the rest of its request.
    EXPECT_EQ(decode(daemon.request(envelope(R"("command":"update_check")"))).request_id, "r1");
    pollfd p{slow, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the slow connection was answered first";
    ::shutdown(slow, SHUT_WR);
    EXPECT_EQ(decode(krelo::testing::read_all(slow)).request_id, "req_socket_invalid");
    ::close(slow);
}

TEST(DaemonSocketDeadline, ATricklingClientIsAnsweredAtTheRequestDeadline) {
    const krelo::service::ConnectionLimits programs = krelo::service::control_socket_limits();
    EXPECT_EQ(programs.read_timeout, std::chrono::seconds(5));
    EXPECT_EQ(programs.request_deadline, std::chrono::seconds(10));
    EXPECT_EQ(programs.connection_deadline, std::chrono::seconds(11));
    EXPECT_EQ(programs.answer_floor, std::chrono::seconds(1));
    EXPECT_EQ(programs.send_timeout, std::chrono::seconds(5));
    EXPECT_EQ(programs.max_request_bytes, 1024u * 1024u);

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    krelo::service::SocketRequestHandler handler{
        [](std::string_view text, const auto&) { return "answered " + std::string(text); },
        [](std::string_view reason) { return "unreadable " + std::string(reason); },
    };
    // One byte at a time, each well inside the read time-out, until the answer comes.
    std::atomic<bool> answered{false};
    // The first byte is there before the server starts, however loaded the machine.
    ASSERT_EQ(::send(fds[1], "{", 1, MSG_NOSIGNAL), 1);
    std::atomic<int> sent{1};
    std::thread trickler([&] {
        const std::string request = envelope(R"("command":"status")");
        for (std::size_t i = 1; i < request.size() && !answered; ++i) {
            if (::send(fds[1], request.data() + i, 1, MSG_NOSIGNAL) != 1) break;
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::thread server([&] {
        krelo::service::ConnectionLimits limits = programs;
        limits.request_deadline = std::chrono::milliseconds(300);
        krelo::service::ThrottledFailureLine failures("test.sock: ");
        krelo::service::serve_connection(fds[0], handler, limits, krelo::service::ConnectionClock::now(), failures);
        ::shutdown(fds[0], SHUT_WR);
    });
    std::string answer = krelo::testing::read_all(fds[1]);
    answered = true;
    server.join();
    trickler.join();
    ::close(fds[0]);
    ::close(fds[1]);
    // What had arrived by the deadline is answered: part of the request only.
    const std::string request = envelope(R"("command":"status")");
    ASSERT_TRUE(answer.starts_with("answered {")) << answer;
    const std::string arrived = answer.substr(std::string("answered ").size());
    EXPECT_LT(arrived.size(), request.size());
    EXPECT_EQ(request.substr(0, arrived.size()), arrived);
    EXPECT_LT(sent.load(), static_cast<int>(request.size())) << "the client was still sending";
}

// The request and the answer share the connection's one deadline: a
// connection whose request took nearly all of it has only what is left (or
// the floor) for the answer, not a deadline of the answer's own. The
// connection here began 59.5 s ago with a minute for the whole of it, so its
// answer must be cut within about half a second, while the client reads on.
TEST(DaemonSocketDeadline, ASlowReaderIsCutAtTheConnectionDeadline) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const std::string large(8 << 20, 'a');
    krelo::service::SocketRequestHandler handler{
        [&](std::string_view, const auto&) { return large; },
        [](std::string_view reason) { return "unreadable " + std::string(reason); },
    };
    const std::string request = envelope(R"("command":"status")");
    ASSERT_EQ(::send(fds[1], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    krelo::service::ConnectionLimits limits = krelo::service::control_socket_limits();
    limits.read_timeout = 60s;
    limits.request_deadline = 59'900ms;
    limits.connection_deadline = 60s;
    limits.answer_floor = 200ms;
    limits.send_timeout = 60s;  // only the connection deadline can end the write in time
    std::atomic<bool> served{false};
    ::testing::internal::CaptureStderr();
    std::thread server([&] {
        krelo::service::ThrottledFailureLine failures("test.sock: ");
        krelo::service::serve_connection(fds[0], handler, limits, krelo::service::ConnectionClock::now() - 59'500ms,
                                         failures);
        served = true;
        ::shutdown(fds[0], SHUT_WR);
    });
    // 4 KiB every 20 ms: 8 MiB would take 40 s.
    std::size_t received = 0;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    char buf[4096];
    while (std::chrono::steady_clock::now() < give_up) {
        ssize_t n = ::recv(fds[1], buf, sizeof buf, 0);
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(20ms);
    }
    const bool cut = served.load();
    if (!cut) ::shutdown(fds[0], SHUT_RDWR);
    server.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_TRUE(cut) << "the answer was still being written after 30 s";
    EXPECT_LT(received, large.size());
    EXPECT_EQ(err, "test.sock: Connection timed out\n");
}

// As many clients as the socket admits send "status" with a 900 KB request
// id and never read the answer; each is cut at its answer's bounds, so one
// more request is answered, not queued behind them for good.
TEST_F(DaemonSocket, ClientsThatNeverReadCannotHoldEverySlot) {
    const std::string request = R"({"request_id":")" + std::string(900 * 1000, 'r') +
                                R"(","protocol_version":15,"token":")" + daemon.control_token() +
                                R"(","command":"status"})";
    std::vector<int> hostile;
    for (std::size_t i = 0; i < krelo::service::kMaxConcurrentConnections; ++i) {
        int fd = daemon.connect_socket();
        ASSERT_GE(fd, 0);
        std::size_t done = 0;
        while (done < request.size()) {
            ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
        hostile.push_back(fd);
    }
    // The daemon's own bounds: 11 s for the connection, then the slot is free.
    auto ordinary = std::async(std::launch::async, [&] { return daemon.request(envelope(R"("command":"update_check")")); });
    ASSERT_EQ(ordinary.wait_for(std::chrono::seconds(90)), std::future_status::ready) << "every slot stayed taken";
    EXPECT_EQ(decode(ordinary.get()).request_id, "r1");
    for (int fd : hostile) {
        // Each hostile connection was closed by the daemon: reading drains
        // what was buffered and then meets the end.
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 30'000), 1);
        ::close(fd);
    }
}

// A client loop that closes before its answer makes one line, not one each.
TEST_F(DaemonSocket, EarlyClosingClientsLeaveOneWriteFailureLine) {
    for (int i = 0; i < 40; ++i) {
        int fd = daemon.connect_socket();
        ASSERT_GE(fd, 0);
        // Incomplete, so the answer is only written once the close is seen.
        ASSERT_GT(::send(fd, "{\"request_id\":", 14, MSG_NOSIGNAL), 0);
        ::close(fd);
    }
    const std::string line =
        "socket listener " + daemon.socket_path().string() + " response write failed: Broken pipe";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (daemon.stderr_text().find(line) == std::string::npos && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Every early closer has been served once later requests are answered.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(decode(daemon.request(envelope(R"("command":"update_check")"))).request_id, "r1");
    const std::string err = daemon.stderr_text();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = err.find("response write failed", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << err;
    EXPECT_THAT(err, HasSubstr(line)) << err;
}

TEST_F(DaemonSocket, SocketIsOwnerOnlyWhateverTheUmask) {
    struct stat st {};
    ASSERT_EQ(::lstat(daemon.socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DaemonSocketSetup, StaleEntriesAtTheSocketPath) {
    enum class Entry { Socket, DanglingLink, LinkToFile, RegularFile, Directory };
    struct Case {
        const char* name;
        Entry entry;
        bool serves;
    };
    const Case cases[] = {
        {"stale socket", Entry::Socket, true},
        {"dangling link", Entry::DanglingLink, true},
        {"link to a file", Entry::LinkToFile, true},
        {"regular file", Entry::RegularFile, false},
        {"directory", Entry::Directory, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonProcess daemon;
        fs::create_directories(daemon.support_dir());
        fs::path target = daemon.root() / "kept.txt";
        std::ofstream(target) << "data";
        switch (c.entry) {
        case Entry::Socket: {
            DaemonProcess earlier;
            ASSERT_TRUE(earlier.start());
            fs::rename(earlier.socket_path(), daemon.socket_path());
            break;
        }
        case Entry::DanglingLink: fs::create_symlink(daemon.root() / "missing", daemon.socket_path()); break;
        case Entry::LinkToFile: fs::create_symlink(target, daemon.socket_path()); break;
        case Entry::RegularFile: std::ofstream(daemon.socket_path()) << "someone's data"; break;
        case Entry::Directory: fs::create_directories(daemon.socket_path() / "inside"); break;
        }
        if (c.serves) {
            ASSERT_TRUE(daemon.start(/*extra_args=*/{}, /*child_umask=*/0)) << daemon.stderr_text();
            struct stat st {};
            ASSERT_EQ(::lstat(daemon.socket_path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_TRUE(fs::exists(target)) << "a link's target is never removed";
        } else {
            int status = daemon.run({"serve", "--socket", daemon.socket_path().string()});
            EXPECT_EQ(status, 1);
            EXPECT_THAT(daemon.stderr_text(), HasSubstr("Error: remove stale socket " + daemon.socket_path().string()))
                << daemon.stderr_text();
            EXPECT_TRUE(fs::exists(daemon.socket_path()));
        }
    }
}

// `serve` says it serves once its socket is bound: when the bind fails,
// standard error holds the error and not that line.
TEST(DaemonSocketSetup, TheServingLineComesOnceTheSocketIsBound) {
    enum class At { FreePath, Folder, TooLong };
    struct Case {
        const char* name;
        At at;
        const char* error;  // empty: it serves
    };
    const Case cases[] = {
        {"a free path", At::FreePath, ""},
        {"a folder in its place", At::Folder, "Error: remove stale socket "},
        {"a path too long for a socket", At::TooLong, "path is too long for a socket address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonProcess daemon;
        fs::path path = daemon.socket_path();
        if (c.at == At::Folder) fs::create_directories(path / "inside");
        if (c.at == At::TooLong) path = daemon.root() / std::string(120, 'x') / "krelo-service.sock";
        const std::string line = "serving local control socket " + path.string() + "\n";
        if (c.at == At::FreePath) {
            ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
            // Waits for the line; the matcher then shows what was written instead.
            krelo::testing::eventually([&] { return daemon.stderr_text().find(line) != std::string::npos; });
            EXPECT_THAT(daemon.stderr_text(), HasSubstr(line));
            continue;
        }
        EXPECT_EQ(daemon.run({"serve", "--socket", path.string()}), 1);
        EXPECT_THAT(daemon.stderr_text(), HasSubstr(c.error));
        EXPECT_THAT(daemon.stderr_text(), Not(HasSubstr("serving local control socket")));
    }
}

TEST(DaemonSocketSetup, OnceServesOneConnectionAndLeavesTheSocket) {
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.start({"--once"}));
    EXPECT_EQ(decode(daemon.request(envelope(R"("command":"update_check")"))).request_id, "r1");
    EXPECT_EQ(daemon.wait_exit(10), std::optional<int>(0)) << daemon.stderr_text();
    EXPECT_TRUE(fs::exists(daemon.socket_path()));
}

TEST(DaemonCommandLine, UsageErrorsAndEmptyToken) {
    DaemonProcess daemon;
    EXPECT_EQ(daemon.run({"serve"}), 2);
    EXPECT_EQ(daemon.run({"no-such-mode"}), 2);
    EXPECT_EQ(daemon.run({"--help"}), 0);
    // `service` alone shows its help, as a usage error.
    EXPECT_EQ(daemon.run({"service"}), 2);
    EXPECT_THAT(daemon.stderr_text(), HasSubstr("Usage: krelo-service service")) << daemon.stderr_text();
    EXPECT_THAT(daemon.stderr_text(), HasSubstr("bootstrap"));
    EXPECT_THAT(daemon.stderr_text(), Not(HasSubstr("A subcommand is required")));
    daemon.env()["KRELO_SERVICE_CONTROL_TOKEN"] = "   ";
    EXPECT_EQ(daemon.run({"serve", "--socket", daemon.socket_path().string()}), 1);
    EXPECT_THAT(daemon.stderr_text(), HasSubstr("Error: control token cannot be empty"));
}

TEST(DaemonPeers, AnotherUserCannotReachTheSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a process of another uid";
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.start());
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        std::string answer = daemon.request(envelope(R"("client_kind":"companion_app","command":"update_check")"));
        ::_exit(answer == "<connect failed>" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a foreign user reached the control socket";
}

// The control socket's listener while descriptors run out: every accept
// fails, and standard error gets one "accept failed" line a minute with a
// count, not one every pause of the accept loop. Run in a child whose
// descriptor limit is lowered (and whose clock is injected), so this test
// process keeps its own descriptors.
// The "accept failed" lines written so far to descriptor 2 (a file opened
// for reading too: no new descriptor is needed to read it back).
std::vector<std::string> accept_failure_lines() {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(2, buf, sizeof buf, at);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        if (text.compare(start, 16, "socket listener ") == 0 && text.find(" accept failed: ", start) < end)
            lines.push_back(text.substr(start, end - start));
    return lines;
}

// The child's part; it exits with 0 when every check held, else it writes
// what went wrong to standard error.
[[noreturn]] void accept_failures_in_child(const fs::path& socket, const fs::path& err_file) {
    const int err = ::open(err_file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0 || ::dup2(err, 2) < 0) std::_Exit(10);
    auto problem = [](const std::string& what) {
        const std::string line = "PROBLEM: " + what + "\n";
        (void)!::write(2, line.data(), line.size());
        return 1;
    };
    // Each report of a failure reads the clock once.
    std::atomic<std::int64_t> now_ms{1'700'000'000'000};
    std::atomic<int> reports{0};
    krelo::core::ScopedClock clock([&] {
        ++reports;
        return now_ms.load() * 1'000'000;
    });
    krelo::service::SocketRequestHandler handler{
        [](std::string_view, const auto&) { return std::string("answer"); },
        [](std::string_view) { return std::string("unreadable"); },
    };
    std::thread([&] { (void)krelo::service::serve_unix_socket(socket, handler); }).detach();
    // The listener's thread reads the clock until the process ends, so the
    // child ends here, with everything above still alive.
    std::_Exit([&]() -> int {
        if (!krelo::testing::eventually([&] { return fs::exists(socket); })) return problem("the socket never appeared");

        // A listener waiting in accept holds the descriptor its next connection
        // gets, so one connection is made first; from then on no descriptor past
        // the three standard ones can be made, and every accept fails.
        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0) return problem("no client socket");
        const rlimit standard_only{3, 3};
        if (::setrlimit(RLIMIT_NOFILE, &standard_only) != 0) return problem("cannot lower the descriptor limit");
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        if (!krelo::testing::eventually([&] { return ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; }))
            return problem("cannot connect");

        // Several failures within the minute (or, unthrottled, several lines).
        if (!krelo::testing::eventually([&] { return reports >= 5 || accept_failure_lines().size() >= 2; }))
            return problem("the listener reported fewer than 5 failures");
        const std::string first = "socket listener " + socket.string() + " accept failed: Too many open files";
        auto lines = accept_failure_lines();
        if (lines.size() != 1) return problem("within a minute " + std::to_string(lines.size()) + " lines, not 1");
        if (lines[0] != first) return problem("the first line is: " + lines[0]);

        // A minute on, the next failure is written with the count held back.
        const int held = reports;
        now_ms += 60'000;
        if (!krelo::testing::eventually([&] { return accept_failure_lines().size() >= 2; }))
            return problem("no line after a minute");
        lines = accept_failure_lines();
        const std::string prefix = first + " (";
        const std::string suffix = " more since the last report)";
        if (lines.size() != 2 || !lines[1].starts_with(prefix) || !lines[1].ends_with(suffix))
            return problem("the line after a minute is: " + lines.back());
        const std::string count = lines[1].substr(prefix.size(), lines[1].size() - prefix.size() - suffix.size());
        if (std::stoi(count) < held - 1)
            return problem("it counts " + count + " held back of at least " + std::to_string(held - 1));
        return 0;
    }());
}

TEST(SocketAcceptFailure, OneLineAMinuteWithACountWhileDescriptorsRunOut) {
    // The sanitizers check memory through a pipe of their own, which a
    // process out of descriptors cannot make: they would report a fault in
    // every object they look at.
    if (krelo::testing::kAddressSanitizer) GTEST_SKIP() << "the sanitizers need descriptors of their own";
    std::string pattern = (fs::temp_directory_path() / "krelo-accept-XXXXXX").string();
    const fs::path root = ::mkdtemp(pattern.data());
    const fs::path socket = root / "krelo-service.sock";
    const fs::path err_file = root / "stderr";
    const pid_t child = ::fork();
    if (child == 0) accept_failures_in_child(socket, err_file);
    ASSERT_GT(child, 0);
    // Bounded many times over what the child needs (well under a second).
    const auto give_up = std::chrono::steady_clock::now() + 2min;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    const std::string err = krelo::testing::read_text(err_file);
    fs::remove_all(root);
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
}

}  // namespace
