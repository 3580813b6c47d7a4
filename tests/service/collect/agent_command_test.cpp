// Running an agent's tool: found on the search path, bounded in time,
// drained while it runs, and reported without its standard error text.
#include <signal.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "krelo-core/process_runner.h"
#include "krelo-service/collect/agent_command.h"
#include "krelo-service/collect/agent_status.h"
#include "service/collect/fake_agents.h"
#include "support/process_watch.h"

namespace krelo::service {
namespace {

using namespace std::chrono_literals;
using krelo::testing::FakeAgents;
using krelo::testing::ToolProcesses;
namespace p = protocol;

class AgentCommand : public ::testing::Test {
protected:
    FakeAgents agents;
    void SetUp() override { agents.install("codex"); }

    // `codex` becomes a wrapper that does its work in a child, as the real
    // package's does; its processes report to the returned watch.
    std::unique_ptr<ToolProcesses> wrapped_codex(const std::string& mode) {
        std::filesystem::remove(agents.bin() / "codex");
        std::filesystem::create_symlink(std::filesystem::path(KRELO_TEST_DIR) / "tools/agents-install/fake-wrapped-agent",
                                        agents.bin() / "codex");
        auto watch = std::make_unique<ToolProcesses>(agents.root() / (mode + ".pids"));
        agents.env().set("KRELO_FAKE_WRAPPED_PIDS", watch->file().string());
        agents.env().set("KRELO_FAKE_WRAPPED_MODE", mode);
        return watch;
    }
};

TEST_F(AgentCommand, ReportsEachWayARunCanEnd) {
    struct Case {
        const char* name;
        std::string out, err, mode;
        int exit_code;
        bool ran, success;
        std::optional<int> exit;
        std::string stdout_text, stderr_text;
    };
    const Case cases[] = {
        {"success", "hello\n", "", "", 0, true, true, 0, "hello\n", ""},
        {"exit status 3", "partial", "boom", "", 3, true, false, 3, "partial", "boom"},
        {"killed by a signal", "", "", "signal", 0, true, false, std::nullopt, "", ""},
        {"invalid UTF-8 on stdout only", "\xff\xfe bad", "fine", "", 0, true, true, 0, "", "fine"},
        // 1 MiB on each stream: drained while the child runs, kept whole.
        {"flood on both streams", "", "", "flood", 0, true, true, 0, std::string(1 << 20, 'x'),
         std::string(1 << 20, 'y')},
        // A helper left holding both pipes does not keep the run waiting.
        {"grandchild holding the pipes", "answer", "", "grandchild", 0, true, true, 0, "answer", ""},
        // Past the cap a stream is not the tool's complete output: unreadable,
        // while the other stream is still read and the run is not stalled.
        {"more than the cap on stdout", std::string(kAgentCommandOutputCap + 1, 'x'), "fine", "", 0, true, true, 0, "",
         "fine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(agents.answers());
        std::filesystem::create_directories(agents.answers());
        agents.answer("codex", "login_status", c.out, c.exit_code, c.err);
        if (!c.mode.empty()) agents.mode("codex", "login_status", c.mode);
        const auto start = std::chrono::steady_clock::now();
        auto run = run_command_capture("codex", {"login", "status"});
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // the fakes sleep 30 s
        EXPECT_EQ(run.ran, c.ran);
        EXPECT_EQ(run.success, c.success);
        EXPECT_EQ(run.exit_code, c.exit);
        EXPECT_EQ(run.stdout_text, c.stdout_text);
        EXPECT_EQ(run.stderr_text, c.stderr_text);
    }
}

// Ended at the bound or by its own exit, no process of the tool is left:
// neither the worker behind the wrapper nor a helper it left in its group.
TEST_F(AgentCommand, NoProcessOfTheToolOutlivesItsRun) {
    {
        SCOPED_TRACE("killed at the bound");
        auto watch = wrapped_codex("hang");
        const auto start = std::chrono::steady_clock::now();
        auto run = run_command_capture("codex", {"login", "status"});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, kAgentCommandTimeout);
        EXPECT_LT(took, 60s);  // the fake runs 120 s
        EXPECT_TRUE(run.ran);
        EXPECT_FALSE(run.success);
        EXPECT_EQ(run.exit_code, std::nullopt);
        EXPECT_EQ(run.stdout_text, "");
        EXPECT_EQ(watch->roles(), (std::vector<std::string>{"wrapper", "worker"}));
        EXPECT_EQ(watch->still_running(), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("exited, leaving a helper");
        auto watch = wrapped_codex("answer");
        auto run = run_command_capture("codex", {"login", "status"});
        EXPECT_TRUE(run.usable());
        EXPECT_EQ(run.stdout_text, "wrapped answer\n");
        EXPECT_EQ(watch->roles(), (std::vector<std::string>{"wrapper", "worker", "helper"}));
        EXPECT_EQ(watch->still_running(), std::vector<std::string>{});
    }
}

// A run whose exit could not be observed ran, but did not succeed.
TEST_F(AgentCommand, AFailedWaitIsNeverASuccess) {
    agents.answer("codex", "login_status", "Logged in\n", 3);
    sighandler_t old = ::signal(SIGCHLD, SIG_IGN);
    auto run = run_command_capture("codex", {"login", "status"});
    ::signal(SIGCHLD, old);
    EXPECT_TRUE(run.ran);
    EXPECT_FALSE(run.success);
    EXPECT_EQ(run.exit_code, std::nullopt);
    EXPECT_EQ(run.stdout_text, "");
}

TEST_F(AgentCommand, MissingOrUnstartableToolsDidNotRun) {
    EXPECT_FALSE(run_command_capture("claude", {"--version"}).ran);
    // Found (execute permission plays no part in the search) but not startable.
    FakeAgents::write(agents.bin() / "pi", "#!/bin/sh\necho hi\n");
    ::chmod((agents.bin() / "pi").c_str(), 0644);
    auto run = run_command_capture("pi", {"--list-models"});
    EXPECT_FALSE(run.ran);
    EXPECT_FALSE(run.success);
}

// Once the daemon is ending a tool is not run, and that is neither a
// missing tool nor a reading of the agent: the run says so, and collection
// gives no snapshot at all, for every source, installed or not.
TEST_F(AgentCommand, TheDaemonEndingIsNoReadingOfTheAgent) {
    agents.install_all();
    ASSERT_TRUE(collect_agent_status(p::SourceKind::Codex, "2026-03-01T12:00:00Z", "2026-03-01T12:15:00Z"));
    const std::string calls_before = agents.calls();
    {
        core::ScopedTerminationBegunForTesting ending;
        const CommandOutput refused = run_command_capture("codex", {"login", "status"});
        EXPECT_TRUE(refused.service_ending);
        EXPECT_FALSE(refused.ran);
        EXPECT_FALSE(refused.usable());
        for (auto source : p::kAllSources)
            EXPECT_EQ(collect_agent_status(source, "2026-03-01T12:00:00Z", "2026-03-01T12:15:00Z"), std::nullopt)
                << p::wire_name(source);
    }
    EXPECT_EQ(agents.calls(), calls_before);  // no tool ran
    const CommandOutput after = run_command_capture("codex", {"login", "status"});
    EXPECT_TRUE(after.ran);
    EXPECT_FALSE(after.service_ending);
}

TEST_F(AgentCommand, TheChildSearchesTheSamePath) {
    run_command_capture("codex", {"login", "status"});
    EXPECT_EQ(agents.calls(), "codex login status PATH=" + agents.bin().string() + "\n");
}

TEST_F(AgentCommand, DiagnosticsNameTheExitButNeverTheStandardError) {
    CommandOutput output;
    output.ran = true;
    output.exit_code = 1;
    output.stderr_text = "token=sk-secret-value\n";
    auto d = command_diagnostic("codex_login_status_failed", "codex login status did not return a usable status.",
                                output);
    EXPECT_EQ(d.message, "codex login status did not return a usable status. exit 1. stderr redacted");
    EXPECT_EQ(d.severity, p::AgentDiagnosticSeverity::Warning);
    EXPECT_EQ(d.account_label, std::nullopt);
    EXPECT_EQ(d.scope, std::nullopt);
    auto bare = command_diagnostic("c", "message.", CommandOutput{});
    EXPECT_EQ(bare.message, "message..");
    output.stderr_text = " \n\t";
    EXPECT_EQ(command_diagnostic("c", "m", output).message, "m exit 1.");
}

TEST_F(AgentCommand, NotInstalledUnlessToolOrMarkerIsThere) {
    EXPECT_TRUE(agent_installed("codex", ".codex/config.toml"));
    EXPECT_FALSE(agent_installed("pi", ".pi"));
    std::filesystem::create_directories(agents.home() / ".pi");
    EXPECT_TRUE(agent_installed("pi", ".pi"));

    auto s = not_installed_snapshot(p::SourceKind::Pi, "pi", "2026-01-01T00:00:00Z", "2026-01-01T00:15:00Z");
    EXPECT_EQ(s.status, p::AgentStatusState::NotInstalled);
    EXPECT_EQ(s.collection_method, p::AgentStatusCollectionMethod::CommandProbe);
    ASSERT_TRUE(s.account);
    EXPECT_EQ(s.account->login_state, p::AgentLoginState::Unsupported);
    EXPECT_EQ(s.account->confidence, p::AgentStatusConfidence::High);
    ASSERT_EQ(s.diagnostics.size(), 1u);
    EXPECT_EQ(s.diagnostics[0].code, "agent_cli_not_found");
    EXPECT_EQ(s.diagnostics[0].message, "pi was not found on PATH or in known local metadata.");
    EXPECT_TRUE(s.quota_windows.empty());
    EXPECT_FALSE(s.model);
}

TEST_F(AgentCommand, HomeUnsetFallsBackToThePrivateTemporaryDirectory) {
    agents.env().set("HOME", std::nullopt);
    EXPECT_EQ(home_path(".pi"), core::per_user_temp_dir() / ".pi");
}

TEST_F(AgentCommand, AgentFilesAreReadOnlyWhenPlainAndSmall) {
    const auto dir = agents.root();
    FakeAgents::write(dir / "ok.json", R"({"b":1,"a":2,"b":3})");
    auto v = read_agent_json_file(dir / "ok.json");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->as_object().size(), 2u);
    EXPECT_EQ(v->as_object()[0].first, "a");  // members in key order, the last "b" kept
    EXPECT_EQ(v->as_object()[1].second.as_u64(), 3u);

    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "dir.json");
    FakeAgents::write(dir / "bad.json", "{\"a\":\"\xff\"}");
    FakeAgents::write(dir / "deep.json", std::string(100000, '[') + std::string(100000, ']'));
    FakeAgents::write(dir / "huge.json", "\"" + std::string(kAgentFileCap, 'a') + "\"");
    FakeAgents::write(dir / "locked.json", "{}");
    ::chmod((dir / "locked.json").c_str(), 0);
    for (const char* name : {"fifo.json", "dir.json", "bad.json", "deep.json", "huge.json", "missing.json"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(read_agent_json_file(dir / name));
    }
    if (::geteuid() != 0) {
        EXPECT_FALSE(read_agent_json_file(dir / "locked.json"));
    }
}

}  // namespace
}  // namespace krelo::service
