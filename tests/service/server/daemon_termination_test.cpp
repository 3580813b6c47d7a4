// SIGTERM and SIGINT to the real daemon while it runs an agent tool: the
// tool's whole process group (the wrapper and the worker it started) is
// ended with it, and the daemon ends by the signal it got.
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "service/collect/fake_agents.h"
#include "support/daemon_process.h"
#include "support/process_watch.h"

using ::testing::HasSubstr;

namespace krelo::service {
namespace {

namespace fs = std::filesystem;
using krelo::testing::DaemonProcess;
using krelo::testing::FakeAgents;
using krelo::testing::ToolProcesses;

TEST(DaemonTermination, EndsTheRunningToolsGroupsThenItself) {
    // The daemon inherits our dispositions, and keeps an ignored SIGINT ignored.
    struct sigaction sigint{};
    ::sigaction(SIGINT, nullptr, &sigint);
    std::vector<int> signals{SIGTERM};
    if (sigint.sa_handler != SIG_IGN) signals.push_back(SIGINT);
    for (int signo : signals) {
        SCOPED_TRACE(signo);
        FakeAgents agents;
        fs::create_symlink(fs::path(KRELO_TEST_DIR) / "tools/agents-install/fake-wrapped-agent", agents.bin() / "codex");
        ToolProcesses watch(agents.root() / "pids");
        DaemonProcess daemon;
        daemon.env()["KRELO_COMMAND_SEARCH_PATH"] = agents.bin().string();
        daemon.env()["KRELO_FAKE_WRAPPED_PIDS"] = watch.file().string();
        daemon.env()["KRELO_FAKE_WRAPPED_MODE"] = "hang";
        ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
        // The refresh runs `codex login status`, which hangs until its bound.
        const std::string request = R"({"request_id":"t1","protocol_version":15,"token":")" + daemon.control_token() +
                                    R"(","client_kind":"cli","command":"agent_status_refresh","source":"codex"})";
        std::thread client([&] { daemon.request(request); });
        const bool started = watch.wait_for("worker");
        if (started) daemon.send_signal(signo);
        else daemon.stop();
        client.join();
        ASSERT_TRUE(started) << daemon.stderr_text();
        EXPECT_EQ(daemon.wait_exit(30), 128 + signo);
        EXPECT_EQ(watch.roles(), (std::vector<std::string>{"wrapper", "worker"}));
        EXPECT_EQ(watch.still_running(), std::vector<std::string>{}) << daemon.stderr_text();
    }
}

// Whoever starts the daemon may leave SIGCHLD ignored (it survives exec);
// the daemon restores the default, so its tools' exit statuses stay known:
// the fake's "not signed in" exit 2 is read as such.
TEST(DaemonTermination, AnInheritedIgnoredSigchldHidesNoExitStatus) {
    FakeAgents agents;
    agents.install("codex");
    agents.answer("codex", "login_status", "", 2, "not signed in");
    DaemonProcess daemon;
    daemon.env()["KRELO_COMMAND_SEARCH_PATH"] = agents.bin().string();
    daemon.env()["FAKE_AGENT_DIR"] = agents.answers().string();
    sighandler_t old = ::signal(SIGCHLD, SIG_IGN);
    const bool started = daemon.start();
    ::signal(SIGCHLD, old);
    ASSERT_TRUE(started) << daemon.stderr_text();
    const std::string answer = daemon.request(R"({"request_id":"t2","protocol_version":15,"token":")" +
                                              daemon.control_token() +
                                              R"(","client_kind":"cli","command":"agent_status_refresh","source":"codex"})");
    EXPECT_THAT(answer, HasSubstr(R"("status":"auth_required")")) << answer;
    // A lost status would leave the exit out of the command diagnostic.
    EXPECT_THAT(answer, HasSubstr("did not return a usable status. exit 2.")) << answer;
}

}  // namespace
}  // namespace krelo::service
