// The relay inside the real daemon: started by `serve` (not with --once) and
// `serve-xpc` with its log lines, reported in the status tree, kept running
// through "relay_start" and "relay_stop" (which record the state asked for),
// and POST /control through the daemon's own handler.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "protocol/json/reader.h"
#include "relay_harness.h"
#include "support/daemon_process.h"
#include "support/json_checks.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using krelo::testing::DaemonProcess;
using krelo::testing::eventually;
using krelo::testing::relay_exchange;
using krelo::testing::http_request;
using krelo::testing::relay_port_in;
namespace fs = std::filesystem;
namespace json = krelo::protocol::json;

// Runs the service program as a child process and checks its relay purely from outside. Each test
// reads the child's stderr log to see whether the relay started and, where it did, on which port;
// control commands go to the daemon through `control`, and `relay_of` cuts the relay's part out of
// the JSON answer. Requests to the relay itself go over loopback HTTP to the port from the log. A
// test therefore has to wait for the log line it needs before it uses a port or judges what was
// logged.
std::string control(const DaemonProcess& d, const std::string& command) {
    return d.request(R"({"request_id":"req_relay","protocol_version":15,"token":")" + d.control_token() +
                     R"(","command":")" + command + "\"}");
}

// Two answer shapes come in here: "status" nests the relay under payload.relay, while
// "relay_start" and "relay_stop" answer with the relay object as the payload itself. An answer
// that doesn't parse or has no payload gives a null Value, so callers check `is_object()` where
// that can happen.
json::Value relay_of(const std::string& answer) {
    auto v = json::parse(answer);
    if (!v) return {};
    const json::Value* payload = v->find("payload");
    if (payload && payload->is_object() && payload->find("relay")) return *payload->find("relay");
    return payload ? *payload : json::Value();
}

TEST(RelayInDaemon, ServeStartsTheRelayWhichRelayStartAndStopOnlyRecord) {
    DaemonProcess d;
    ASSERT_TRUE(d.start()) << d.stderr_text();
    std::optional<std::uint16_t> port;
    // The lambda stores the port as it polls, so `port` is set once the wait succeeds. This must
    // be an ASSERT because `*port` is read from here on.
    ASSERT_TRUE(eventually([&] { return (port = relay_port_in(d.stderr_text())).has_value(); })) << d.stderr_text();
    EXPECT_THAT(d.stderr_text(), Not(HasSubstr("default port")));

    json::Value relay = relay_of(control(d, "status"));
    EXPECT_EQ(relay.find("state")->as_string(), "connected");
    EXPECT_EQ(relay.find("endpoint")->as_string(), "http://127.0.0.1:" + std::to_string(*port));
    ASSERT_TRUE(relay.find("last_connected_at"));

    // "relay_start" and "relay_stop" record what was asked and answer it;
    // the listener started with the daemon keeps serving through both.
    struct Step {
        const char* command;
        const char* state;
    } steps[] = {{"relay_start", "starting"}, {"relay_stop", "stopping"}, {"relay_start", "starting"}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command);
        // The same step is checked three ways: its own answer, a later "status", and a live
        // request to the port logged at startup. The third step repeats "relay_start", so
        // "starting" is also seen following a stop.
        json::Value answered = relay_of(control(d, step.command));
        ASSERT_TRUE(answered.is_object());
        EXPECT_EQ(answered.find("state")->as_string(), step.state);
        // The recorded state replaces the connected one completely: the endpoint and last
        // connection seen in the first status are absent or null afterwards.
        for (const char* key : {"endpoint", "last_connected_at", "last_error"}) {
            const json::Value* v = answered.find(key);
            EXPECT_TRUE(v == nullptr || v->is_null()) << key;
        }
        EXPECT_EQ(relay_of(control(d, "status")).find("state")->as_string(), step.state);
        EXPECT_EQ(relay_exchange(*port, http_request("GET", "/healthz", *port)).status, 200);
    }

    // POST /control reaches the daemon's own handler, without a peer: the
    // answer is the handler's, always with status 200.
    std::string request = R"({"request_id":"req_web_7","protocol_version":15,"client_kind":"companion_app",)"
                          R"("command":"telemetry_control","action":"status","source":"codex","control_token":"x"})";
    // It has to live until the exchange below is over, because the Origin header names its port
    // and its listener must still be there.
    krelo::testing::PageServer page;  // the page's server is this user's
    auto answered = relay_exchange(*port, http_request("POST", "/control", *port, {"Origin: " + page.origin()}, request));
    EXPECT_EQ(answered.status, 200);
    json::Value body = answered.json();
    ASSERT_TRUE(body.is_object()) << answered.body;
    EXPECT_TRUE(krelo::testing::keys_sorted(body));
    EXPECT_EQ(body.find("request_id")->as_string(), "req_web_7");
    // The refusal is carried in the body, as ok false with an error object, under HTTP status 200.
    EXPECT_EQ(body.find("ok")->as_bool(), false) << answered.body;
    EXPECT_TRUE(body.find("error")->is_object());

    // The same command with the same real token is answered on the control socket above, yet over
    // HTTP it gets a 400.
    std::string status = R"({"request_id":"r","protocol_version":15,"token":")" + d.control_token() +
                         R"(","command":"status"})";
    auto refused = relay_exchange(*port, http_request("POST", "/control", *port, {}, status));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error(), "unsupported_command");
}

TEST(RelayInDaemon, ServeOnceStartsNoRelay) {
    DaemonProcess d;
    ASSERT_TRUE(d.start({"--once"})) << d.stderr_text();
    // This one request has to come first: the daemon is then expected to exit by itself within the
    // wait below, and stderr is read after that exit.
    EXPECT_FALSE(control(d, "status").empty());
    EXPECT_TRUE(d.wait_exit(60).has_value());
    EXPECT_THAT(d.stderr_text(), Not(HasSubstr("OTLP relay"))) << d.stderr_text();
}

TEST(RelayInDaemon, NoFreePortIsLoggedAndTheDaemonServesOn) {
    // Binding to port 0 lets the kernel pick a free port. The socket stays open until the end of
    // the test, which keeps that port occupied while the daemon tries it.
    int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::listen(taken, 1);
    socklen_t n = sizeof(a);
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &n);
    const std::string port = std::to_string(ntohs(a.sin_port));

    DaemonProcess d;
    // Set before `start`, since the child receives its environment when it is launched. The
    // occupied port is the single candidate, so the relay has nothing to fall back on.
    d.env()["KRELO_RELAY_PORTS"] = port;
    ASSERT_TRUE(d.start()) << d.stderr_text();
    ASSERT_TRUE(eventually([&] { return d.stderr_text().contains("serving local control socket"); })) << d.stderr_text();
    // Checked without a further wait, so the relay's failure must already be logged when the
    // control socket line appears. The newline in the expected text shows that no cause follows
    // the message.
    EXPECT_THAT(d.stderr_text(), HasSubstr("local OTLP relay unavailable: bind local OTLP relay\n"))
        << d.stderr_text();
    json::Value relay = relay_of(control(d, "status"));
    EXPECT_EQ(relay.find("state")->as_string(), "failed");
    // The endpoint is reported for a failed relay too, naming the port that was tried.
    EXPECT_EQ(relay.find("endpoint")->as_string(), "http://127.0.0.1:" + port);
    EXPECT_EQ(relay.find("last_error")->find("code")->as_string(), "relay_bind_failed");
    ::close(taken);
}

TEST(RelayInDaemon, ServeXpcStartsTheRelayBeforeTheMachService) {
    DaemonProcess d;  // only for its temporary directories and environment
    d.env()["KRELO_XPC_SERVICE_DIR"] = (d.root() / "xpc").string();
    const fs::path log = d.root() / "xpc.log";
    // `envp` will point into these strings, as `argv` does into `program` and `socket`, so they
    // must stay alive and unchanged up to `execve`. That call replaces the whole environment, so
    // the complete map is copied.
    std::vector<std::string> env_text;
    for (const auto& [k, v] : d.env()) env_text.push_back(k + "=" + v);
    std::string program = krelo::testing::krelo_service_program().string();
    std::string socket = d.socket_path().string();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Opened in the child, so only its stderr is redirected and the test's own stays as it
        // was.
        int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        std::vector<char*> argv{program.data(), const_cast<char*>("serve-xpc"), const_cast<char*>("--socket"),
                                socket.data(), nullptr};
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    bool started = eventually(
        [&] { return krelo::testing::read_text(log).contains("serving XPC Mach service"); },
        std::chrono::seconds(30));
    // The log is read and the child killed and reaped before the assertions, so a failed one can't
    // leave the service running.
    std::string text = krelo::testing::read_text(log);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(started) << text;
    ASSERT_THAT(text, HasSubstr("serving local OTLP relay at http://127.0.0.1:"));
    // Both lines must be known to exist here: a missing XPC line would give npos, the largest
    // value, and the comparison would pass.
    EXPECT_LT(text.find("serving local OTLP relay at http://127.0.0.1:"), text.find("serving XPC Mach service")) << text;
}

}  // namespace
