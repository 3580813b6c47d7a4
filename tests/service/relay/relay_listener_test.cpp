// The relay's outer shell: the candidate ports and the relay state of each
// start outcome, the cap of 16 connections, silent and vanishing clients,
// an accept loop that survives a descriptor shortage (its peer lookups too)
// but records its end, and connections of another user, which are never
// served, also once their clients have closed; bursts of exports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krelo-core/atomic_file.h"
#include "krelo-core/clock.h"
#include "krelo-core/platform/peer_credentials.h"
#include "krelo-service/health/relay_endpoint.h"
#include "krelo-service/relay/otlp_relay.h"
#include "krelo-service/relay/relay_connection.h"
#include "relay_harness.h"

namespace {

using namespace krelo::service;
using krelo::testing::FakeReply;
using krelo::testing::RelayHarness;
using krelo::testing::connect_loopback;
using krelo::testing::eventually;
using krelo::testing::relay_exchange;
using krelo::testing::http_request;
using krelo::testing::parse_reply;
using krelo::testing::read_until_close;
using krelo::testing::send_all;

// A listening socket on a free loopback port, held for the test.
struct TakenPort {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    TakenPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(fd, 4);
        socklen_t n = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~TakenPort() { ::close(fd); }
};

krelo::protocol::RelayState relay_state(const LocalDaemon& daemon) {
    auto status = daemon.status_for_authorized_client();
    return status ? status->relay : krelo::protocol::RelayState{};
}

TEST(RelayPorts, DefaultThenTwentyFourPerUserFallbacksThatWrap) {
    auto ports = relay_candidate_ports(501);
    ASSERT_EQ(ports.size(), 25u);
    EXPECT_EQ(ports[0], 43119);
    EXPECT_EQ(ports[1], 44621);
    EXPECT_EQ(ports[24], 44644);

    ports = relay_candidate_ports(1999);
    ASSERT_EQ(ports.size(), 25u);
    EXPECT_EQ(ports[1], 46119);
    for (std::size_t i = 2; i < 25; ++i) EXPECT_EQ(ports[i], 44120 + (i - 2)) << i;

    // The user id counts modulo 2000.
    EXPECT_EQ(relay_candidate_ports(2501), relay_candidate_ports(501));

    std::vector<std::uint16_t> list{1, 2};
    push_unique_port(list, 2);
    push_unique_port(list, 3);
    EXPECT_EQ(list, (std::vector<std::uint16_t>{1, 2, 3}));
}

TEST(RelayPorts, EnvironmentListReplacesTheCandidatesAndAnythingElseIsRefused) {
    krelo::testing::ScopedEnv env;
    struct Accepted {
        std::optional<std::string> value;
        std::vector<std::uint16_t> ports;
    } accepted[] = {
        {std::nullopt, relay_candidate_ports(::getuid())},
        {"", relay_candidate_ports(::getuid())},
        {"0", {0}},
        {" 5001, 5002 ,5001", {5001, 5002}},
        {"65535,0", {65535, 0}},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        env.set("KRELO_RELAY_PORTS", c.value);
        auto ports = relay_candidate_ports_from_environment();
        ASSERT_TRUE(ports) << ports.error().message();
        EXPECT_EQ(*ports, c.ports);
        EXPECT_TRUE(check_relay_ports_setting());
    }
    // Binding the defaults instead would take the very port the setting was
    // there to avoid.
    for (const std::string bad : {"abc", "70000", "65536", "5001,", ",5001", "5001,,5002", " ", "-1", "+5001",
                                  "0x10", "5001;5002", "5001 5002"}) {
        SCOPED_TRACE("\"" + bad + "\"");
        env.set("KRELO_RELAY_PORTS", bad);
        const std::string refusal = "refusing KRELO_RELAY_PORTS " + bad +
                                    ": not a comma-separated list of port numbers from 0 to 65535 (0 asks for any "
                                    "free port)";
        auto ports = relay_candidate_ports_from_environment();
        ASSERT_FALSE(ports);
        EXPECT_EQ(ports.error().message(), refusal);
        auto checked = check_relay_ports_setting();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), refusal);
    }
    // A relay asked to use the setting binds nothing with a bad one.
    env.set("KRELO_RELAY_PORTS", "abc");
    RelayHarness h({.backend = false, .candidate_ports = {}});
    EXPECT_FALSE(h.relay);
    EXPECT_THAT(h.start_error.message(), ::testing::StartsWith("refusing KRELO_RELAY_PORTS abc: "));
    EXPECT_NE(relay_state(h.daemon).state, krelo::protocol::RelayRuntimeState::Connected);
}

TEST(RelayPorts, PortReadBackFromEndpointTexts) {
    struct Case {
        const char* endpoint;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"http://127.0.0.1:43119/v1/logs", 43119},
        {"http://localhost:44621", 44621},
        {"http://127.0.0.1:+43119", 43119},
        {"http://127.0.0.1:0", 0},
        {"http://127.0.0.1:", std::nullopt},
        {"http://127.0.0.1:65536", std::nullopt},
        {"http://127.0.0.1:43119?x=1", std::nullopt},
        {"https://127.0.0.1:43119", std::nullopt},
        {"HTTP://127.0.0.1:43119", std::nullopt},
        {"http://[::1]:43119", std::nullopt},
        {"http://127.0.0.1:4311a/", std::nullopt},
        {"http://127.0.0.1:++1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(local_relay_port_from_endpoint(c.endpoint), c.port) << c.endpoint;
}

TEST(RelayPorts, OnlyResetsBrokenPipesAndTimeOutsCountAsTheClientGoingAway) {
    struct Case {
        int err;
        bool gone;
    } cases[] = {{ECONNRESET, true}, {EPIPE, true},     {EAGAIN, true},
                 {ETIMEDOUT, true},  {ECONNABORTED, false}, {ENOTCONN, false}};
    for (const auto& c : cases) {
        auto error = socket_error(c.err, "write local relay response");
        EXPECT_EQ(client_disconnect_during_write(error), c.gone) << c.err;
        EXPECT_EQ(client_disconnect_during_write(error.context("an outer step")), c.gone) << c.err;
    }
    EXPECT_FALSE(client_disconnect_during_write(krelo::protocol::Error("Connection reset by peer")));
}

TEST(RelayStart, FirstFreeCandidateIsBoundAndRecordedAsConnected) {
    TakenPort taken;
    testing::internal::CaptureStderr();
    RelayHarness h({.backend = false, .candidate_ports = {taken.port, 0}});
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(h.relay) << h.start_error.message();
    EXPECT_EQ(h.relay->address(), "127.0.0.1:" + std::to_string(h.port()));
    EXPECT_EQ(err, "local OTLP relay default port " + std::to_string(taken.port) + " is unavailable; using fallback port " +
                       std::to_string(h.port()) + "\n");
    auto state = relay_state(h.daemon);
    EXPECT_EQ(state.state, krelo::protocol::RelayRuntimeState::Connected);
    EXPECT_EQ(state.endpoint, "http://127.0.0.1:" + std::to_string(h.port()));
    ASSERT_TRUE(state.last_connected_at);
    EXPECT_EQ(state.last_connected_at->size(), 20u) << *state.last_connected_at;
    EXPECT_FALSE(state.last_error);

    // The first candidate bound: no fallback line.
    testing::internal::CaptureStderr();
    RelayHarness direct({.backend = false});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(direct.relay);
}

TEST(RelayStart, NoCandidateFreeRecordsTheBindFailure) {
    TakenPort first, second;
    RelayHarness h({.backend = false, .candidate_ports = {first.port, second.port}});
    ASSERT_FALSE(h.relay);
    const auto& chain = h.start_error.chain();
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain.front(), "bind local OTLP relay");
    EXPECT_EQ(chain[1], "bind 127.0.0.1:" + std::to_string(second.port)) << "the last bind error is kept";
    auto state = relay_state(h.daemon);
    EXPECT_EQ(state.state, krelo::protocol::RelayRuntimeState::Failed);
    EXPECT_EQ(state.endpoint, "http://127.0.0.1:" + std::to_string(first.port));
    EXPECT_FALSE(state.last_connected_at);
    ASSERT_TRUE(state.last_error);
    EXPECT_EQ(state.last_error->code, "relay_bind_failed");
    EXPECT_EQ(state.last_error->text, "Could not bind local OTLP relay on 127.0.0.1:" + std::to_string(first.port) +
                                          " or a per-user fallback port.");
}

TEST(RelayConnections, SeventeenthIsRefusedBusyWhileSixteenAreServed) {
    RelayHarness h({.backend = false, .io_timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(h.relay);
    std::vector<int> held;
    for (int i = 0; i < 16; ++i) held.push_back(connect_loopback(h.port()));
    ASSERT_TRUE(eventually([&] { return h.relay->active_connections() == 16; }));

    int refused = connect_loopback(h.port());
    send_all(refused, http_request("GET", "/healthz", h.port()));
    auto busy = parse_reply(read_until_close(refused));
    ::close(refused);
    EXPECT_EQ(busy.status_line, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(busy.body, R"({"error":"relay_busy","message":"Too many concurrent local relay connections"})");
    EXPECT_EQ(busy.header_names(), (std::vector<std::string>{"Content-Type", "Content-Length", "Connection"}));
    EXPECT_EQ(h.relay->active_connections(), 16u);

    // One of the sixteen finishes; the next connection is served again.
    send_all(held.back(), http_request("GET", "/healthz", h.port()));
    EXPECT_EQ(parse_reply(read_until_close(held.back())).status, 200);
    ::close(held.back());
    held.pop_back();
    ASSERT_TRUE(eventually([&] { return h.relay->active_connections() == 15; }));
    EXPECT_EQ(relay_exchange(h.port(), http_request("GET", "/healthz", h.port())).status, 200);

    for (int fd : held) ::close(fd);
    EXPECT_TRUE(eventually([&] { return h.relay->active_connections() == 0; }));
}

TEST(RelayConnections, SilentSlowVanishingAndResettingClientsLeaveNoLogLine) {
    // A short read time-out for the silent client; the slow one pauses far
    // less than the standard one.
    RelayHarness quick({.backend = false, .io_timeout = std::chrono::seconds(1)});
    RelayHarness h({.backend = false});
    ASSERT_TRUE(quick.relay && h.relay);
    testing::internal::CaptureStderr();

    // Sends nothing: answered once the read time-out runs out.
    int silent = connect_loopback(quick.port());
    auto started = std::chrono::steady_clock::now();
    auto reply = parse_reply(read_until_close(silent));
    ::close(silent);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"error":"bad_request","message":"read request line"})");

    // One byte at a time, each well within the time-out: served normally.
    int slow = connect_loopback(h.port());
    for (char c : http_request("GET", "/healthz", h.port())) {
        send_all(slow, std::string_view(&c, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(c == '\n' ? 100 : 2));
    }
    EXPECT_EQ(parse_reply(read_until_close(slow)).status, 200);
    ::close(slow);

    // Goes away before the reply: the write fails with a reset or broken pipe.
    for (int i = 0; i < 10; ++i) {
        int gone = connect_loopback(h.port());
        send_all(gone, http_request("GET", "/local-health", h.port()));
        linger hard{1, 0};
        ::setsockopt(gone, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        ::close(gone);
    }
    // Resets in the middle of the request.
    int reset = connect_loopback(h.port());
    send_all(reset, "POST /v1/logs HTTP/1.1\r\nContent-Length: 100\r\n\r\npartial");
    linger hard{1, 0};
    ::setsockopt(reset, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ::close(reset);
    // Half-closes without a byte.
    ASSERT_TRUE(eventually([&] { return h.relay->active_connections() == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(relay_exchange(h.port(), "", true).message(), "empty request");

    EXPECT_TRUE(eventually([&] { return h.relay->active_connections() == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Holds the relay's worker where it would call accept(2), until opened:
// connections wait in the backlog meanwhile. The hook owns what it uses: the
// relay may call it after it stops.
class AcceptGate {
public:
    std::function<int(int)> hook() const {
        return [state = state_](int listen_fd) {
            {
                std::unique_lock lock(state->mutex);
                state->entries.push_back(std::this_thread::get_id());
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return state->open; });
            }
            return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        };
    }
    // Until a worker waits at the gate: it is about to accept.
    bool wait_held() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return !state_->entries.empty(); });
    }
    void open() {
        std::lock_guard lock(state_->mutex);
        state_->open = true;
        state_->changed.notify_all();
    }
    // Until the worker held first is back at accept: it is done with the
    // connection it took.
    bool wait_first_back() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(60), [&] {
            return !state_->entries.empty() &&
                   std::count(state_->entries.begin(), state_->entries.end(), state_->entries.front()) >= 2;
        });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        std::vector<std::thread::id> entries;  // a worker's, each time it came to accept
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Opens the gate as the test ends, before the relay (declared earlier) stops.
struct OpenAtEnd {
    AcceptGate& gate;
    ~OpenAtEnd() { gate.open(); }
};

// This process at its descriptor limit: the soft limit lowered to a few
// numbers past the highest descriptor open, and every free number below it
// taken. The limit and the numbers come back when it ends.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
        fillers_.reserve(static_cast<std::size_t>(highest) + 16);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 5;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
        lowered_ = true;
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                exhausted_ = errno == EMFILE && !fillers_.empty();
                return;
            }
            fillers_.push_back(fd);
        }
    }
    ~DescriptorsExhausted() {
        for (int fd : fillers_) ::close(fd);
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool exhausted() const { return exhausted_; }
    void give_back_one() {
        ::close(fillers_.back());
        fillers_.pop_back();
    }

private:
    rlimit saved_{};
    bool lowered_ = false, exhausted_ = false;
    std::vector<int> fillers_;
};

// Three connections wait while descriptors run short; once there are
// descriptors again, every one is answered, and the pause is said once.
// accept(2) failing with EMFILE, and the peer lookup failing for lack of
// descriptors, stand in for a shortage (lowering the real limit hits every
// thread of the test process); the last row is the real limit.
TEST(RelayListenerLoop, DescriptorShortagePausesAndEveryWaitingConnectionIsAnswered) {
    enum class Shortage { AcceptFails, LookupFails, AtTheLimit };
    struct Case {
        const char* name;
        Shortage shortage;
        const char* line;  // the pause line, as a regular expression
    } cases[] = {
        {"accept fails with EMFILE", Shortage::AcceptFails, "local OTLP relay accept paused: Too many open files\n"},
        {"the peer lookup fails with EMFILE", Shortage::LookupFails,
         "local OTLP relay peer check paused: Too many open files \\(os error 24\\)\n"},
        // A worker started meanwhile may or may not meet the limit before it
        // is lifted; the one that takes the first connection never does.
        {"the process at its descriptor limit", Shortage::AtTheLimit,
         "(local OTLP relay (accept|peer check) paused: Too many open files[^\n]*\n)?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Owned by the hooks: a worker may still call them after the relay stops.
        auto failures = std::make_shared<std::atomic<int>>(5);
        RelayHarness::Options options{.backend = false};
        AcceptGate gate;
        if (c.shortage == Shortage::AcceptFails) {
            options.accept = [failures](int listen_fd) {
                pollfd pending{listen_fd, POLLIN, 0};
                if (failures->load() > 0 && ::poll(&pending, 1, -1) == 1 && failures->fetch_sub(1) > 0) {
                    errno = EMFILE;
                    return -1;
                }
                return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            };
        } else if (c.shortage == Shortage::LookupFails) {
            options.peer_owner = [failures](int fd) -> krelo::protocol::Result<uid_t> {
                if (failures->fetch_sub(1) > 0)
                    return krelo::protocol::fail(krelo::platform::OwnerLookupError::Shortage,
                                                 krelo::core::os_error_text(EMFILE));
                return krelo::platform::loopback_peer_owner(fd);
            };
        } else {
            options.accept = gate.hook();
        }
        testing::internal::CaptureStderr();
        RelayHarness h(std::move(options));
        OpenAtEnd open_at_end{gate};
        ASSERT_TRUE(h.relay);
        std::vector<int> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(connect_loopback(h.port()));
            krelo::testing::set_receive_timeout(clients.back(), std::chrono::seconds(30));
            send_all(clients.back(), http_request("GET", "/healthz", h.port()));
        }
        std::vector<int> statuses;
        if (c.shortage == Shortage::AtTheLimit) {
            ASSERT_TRUE(gate.wait_held());
            DescriptorsExhausted limit;
            ASSERT_TRUE(limit.exhausted());
            // One descriptor free: the first connection is taken with it, and
            // its lookup needs none of its own.
            limit.give_back_one();
            gate.open();
            statuses.push_back(parse_reply(read_until_close(clients[0])).status);
        }
        for (std::size_t i = statuses.size(); i < clients.size(); ++i)
            statuses.push_back(parse_reply(read_until_close(clients[i])).status);
        for (int fd : clients) ::close(fd);
        EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
        if (c.shortage != Shortage::AtTheLimit) {
            EXPECT_LE(failures->load(), 0) << "every failure was met";
        }
        // One line at most, however often the relay paused meanwhile.
        EXPECT_THAT(testing::internal::GetCapturedStderr(), ::testing::MatchesRegex(c.line));
        EXPECT_EQ(relay_state(h.daemon).state, krelo::protocol::RelayRuntimeState::Connected);
    }
}

TEST(RelayListenerLoop, FatalAcceptErrorEndsTheListenerAndTheStateSaysFailed) {
    RelayHarness h({.backend = false});
    ASSERT_TRUE(h.relay);
    auto connected = relay_state(h.daemon);
    testing::internal::CaptureStderr();
    // A listening socket shut down under the listener: accept fails with EINVAL.
    ::shutdown(h.relay->listen_fd(), SHUT_RD);
    ASSERT_TRUE(eventually([&] { return relay_state(h.daemon).state != krelo::protocol::RelayRuntimeState::Connected; }));
    EXPECT_TRUE(eventually([&] { return h.relay->listen_fd() < 0; }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "local OTLP relay listener failed: Invalid argument\n");
    auto state = relay_state(h.daemon);
    EXPECT_EQ(state.state, krelo::protocol::RelayRuntimeState::Failed);
    EXPECT_EQ(state.endpoint, connected.endpoint);
    EXPECT_EQ(state.last_connected_at, connected.last_connected_at);
    ASSERT_TRUE(state.last_error);
    EXPECT_EQ(state.last_error->code, "relay_listener_failed");
    EXPECT_EQ(state.last_error->text, "Local OTLP relay stopped accepting connections: Invalid argument.");
    EXPECT_EQ(relay_exchange(h.port(), http_request("GET", "/healthz", h.port())).status, 0) << "nothing answers";
}

// Requests this user's relay acts on: an export goes upstream under the relay
// token, a control request reaches the handler.
struct RelayPeerRequest {
    const char* name;
    std::string bytes;
    int status;  // answered to this user
};

// `page`: this user's, as the server of an allowed page is.
std::vector<RelayPeerRequest> relay_peer_requests(RelayHarness& h, const krelo::testing::PageServer& page) {
    h.write_device();
    h.script_tokens({FakeReply::json(R"({"token":"peer-token","expires_in":900})")});
    h.backend->route("POST", "/v1/traces", FakeReply::json(R"({"partialSuccess":{}})"));
    const std::string control = R"({"request_id":"req_peer","protocol_version":15,"client_kind":"web_ui",)"
                                R"("command":"telemetry_control","action":"status","source":"codex",)"
                                R"("control_token":"ctl-secret"})";
    const std::vector<std::string> from_page{"Origin: " + page.origin(), "Content-Type: application/json"};
    return {{"health", http_request("GET", "/healthz", h.port()), 200},
            {"export", http_request("POST", "/v1/traces", h.port(), {"X-Krelo-Local-Relay: codex"}, "spans"), 200},
            {"control", http_request("POST", "/control", h.port(), from_page, control), 200}};
}

// Sends `request` from a child running as uid 65534 and reads what comes
// back. The child's exit status: 0 when the connection ended without a byte,
// 1 when an answer came, 2 when nothing came within a minute.
int exchange_as_other_user(std::uint16_t port, const std::string& request) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        int fd = connect_loopback(port);
        if (fd < 0) ::_exit(4);
        krelo::testing::set_receive_timeout(fd, std::chrono::seconds(60));
        (void)send_all(fd, request);
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        ::_exit(n > 0 ? 1 : (n == 0 || errno == ECONNRESET) ? 0 : 2);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RelayPeers, AnotherUsersConnectionIsClosedUnreadWhileThisUsersIsServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a process of another uid";
    RelayHarness h;
    ASSERT_TRUE(h.relay);
    krelo::testing::PageServer page;
    const auto requests = relay_peer_requests(h, page);
    for (const auto& r : requests)
        EXPECT_EQ(exchange_as_other_user(h.port(), r.bytes), 0) << r.name << ": another user's connection was answered";
    EXPECT_TRUE(h.backend->requests().empty()) << "nothing of theirs went upstream";
    EXPECT_TRUE(h.control_requests().empty());
    for (const auto& r : requests) EXPECT_EQ(relay_exchange(h.port(), r.bytes).status, r.status) << r.name;
    EXPECT_EQ(h.backend->requests("POST", "/v1/traces").size(), 1u);
    EXPECT_EQ(h.control_requests().size(), 1u);
}

// The owner lookup is the platform's; whatever it answers but this user, and
// a lookup that fails, refuses the connection unanswered. A connection whose
// owner could not be named is logged, one line for the three refused.
TEST(RelayPeers, OnlyAConnectionOwnedByThisUserIsServed) {
    using OwnerLookup = std::function<krelo::protocol::Result<uid_t>(int)>;
    struct Case {
        const char* name;
        OwnerLookup owner;
        bool served;
        const char* log;
    };
    const Case cases[] = {
        {"the lookup fails",
         [](int) -> krelo::protocol::Result<uid_t> { return krelo::protocol::fail("the peer's socket was not found"); },
         false,
         "local OTLP relay refused a connection whose owner could not be named: the peer's socket was not found\n"},
        {"another user", [](int) -> krelo::protocol::Result<uid_t> { return ::geteuid() + 1; }, false, ""},
        {"this user", [](int) -> krelo::protocol::Result<uid_t> { return ::geteuid(); }, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayHarness h({.peer_owner = c.owner});
        ASSERT_TRUE(h.relay);
        krelo::testing::PageServer page;
        testing::internal::CaptureStderr();
        for (const auto& r : relay_peer_requests(h, page)) {
            auto reply = relay_exchange(h.port(), r.bytes);
            EXPECT_EQ(reply.status, c.served ? r.status : 0) << r.name;
        }
        h.stop();  // every worker is done with its connection
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        EXPECT_EQ(h.backend->requests("POST", "/v1/traces").size(), c.served ? 1u : 0u);
        EXPECT_EQ(h.control_requests().size(), c.served ? 1u : 0u);
    }
}

// Sends `request` to the relay and closes at once, as an exporter would that
// did not wait for the answer, from a child of this uid or of uid 65534; the
// client's port, or 0. `linger2`: the client sets TCP_LINGER2 (two minutes),
// which no exporter does, so that its closed socket stays whole, with its
// owner, instead of being reduced to its time-wait form once the relay's
// side acknowledges the close; another account may do so on purpose.
std::uint16_t send_and_close(std::uint16_t port, const std::string& request, bool other_user, bool linger2) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return 0;
    pid_t child = ::fork();
    if (child == 0) {
        std::uint16_t local = 0;
        if (!other_user || (::setgid(65534) == 0 && ::setuid(65534) == 0)) {
            int fd = connect_loopback(port);
            int seconds = 120;
            sockaddr_in own{};
            socklen_t length = sizeof own;
            if (fd >= 0 && (!linger2 || ::setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &seconds, sizeof seconds) == 0) &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) == 0 && send_all(fd, request))
                local = ntohs(own.sin_port);
            ::close(fd);
        }
        (void)!::write(report[1], &local, sizeof local);
        ::_exit(0);
    }
    ::close(report[1]);
    std::uint16_t local = 0;
    if (child > 0 && ::read(report[0], &local, sizeof local) != static_cast<ssize_t>(sizeof local)) local = 0;
    ::close(report[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return local;
}

// Whether the TCP socket from 127.0.0.1:`port` to 127.0.0.1:`to` is in its
// time-wait form, which /proc/net/tcp shows with timer 03. Both ends count:
// another connection may have used the same port towards another address.
bool in_time_wait_form(std::uint16_t port, std::uint16_t to) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    char local_end[16], remote_end[16];
    std::snprintf(local_end, sizeof local_end, "0100007F:%04X", port);
    std::snprintf(remote_end, sizeof remote_end, "0100007F:%04X", to);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer;
        fields >> slot >> local >> remote >> state >> queues >> timer;
        if (local == local_end && remote == remote_end && timer.starts_with("03:")) return true;
    }
    return false;
}

// A client that sent its export and closed before the relay took its
// connection (an agent's last export as it exits, not waiting for the
// answer). Once the relay's side has acknowledged the close, the kernel keeps
// the client's socket only in its time-wait form, which names no owner: the
// connection is refused, whoever made it (also by a daemon that runs as
// root), and the refusal is logged. Another account's client that keeps its
// closed socket whole (TCP_LINGER2) is named, and refused for being another's;
// this user's is named and served.
TEST(RelayPeers, AClientThatClosedBeforeItsConnectionWasTakenIsServedOnlyWhenItIsNamedAsThisUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a process of another uid";
    const std::string unnamed =
        "local OTLP relay refused a connection whose owner could not be named: the peer's socket has closed and keeps "
        "no owner\n";
    struct Case {
        const char* name;
        bool other_user, linger2;
        bool served;
        std::string log;
    } cases[] = {
        {"this user's, closed at once", false, false, false, unnamed},
        {"another uid's, closed at once", true, false, false, unnamed},
        {"another uid's, its closed socket kept whole", true, true, false, ""},
        {"this user's, its closed socket kept whole", false, true, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AcceptGate gate;
        RelayHarness h({.accept = gate.hook()});
        OpenAtEnd open_at_end{gate};
        ASSERT_TRUE(h.relay);
        h.write_device();
        h.script_tokens({FakeReply::json(R"({"token":"closed-token","expires_in":900})")});
        h.backend->route("POST", "/v1/traces", FakeReply::json(R"({"partialSuccess":{}})"));
        ASSERT_TRUE(gate.wait_held());
        const std::uint16_t client = send_and_close(
            h.port(), http_request("POST", "/v1/traces", h.port(), {"X-Krelo-Local-Relay: codex"}, "last-spans"),
            c.other_user, c.linger2);
        ASSERT_NE(client, 0);
        if (!c.linger2) {
            ASSERT_TRUE(eventually([&] { return in_time_wait_form(client, h.port()); }, std::chrono::seconds(60)));
        }
        testing::internal::CaptureStderr();
        gate.open();
        ASSERT_TRUE(gate.wait_first_back()) << "the worker is done with the connection";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        const auto exports = h.backend->requests("POST", "/v1/traces");
        EXPECT_EQ(exports.size(), c.served ? 1u : 0u);
        if (c.served && !exports.empty()) {
            EXPECT_EQ(exports.front().body, "last-spans");
        }
    }
}

// Bursts of exports from processes of this user or of another account, as
// exporters send them (no TCP_LINGER2): each posts its exports one after
// another on fresh connections, and either waits for each answer or closes
// as soon as it has sent. Every export of this user's clients that wait
// reaches the backend. Of those that close at once, some may be taken
// before the close and are served; the others cannot be named and are
// refused, each counted in the one throttled line. No export of another
// account's ever passes.
TEST(RelayPeers, BurstsOfExportsAreServedWhenTheirClientsWaitAndAnotherAccountsNever) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a process of another uid";
    struct Case {
        const char* name;
        int processes, exports_each;
        bool other_user, waits;
    } cases[] = {
        {"this user's, 50 in a row, waiting", 1, 50, false, true},
        {"this user's, 4 x 25 at once, waiting", 4, 25, false, true},
        {"this user's, 50 in a row, closing at once", 1, 50, false, false},
        {"this user's, 4 x 25 at once, closing at once", 4, 25, false, false},
        {"another uid's, 50 in a row, closing at once", 1, 50, true, false},
        {"another uid's, 4 x 25 at once, closing at once", 4, 25, true, false},
        {"another uid's, 4 x 25 at once, waiting", 4, 25, true, true},
    };
    const std::string prefix = "local OTLP relay refused a connection whose owner could not be named: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int total = c.processes * c.exports_each;
        // The real lookup, counted; and, when asked, one failure made up to
        // see the count of the refusals held back.
        struct Lookups {
            std::atomic<int> answered{0}, unnamed{0};
            std::atomic<bool> fail_next{false};
        };
        auto lookups = std::make_shared<Lookups>();
        // The throttled line's clock: moved on by hand past its interval.
        auto offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
        krelo::core::ScopedClock clock([offset_ms] {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() +
                   offset_ms->load() * 1'000'000;
        });
        RelayHarness h({.peer_owner = [lookups](int fd) -> krelo::protocol::Result<uid_t> {
            if (lookups->fail_next.exchange(false)) {
                lookups->unnamed.fetch_add(1);
                return krelo::protocol::fail(krelo::platform::OwnerLookupError::Unanswered,
                                             "the peer's socket was not found");
            }
            auto owner = krelo::platform::loopback_peer_owner(fd);
            (owner ? lookups->answered : lookups->unnamed).fetch_add(1);
            return owner;
        }});
        ASSERT_TRUE(h.relay);
        h.write_device();
        h.script_tokens({FakeReply::json(R"({"token":"burst-token","expires_in":900})")});
        h.backend->route("POST", "/v1/traces", FakeReply::json(R"({"partialSuccess":{}})"));
        const std::string body = c.other_user ? "their-spans" : "own-spans";
        const std::string request =
            http_request("POST", "/v1/traces", h.port(), {"X-Krelo-Local-Relay: codex"}, body);

        testing::internal::CaptureStderr();
        // Each process reports how many of its exports were answered 200.
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        std::vector<pid_t> children;
        for (int p = 0; p < c.processes; ++p) {
            const pid_t child = ::fork();
            if (child == 0) {
                int answered = 0;
                if (!c.other_user || (::setgid(65534) == 0 && ::setuid(65534) == 0)) {
                    for (int i = 0; i < c.exports_each; ++i) {
                        const int fd = connect_loopback(h.port());
                        if (fd < 0) continue;
                        krelo::testing::set_receive_timeout(fd, std::chrono::seconds(60));
                        if (send_all(fd, request) && c.waits && parse_reply(read_until_close(fd)).status == 200)
                            ++answered;
                        ::close(fd);
                    }
                }
                (void)!::write(report[1], &answered, sizeof answered);
                ::_exit(0);
            }
            ASSERT_GT(child, 0);
            children.push_back(child);
        }
        ::close(report[1]);
        int answered = 0;
        for (int got = 0; ::read(report[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got);) answered += got;
        ::close(report[0]);
        for (const pid_t child : children) ::waitpid(child, nullptr, 0);
        // Every connection has been looked up.
        EXPECT_TRUE(eventually([&] { return lookups->answered.load() + lookups->unnamed.load() == total; },
                               std::chrono::seconds(60)));
        const int unnamed = lookups->unnamed.load();
        // One line at most for the whole burst, however many were refused.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  unnamed == 0 ? std::string() : prefix + "the peer's socket has closed and keeps no owner\n");
        // A minute on, the next refusal's line counts those held back.
        testing::internal::CaptureStderr();
        offset_ms->store(61'000);
        lookups->fail_next.store(true);
        EXPECT_EQ(krelo::testing::relay_exchange(h.port(), http_request("GET", "/healthz", h.port())).status, 0);
        // Every worker is done: the exports it served are upstream, and the
        // refusal's line is written.
        h.stop();
        const std::string held = unnamed > 1 ? " (" + std::to_string(unnamed - 1) + " more since the last report)" : "";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), prefix + "the peer's socket was not found" + held + "\n");

        const auto exports = h.backend->requests("POST", "/v1/traces");
        for (const auto& e : exports) EXPECT_EQ(e.body, body);
        if (c.other_user) {
            EXPECT_EQ(answered, 0);
            EXPECT_TRUE(exports.empty()) << "another account's export went upstream";
        } else if (c.waits) {
            EXPECT_EQ(answered, total);
            EXPECT_EQ(unnamed, 0);
            EXPECT_EQ(exports.size(), static_cast<std::size_t>(total));
        } else {
            // The named ones are served, unless more than 16 were at once.
            EXPECT_LE(exports.size(), static_cast<std::size_t>(total - unnamed));
        }
    }
}

}  // namespace
