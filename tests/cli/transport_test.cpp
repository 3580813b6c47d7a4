/*
 * Checks what the client does when the daemon's socket cannot be reached or its answer cannot be
 * used. The harness records launchctl calls, returns chosen exit statuses for them and sums up the
 * requested waits, while a fake daemon plays the replies. Some failures lead to a start through
 * launchctl and to retries; others end the run because the daemon may already be acting on the
 * request. The last two tests cover the receive time-outs and the check of the daemon's user.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "cli/cli_harness.h"
#include "support/scoped_env.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::cli::testing {
namespace {

const std::string kOkReply = R"({"request_id":"r","ok":true,"payload":{"daemon":"up"}})";
// The expected calls match if the client sees 501 as its user id, whoever runs the tests.
const std::string kTarget = "gui/501/local.krelo.service";

TEST(Transport, CustomSocketNeverStartsTheDaemon) {
    // No daemon listens in any round. A socket named by option or variable rules out autostart
    // just as --no-autostart does, since the service launchctl could start listens at the default
    // path.
    for (int variant = 0; variant < 3; ++variant) {
        CliHarness h;
        std::vector<std::string> args{"status", "--json"};
        if (variant == 0) args.insert(args.end(), {"--socket", h.socket().string()});
        if (variant == 1) args.push_back("--no-autostart");
        if (variant == 2) ::setenv("KRELO_SERVICE_SOCKET", h.socket().c_str(), 1);
        auto r = h.run(args);
        EXPECT_EQ(r.status, 10);
        EXPECT_TRUE(h.launchctl_calls.empty());
        EXPECT_THAT(r.out, HasSubstr("\"autostart_attempted\": false")) << r.out;
        EXPECT_THAT(r.out, Not(HasSubstr("autostart_error")));
    }
}

TEST(Transport, EmptySocketVariableGivesEmptyPathAndNoAutostart) {
    CliHarness h;
    ::setenv("KRELO_SERVICE_SOCKET", "", 1);
    // A variable that is set but empty still counts as a given socket. There is no fallback to the
    // default path, so nothing follows "at" in the message.
    auto r = h.run({"status"});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.err, "krelo-service is unavailable at : connect socket \n");
    EXPECT_TRUE(h.launchctl_calls.empty());
}

TEST(Transport, KickstartFailureEndsWithoutRetry) {
    CliHarness h;
    h.launchctl_exit["kickstart"] = 3;
    // A failing print means that the service is not loaded. This test writes no property list, so
    // bootstrap is skipped and kickstart comes next; its status 3 ends the run before any wait.
    h.launchctl_exit["print"] = 1;
    auto r = h.run({"status", "--json"});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(h.launchctl_calls,
              (std::vector<std::string>{"enable " + kTarget, "print " + kTarget, "kickstart -k " + kTarget}));
    EXPECT_THAT(r.out, HasSubstr("\"autostart_error\": \"launchctl kickstart -k " + kTarget + " failed with exit status: 3\""))
        << r.out;
    EXPECT_EQ(h.slept.count(), 0);
}

TEST(Transport, BootstrapWhenThePlistExistsThenRetries) {
    CliHarness h;
    h.launchctl_exit["print"] = 1;
    h.launchctl_exit["bootstrap"] = 5;
    auto agents = h.home.path() / "Library" / "LaunchAgents";
    std::filesystem::create_directories(agents);
    std::ofstream(agents / "local.krelo.service.plist") << "<plist/>";
    auto r = h.run({"status", "--json"});
    EXPECT_EQ(r.status, 10);
    // One print before bootstrap, twenty checks after it failed, no kickstart.
    ASSERT_EQ(h.launchctl_calls.size(), 23u);
    // The 23 calls are one enable, one print, this bootstrap and twenty more prints, which puts
    // bootstrap at index 2.
    EXPECT_EQ(h.launchctl_calls[2], "bootstrap gui/501 " + (agents / "local.krelo.service.plist").string());
    EXPECT_THAT(r.out, HasSubstr("bootstrap LaunchAgent"));
}

// Without a usable HOME there is no property list to bootstrap; enable,
// the loaded probe and kickstart still run.
TEST(Transport, NoHomeSkipsTheBootstrap) {
    // The cast gives the braced list one element type, as nullptr and a string literal have none
    // in common. A relative HOME is treated like an unset one.
    for (const char* home : {static_cast<const char*>(nullptr), "relative/home"}) {
        SCOPED_TRACE(home ? home : "unset");
        CliHarness h;
        h.launchctl_exit["print"] = 1;
        // A failing kickstart ends the run here instead of leading into the sixty retries.
        h.launchctl_exit["kickstart"] = 3;
        krelo::testing::ScopedEnv env;
        env.set("TMPDIR", h.home.path().string());
        env.set("HOME", home ? std::optional<std::string>(home) : std::nullopt);
        auto r = h.run({"status", "--json"});
        EXPECT_EQ(r.status, 10);
        EXPECT_EQ(h.launchctl_calls,
                  (std::vector<std::string>{"enable " + kTarget, "print " + kTarget, "kickstart -k " + kTarget}));
    }
}

TEST(Transport, SuccessfulKickstartRetriesSixtyTimes) {
    CliHarness h;
    auto r = h.run({"status", "--json"});
    EXPECT_EQ(r.status, 10);
    // Kickstart succeeds but no daemon turns up, so the client waits 500 ms before each of 60
    // retries, 30 seconds in all.
    EXPECT_EQ(h.slept, std::chrono::milliseconds(60 * 500));
    const std::string sock = (h.home.path() / "Library" / "Application Support" / "Krelo" / "krelo-service.sock").string();
    EXPECT_THAT(r.out, HasSubstr("\"autostart_error\": \"connect socket " + sock + "\"")) << r.out;
}

TEST(Transport, DaemonStartedByKickstartIsReached) {
    CliHarness h;
    auto dir = h.home.path() / "Library" / "Application Support" / "Krelo";
    std::filesystem::create_directories(dir);
    std::unique_ptr<FakeDaemon> daemon;
    // Counts the wait without sleeping. The third 500 ms wait brings the total to 1500 and the
    // daemon appears, so the try right after it connects.
    autostart_hooks().sleep = [&](std::chrono::milliseconds d) {
        h.slept += d;
        if (!daemon && h.slept >= std::chrono::milliseconds(1500))
            daemon = std::make_unique<FakeDaemon>(dir / "krelo-service.sock", std::vector<std::optional<std::string>>{kOkReply});
    };
    auto r = h.run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Krelo local daemon: up\n");
    EXPECT_EQ(h.slept, std::chrono::milliseconds(1500));
}

// A daemon that took the request and stays silent past the time-out may
// still act on it: it is neither restarted nor sent the request again.
TEST(Transport, SilentDaemonAfterRequestIsNotRestarted) {
    CliHarness h;
    autostart_hooks().receive_timeout = std::chrono::milliseconds(200);
    auto dir = h.home.path() / "Library" / "Application Support" / "Krelo";
    std::filesystem::create_directories(dir);
    // nullopt takes the request and sends nothing back.
    FakeDaemon daemon(dir / "krelo-service.sock", {std::nullopt});
    auto r = h.run({"status", "--json"});
    EXPECT_EQ(r.status, 10);
    EXPECT_THAT(r.out, HasSubstr("read socket response"));
    EXPECT_TRUE(h.launchctl_calls.empty());
    EXPECT_EQ(daemon.requests().size(), 1u);
}

// The same holds inside the retries: a restarted daemon that took the
// request and stalls ends the loop with that failure, and the request is
// not sent a third time.
TEST(Transport, RetryThatStallsAfterItsSendEndsTheLoop) {
    CliHarness h;
    autostart_hooks().receive_timeout = std::chrono::milliseconds(200);
    auto dir = h.home.path() / "Library" / "Application Support" / "Krelo";
    std::filesystem::create_directories(dir);
    const auto sock = dir / "krelo-service.sock";
    // Closes without an answer, then stalls, then would answer.
    FakeDaemon daemon(sock, {std::string(), std::nullopt, kOkReply});
    auto r = h.run({"status", "--json"});
    EXPECT_EQ(r.status, 10) << r.out;
    // The empty first reply fails to parse, which allows a restart. The second request is taken
    // and times out, so kOkReply is left unused; a third request would have turned the result into
    // success.
    EXPECT_EQ(daemon.requests().size(), 2u);
    ASSERT_FALSE(h.launchctl_calls.empty()) << "the daemon was never restarted";
    EXPECT_EQ(h.launchctl_calls.back(), "kickstart -k " + kTarget);
    EXPECT_EQ(h.slept, std::chrono::milliseconds(500));
    // The message keeps the first failure, the parse error, while autostart_error names the read
    // error that ended the retries.
    EXPECT_THAT(r.out, HasSubstr("\"message\": \"krelo-service is unavailable at " + sock.string() + ": parse socket response " +
                         sock.string() + "\""))
        << r.out;
    EXPECT_THAT(r.out, HasSubstr("\"autostart_error\": \"read socket response " + sock.string() + "\""))
        << r.out;
}

// A reply is read up to 16 MiB; a longer one is unreadable. The daemon took
// the request and answered it, so with autostart allowed it is neither
// restarted nor sent the request again.
TEST(Transport, ReplyLargerThanTheCapIsUnreadable) {
    const std::string head = R"({"request_id":"r","ok":true,"payload":")";
    const std::string tail = "\"}";
    for (bool autostart : {false, true}) {
        for (std::size_t size : {kMaxReplyBytes, kMaxReplyBytes + 1}) {
            SCOPED_TRACE(std::to_string(size) + (autostart ? " with autostart" : " at a given socket"));
            CliHarness h;
            const auto dir = h.home.path() / "Library" / "Application Support" / "Krelo";
            std::filesystem::create_directories(dir);
            // With autostart allowed the daemon sits at the default path, because passing --socket
            // would switch autostart off and the round would prove nothing.
            const auto sock = autostart ? dir / "krelo-service.sock" : h.socket();
            // The filler makes the reply exactly size bytes. Head is 39 and tail 2, so at 16 MiB
            // it is 16777216 - 41 = 16777175 letters.
            FakeDaemon daemon(sock, {head + std::string(size - head.size() - tail.size(), 'x') + tail});
            std::vector<std::string> args{"diagnostics", "collect"};
            if (!autostart) args.insert(args.end(), {"--socket", sock.string()});
            auto r = h.run(args);
            EXPECT_EQ(daemon.requests().size(), 1u);
            EXPECT_TRUE(h.launchctl_calls.empty());
            if (size == kMaxReplyBytes) {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.out, "ok\n");
            } else {
                EXPECT_EQ(r.status, 10);
                EXPECT_EQ(r.err, "krelo-service is unavailable at " + sock.string() + ": read socket response " +
                                     sock.string() + "\n");
            }
        }
    }
}

TEST(Transport, UnreadableReplyLeadsToRestart) {
    CliHarness h;
    auto dir = h.home.path() / "Library" / "Application Support" / "Krelo";
    std::filesystem::create_directories(dir);
    // This reply arrives whole but is not JSON. Such a parse failure allows a restart, unlike
    // silence or an overlong reply, which are read failures.
    FakeDaemon daemon(dir / "krelo-service.sock", {std::string("garbage"), kOkReply});
    auto r = h.run({"status"});
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(h.launchctl_calls.empty()) << "the daemon was never restarted";
    EXPECT_EQ(h.launchctl_calls.back(), "kickstart -k " + kTarget);
    ASSERT_EQ(daemon.requests().size(), 2u);
    EXPECT_EQ(daemon.requests()[0], daemon.requests()[1]);
}

TEST(Transport, ReceiveTimeoutCoversEachCommand) {
    using namespace std::chrono_literals;
    // A limit that is too short would report a daemon still at work as unavailable, so verify,
    // repair and setup get 600 seconds. For status the flag decides between 10 and 120.
    EXPECT_EQ(receive_timeout_for(cmd::Status{false}), 10s);
    EXPECT_EQ(receive_timeout_for(cmd::Status{true}), 120s);
    EXPECT_EQ(receive_timeout_for(cmd::Account{}), 120s);
    EXPECT_EQ(receive_timeout_for(cmd::AgentCosts{}), 120s);
    EXPECT_EQ(receive_timeout_for(cmd::Verify{}), 600s);
    EXPECT_EQ(receive_timeout_for(cmd::Repair{}), 600s);
    EXPECT_EQ(receive_timeout_for(cmd::Setup{}), 600s);
    EXPECT_EQ(receive_timeout_for(cmd::UninstallPlan{}), 10s);
}

// The token is written only to a daemon of our own user.
TEST(Transport, PeerOfAnotherUserGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    CliHarness h;
    std::filesystem::permissions(h.home.path(), std::filesystem::perms::all);
    const auto path = h.socket();
    // The child writes a byte here after listen and the parent waits for it, so the client cannot
    // connect too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copying one byte less keeps the final zero of the cleared address, so the path stays
        // terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) _exit(4);
        ::chmod(path.c_str(), 0777);
        (void)!::write(ready[1], "x", 1);
        int c = ::accept(fd, nullptr, nullptr);
        char buf[256];
        // read gives 0 when the client closes without writing. Any part of the request, the token
        // included, would give a positive count and exit status 5.
        ssize_t n = ::read(c, buf, sizeof buf);
        _exit(n == 0 ? 0 : 5);  // 0: the client sent nothing
    }
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    auto r = h.run({"status", "--socket", path.string(), "--token", "secret-token"});
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.err, "krelo-service is unavailable at " + path.string() + ": connect socket " + path.string() + "\n");
    // Exit status 3 or 4 would mean that the listener did not come up, so it must not pass for a
    // client that kept silent.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
}  // namespace krelo::cli::testing
