// Two daemons on one support folder: side by side (a second `serve` beside
// the first), and one after the other (a restart right after a kill).
//
// Side by side, they change one source's files and key one at a time, as two
// threads of one daemon do. A first operation is held where it owns the
// source and has changed only part of what it changes; a second one for the
// same source, sent to the other daemon, must wait for it; then the first is
// let go. The answers and what the files and the key store hold at the end
// must be those of the two run one after the other. Two daemon handles in
// this process stand for two daemons (each has a lock table of its own; the
// file lock between them is the one two processes share), so every order can
// be held at a named point of the source-lock seam. A real second daemon
// process holds its enable at the marker it sends under the lock, to a
// listener of the test's that answers only when told.
//
// One after the other, the copies a killed writer left are too young for the
// restarted daemon's first sweep; it removes them while it runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "krelo-core/atomic_file.h"
#include "krelo-core/clock.h"
#include "krelo-service/control/request_handler.h"
#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/sources/keychain.h"
#include "krelo-service/state/source_lock.h"
#include "service/sources/install_fixture.h"
#include "service/sources/serial_steps.h"
#include "support/base64url_encode.h"
#include "support/daemon_process.h"

namespace krelo::service::testing::two_daemons {
namespace {

namespace json = protocol::json;
using protocol::SourceKind;
using namespace std::chrono_literals;

const std::string kValidate = "/api/v1/apps/control-token/validate";

struct Operation {
    bool enable;
    std::string key_id;
};
Operation enable(std::string key) { return {true, std::move(key)}; }
Operation disable(std::string key) { return {false, std::move(key)}; }

// An OTLP endpoint on 127.0.0.1 that takes one request and answers 200 only
// once released: an enable sending its marker there holds its source's lock
// until then.
class HeldEndpoint {
public:
    explicit HeldEndpoint(SerialProgress& steps) : steps_(steps), server_([this] { serve(); }) {}
    ~HeldEndpoint() {
        steps_.mark(&SerialFlags::released);
        ::shutdown(listener_.fd(), SHUT_RDWR);
        server_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

private:
    void serve() {
        pollfd p{listener_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 60'000) <= 0 || (p.revents & POLLIN) == 0) return;
        const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string request;
        char buffer[4096];
        bool continued = false;
        for (;;) {
            const std::size_t end = request.find("\r\n\r\n");
            if (end != std::string::npos) {
                if (!continued && request.find("100-continue") != std::string::npos) {
                    continued = true;
                    const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
                    if (::send(fd, go.data(), go.size(), MSG_NOSIGNAL) < 0) break;
                }
                const std::size_t at = request.find("Content-Length: ");
                const std::size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
                if (request.size() >= end + 4 + length) break;
            }
            pollfd r{fd, POLLIN, 0};
            if (::poll(&r, 1, 60'000) <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        steps_.mark(&SerialFlags::first_held);
        steps_.wait([](const SerialFlags& m) { return m.released; });
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
    }

    SerialProgress& steps_;
    LoopbackListener listener_;
    std::thread server_;  // after the listener: it accepts on it
};

class TwoDaemons : public InstallHome {
protected:
    TwoDaemons() {
        env.set("KRELO_API_BASE_URL", backend.base_url());
        env.set("KRELO_TELEMETRY_KEY_STORE_DIR", (root() / "keys").string());
        install_agents({"codex"});
        backend.route("POST", kValidate, FakeReply::json(R"({"organization_id":"org_1"})"));
        backend.route("POST", "/v1/metrics", FakeReply::json("{}"));
        set_relay_port(relay.port());
        protocol::RelayState state;
        state.state = protocol::RelayRuntimeState::Connected;
        state.endpoint = "http://127.0.0.1:" + std::to_string(relay.port());
        EXPECT_TRUE(other.set_relay_state_authorized(state));
    }

    std::string request_text(const Operation& op, const std::string& otlp_endpoint) const {
        return codex_telemetry_control_request(op.enable, op.key_id, otlp_endpoint);
    }

    // The answer as the caller learns it: the status, or the error.
    static std::string answer_of(const std::string& text) {
        auto answer = parsed_json(text);
        if (!answer.find("ok") || !answer.find("ok")->as_bool()) return "error " + json::to_compact(answer);
        return answer.find("payload")->find("status")->as_string();
    }
    std::string run(const LocalDaemon& handle, const Operation& op, const std::string& otlp_endpoint = "") const {
        return answer_of(handle_request_json_with_peer(
            handle, request_text(op, otlp_endpoint.empty() ? backend.base_url() : otlp_endpoint), std::nullopt,
            "req_socket_invalid"));
    }

    bool relayed() const {
        return fs::exists(codex_config()) && codex_config_relay_port(read_bytes(codex_config())).has_value();
    }
    std::optional<std::string> stored_key() const { return stored_codex_key(); }

    LoopbackListener relay;
    // The second daemon: its own handle, and so its own lock table.
    LocalDaemon other{install_machine(), kInstallToken, "2026-01-01T00:00:00Z"};
};

struct OrderCase {
    const char* name;
    bool enabled_before;
    Operation first;
    SourceLockPoint hold;  // where the first is held
    Operation second;
    bool relayed;                       // the relay block is in config.toml at the end
    std::optional<std::string> key_id;  // the source's stored key at the end
};
void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class TwoDaemonOrders : public TwoDaemons, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(TwoDaemonOrders, TheSecondWaitsForTheOtherDaemonAndTheEndIsThatOfOneOrder) {
    const OrderCase& c = GetParam();
    if (c.enabled_before) {
        ASSERT_EQ(run(daemon, enable("k1")), "accepted");
        ASSERT_TRUE(relayed());
    }

    SerialProgress steps;
    std::atomic<bool> held_once{false};
    ScopedSourceLockProbeForTesting probe([&](SourceLockPoint point, SourceKind source) {
        if (source != SourceKind::Codex) return;
        if (point == SourceLockPoint::Waiting) return steps.mark(&SerialFlags::second_waiting);
        // Only the first operation's first arrival is held.
        if (point != c.hold || held_once.exchange(true)) return;
        steps.mark(&SerialFlags::first_held);
        steps.wait([](const SerialFlags& m) { return m.released; });
    });

    std::string first_answer, second_answer;
    const SerialFlags meanwhile = steps.take_turns([&] { first_answer = run(daemon, c.first); },
                                                   [&] { second_answer = run(other, c.second); });
    ASSERT_TRUE(meanwhile.first_held) << "the first operation never reached its held point: " << first_answer;
    EXPECT_TRUE(meanwhile.second_waiting) << "the other daemon never waited for the source";
    EXPECT_FALSE(meanwhile.second_done) << "the other daemon finished while the first held the source: "
                                        << second_answer;
    EXPECT_EQ(first_answer, "accepted");
    EXPECT_EQ(second_answer, "accepted");
    EXPECT_EQ(relayed(), c.relayed);
    EXPECT_EQ(stored_key(), c.key_id);
}

INSTANTIATE_TEST_SUITE_P(
    OneSupportFolder, TwoDaemonOrders,
    ::testing::Values(
        // Told "off" last, and off: no relay block and no key.
        OrderCase{"EnableThenDisable", false, enable("k1"), SourceLockPoint::EnableKeySaved, disable("k1"), false,
                  std::nullopt},
        OrderCase{"DisableThenEnable", true, disable("k1"), SourceLockPoint::DisableConfigRemoved, enable("k1"), true,
                  "k1"},
        OrderCase{"EnableThenEnable", false, enable("k1"), SourceLockPoint::EnableKeySaved, enable("k2"), true, "k2"}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// A second `serve` process on the same support folder and home: its enable
// holds the source while its marker is unanswered, and this process's
// change waits for it.
TEST_F(TwoDaemons, ASecondServeProcessHoldsTheSourceAgainstThisOne) {
    struct Case {
        const char* name;
        std::string key_id;  // the process's enable
        Operation second;    // here
        bool relayed;
        std::optional<std::string> key_id_after;
    };
    const Case cases[] = {
        {"enable there, then disable here", "k1", disable("k1"), false, std::nullopt},
        {"enable there, then another enable here", "k2", enable("k3"), true, "k3"},
    };
    krelo::testing::DaemonProcess process;
    for (const char* name : {"HOME", "KRELO_LOCAL_PLATFORM_SUPPORT_DIR", "KRELO_API_BASE_URL",
                             "KRELO_TELEMETRY_KEY_STORE_DIR", "KRELO_FAKE_AGENT_ARGS", "PATH"})
        if (const char* value = std::getenv(name)) process.env()[name] = value;
    ASSERT_TRUE(process.start()) << process.stderr_text();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SerialProgress steps;
        ScopedSourceLockProbeForTesting probe([&](SourceLockPoint point, SourceKind source) {
            if (source == SourceKind::Codex && point == SourceLockPoint::Waiting) steps.mark(&SerialFlags::second_waiting);
        });
        std::string first_answer, second_answer;
        SerialFlags meanwhile;
        {
            HeldEndpoint endpoint(steps);
            meanwhile = steps.take_turns(
                [&] { first_answer = answer_of(process.request(request_text(enable(c.key_id), endpoint.url()))); },
                [&] { second_answer = run(daemon, c.second); });
            ASSERT_TRUE(meanwhile.first_held) << "the process's enable never sent its marker: " << first_answer
                                    << process.stderr_text();
        }
        EXPECT_TRUE(meanwhile.second_waiting) << "this daemon never waited for the process's change";
        EXPECT_FALSE(meanwhile.second_done) << "this daemon finished while the process held the source: "
                                            << second_answer;
        EXPECT_EQ(first_answer, "accepted");
        EXPECT_EQ(second_answer, "accepted");
        EXPECT_EQ(relayed(), c.relayed);
        EXPECT_EQ(stored_key(), c.key_id_after);
    }
}

// The writer is gone (killed); its copies were written 10 s before the
// restart, or stamped a day ahead by a clock that ran ahead then. The start
// keeps both; the running daemon removes both once they have been left a
// minute. Real time: the daemon's clock is its own.
TEST(TwoDaemonsOneAfterTheOther, TheRestartedDaemonRemovesAKilledWritersCopiesWhileItRuns) {
    krelo::testing::DaemonProcess daemon;
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const fs::path home = daemon.root() / "home";
    const std::int64_t now = core::now_epoch_nanos();
    struct Copy {
        fs::path path;
        std::int64_t mtime;
    };
    const Copy copies[] = {
        {core::users_file_temp_path(home / ".codex" / "config.toml", gone, now, 0), now - 10'000'000'000LL},
        {core::atomic_temp_path(daemon.support_dir() / "sources" / "codex-state.json", gone, now, 0),
         now + 86'400'000'000'000LL},
    };
    for (const auto& c : copies) {
        write_bytes(c.path, "the user's whole file, tokens and all");
        const timespec times[2] = {{c.mtime / 1'000'000'000, c.mtime % 1'000'000'000},
                                   {c.mtime / 1'000'000'000, c.mtime % 1'000'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, c.path.c_str(), times, 0), 0);
    }
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    for (const auto& c : copies) EXPECT_TRUE(fs::exists(c.path)) << "too young at the start: " << c.path;
    // A minute and the sweep's own moment are needed; the bound is well
    // inside the test's own time-out.
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    auto any_left = [&] {
        for (const auto& c : copies)
            if (fs::exists(c.path)) return true;
        return false;
    };
    while (any_left() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
    for (const auto& c : copies) EXPECT_FALSE(fs::exists(c.path)) << c.path << "\n" << daemon.stderr_text();
    EXPECT_THAT(daemon.stderr_text(), ::testing::HasSubstr("stale temporary file"));
}

}  // namespace
}  // namespace krelo::service::testing::two_daemons
