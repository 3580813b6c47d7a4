// The smoke prompt runner with the fake agent tools: every outcome, the
// command lines, the bound, a flood on the pipe, a grandchild that keeps
// the pipe open, and the cleaning of the diagnostic line.
#include "krelo-service/sources/smoke_prompt.h"

#include <signal.h>

#include <chrono>

#include "krelo-core/process_runner.h"
#include "protocol/text.h"
#include "service/sources/install_fixture.h"
#include "support/process_watch.h"

namespace krelo::service::testing {
namespace {

using namespace std::chrono_literals;
using krelo::testing::ToolProcesses;
using protocol::SourceKind;

constexpr const char* kUsageText =
    " is signed in, but its usage limit is reached. Wait for quota to reset or update usage, then retry Verify.";

class SmokePrompt : public InstallHome {
protected:
    SmokeResult smoke(SourceKind source, const std::string& mode, SmokeBounds bounds = {}) {
        env.set("KRELO_FAKE_AGENT_MODE", mode);
        return run_smoke_prompt(source, bounds).value();
    }
};

TEST_F(SmokePrompt, CommandLinesOfCodexAndClaudeCode) {
    install_agents({"codex", "claude"});
    ASSERT_TRUE(smoke(SourceKind::Codex, "success").command_succeeded);
    ASSERT_TRUE(smoke(SourceKind::ClaudeCode, "success").command_succeeded);
    EXPECT_EQ(agent_runs(),
              (std::vector<std::vector<std::string>>{
                  {"exec", "--json", "--sandbox", "read-only", "--skip-git-repo-check", "Reply with exactly: krelo smoke test"},
                  {"-p", "Reply with exactly: krelo smoke test", "--name", "krelo test", "--disallowedTools", "*"}}));
}

TEST_F(SmokePrompt, Outcomes) {
    install_agents({"codex", "claude"});
    struct Case {
        std::string mode;
        std::optional<std::string> code;
        std::optional<int> exit_status;
        std::string message;
        std::optional<std::string> diagnostic;
    };
    const std::vector<Case> cases = {
        {"success", std::nullopt, 0, "Claude Code smoke session completed.",
         R"({"type":"message","text":"krelo smoke test"})"},
        {"usage_limit", "usage_limited", 1, std::string("Claude Code") + kUsageText,
         "Error: Weekly LIMIT reached. Try again later."},
        {"silent", "smoke_command_failed", 2,
         "Claude Code smoke session failed before telemetry could be sent. Check the local Claude Code auth and "
         "provider configuration, then retry Verify.",
         std::nullopt},
        {"both", "smoke_command_failed", 1,
         "Claude Code smoke session failed before telemetry could be sent: it broke at [path] ; stdout: partial output",
         "it broke at [path] ; stdout: partial output"},
        {"signal", "smoke_command_failed", std::nullopt,
         "Claude Code smoke session failed before telemetry could be sent. Check the local Claude Code auth and "
         "provider configuration, then retry Verify.",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        SmokeResult r = smoke(SourceKind::ClaudeCode, c.mode);
        EXPECT_TRUE(r.command_found);
        EXPECT_EQ(r.command_succeeded, !c.code.has_value());
        EXPECT_EQ(r.error_code, c.code);
        EXPECT_EQ(r.exit_status, c.exit_status);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.diagnostic, c.diagnostic);
        EXPECT_EQ(r.local_session_observed, std::nullopt);
    }
}

TEST_F(SmokePrompt, AMissingToolNamesTheProgram) {
    SmokeResult r = smoke(SourceKind::Codex, "success");
    EXPECT_FALSE(r.command_found);
    EXPECT_EQ(r.error_code, "command_not_found");
    EXPECT_EQ(r.message, "codex is not installed or not executable.");
    EXPECT_EQ(r.exit_status, std::nullopt);
    EXPECT_LT(r.duration_ms, 1000u);
    EXPECT_EQ(smoke_result_metadata(r),
              parsed_json(R"({"command_found":false,"diagnostic":null,"duration_ms":)" + std::to_string(r.duration_ms) +
                          R"(,"exit_status":null,"local_session_observed":null})"));
}

// Pipes drained while the child runs: a child that writes far more than a
// pipe holds still ends by itself and is not timed out.
TEST_F(SmokePrompt, AFloodOnStandardOutputIsDrained) {
    install_agents({"codex"});
    SmokeResult r = smoke(SourceKind::Codex, "flood", {5s, 1s});
    EXPECT_TRUE(r.command_succeeded) << r.message;
    EXPECT_EQ(r.exit_status, 0);
    ASSERT_TRUE(r.diagnostic);
    EXPECT_EQ(r.diagnostic->size(), 283u);  // 280 characters and "..."
}

TEST_F(SmokePrompt, AChildPastTheBoundIsKilledAsATimeOut) {
    install_agents({"codex"});
    const auto start = std::chrono::steady_clock::now();
    SmokeResult r = smoke(SourceKind::Codex, "sleep", {800ms, 1s});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // the fake sleeps 120 s
    EXPECT_EQ(r.error_code, "smoke_timeout");
    EXPECT_EQ(r.message, "Codex smoke session timed out before telemetry could be sent.");
    EXPECT_EQ(r.exit_status, std::nullopt);
    EXPECT_GE(r.duration_ms, 800u);
}

// A grandchild that keeps the pipe open neither hangs the run nor outlives it.
TEST_F(SmokePrompt, AGrandchildHoldingThePipeIsCutOffAfterTheDrain) {
    install_agents({"codex"});
    env.set("KRELO_FAKE_AGENT_PIDS", (root() / "pids").string());
    const auto start = std::chrono::steady_clock::now();
    SmokeResult r = smoke(SourceKind::Codex, "grandchild", {60s, 500ms});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);  // neither the grandchild's 120 s nor the bound
    EXPECT_TRUE(r.command_succeeded) << r.message;
    EXPECT_EQ(r.diagnostic, "done");
    // The grandchild went with its group: gone, or at most a zombie.
    const std::string pid = std::string(protocol::text::trim(read_bytes(root() / "pids")));
    ASSERT_FALSE(pid.empty());
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        const std::string stat = read_bytes(fs::path("/proc") / pid / "stat");
        gone = stat.empty() || stat.find(") Z ") != std::string::npos;
        if (!gone) ::usleep(10'000);
    }
    EXPECT_TRUE(gone) << pid;
}

// The exit decides: a child that ends by itself before the bound completed,
// although what it left holds the pipe until after the bound.
TEST_F(SmokePrompt, AChildEndingBeforeTheBoundIsNotATimeOut) {
    install_agents({"codex"});
    SmokeResult r = smoke(SourceKind::Codex, "late_grandchild", {2s, 30s});
    EXPECT_TRUE(r.command_succeeded) << r.message;
    EXPECT_EQ(r.error_code, std::nullopt);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.diagnostic, "early late");
}

// Standard error far past the capture cap, in non-ASCII text, after a usage
// phrase: the capped text is still text, so the run is usage-limited.
TEST_F(SmokePrompt, LargeNonAsciiOutputKeepsItsUsageWording) {
    install_agents({"claude"});
    SmokeResult r = smoke(SourceKind::ClaudeCode, "usage_flood");
    EXPECT_EQ(r.error_code, "usage_limited") << r.message;
    EXPECT_EQ(r.exit_status, 1);
    ASSERT_TRUE(r.diagnostic);
    EXPECT_TRUE(r.diagnostic->starts_with("Error: usage limit reached \xc3\xa9 \xc3\xa9")) << *r.diagnostic;
}

// The tool's program wraps a worker child, as the real packages do: when
// the run completes or is cut at the bound, neither the worker nor anything
// it left in the group goes on running. The runs that answer get a bound
// they never come near; the hanging one three seconds, hundreds of times
// what its wrapper and worker need to start.
TEST_F(SmokePrompt, NoProcessOfTheToolOutlivesTheRun) {
    fs::create_symlink(fake_agent_script().parent_path() / "fake-wrapped-agent", bin() / "codex");
    struct Case {
        const char* mode;
        std::optional<std::string> code;
        std::vector<std::string> roles;
        SmokeBounds bounds;
    };
    const Case cases[] = {
        {"answer", std::nullopt, {"wrapper", "worker", "helper"}, {60s, 200ms}},
        {"hold", std::nullopt, {"wrapper", "worker", "helper"}, {60s, 200ms}},
        {"hang", "smoke_timeout", {"wrapper", "worker"}, {3s, 200ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ToolProcesses watch(root() / (std::string(c.mode) + ".pids"));
        env.set("KRELO_FAKE_WRAPPED_PIDS", watch.file().string());
        env.set("KRELO_FAKE_WRAPPED_MODE", c.mode);
        SmokeResult r = run_smoke_prompt(SourceKind::Codex, c.bounds).value();
        EXPECT_EQ(r.error_code, c.code) << r.message;
        EXPECT_EQ(watch.roles(), c.roles);
        EXPECT_EQ(watch.still_running(), std::vector<std::string>{});
    }
}

// A smoke run whose exit could not be observed is unobserved, never completed.
TEST_F(SmokePrompt, AFailedWaitIsUnobserved) {
    install_agents({"codex"});
    env.set("KRELO_FAKE_AGENT_MODE", "success");
    sighandler_t old = ::signal(SIGCHLD, SIG_IGN);
    SmokeResult r = run_smoke_prompt(SourceKind::Codex, {20s, 1s}).value();
    ::signal(SIGCHLD, old);
    EXPECT_TRUE(r.command_found);
    EXPECT_FALSE(r.command_succeeded);
    EXPECT_EQ(r.error_code, "smoke_observation_failed");
    EXPECT_EQ(r.message, "Codex smoke session could not be observed.");
    EXPECT_EQ(r.exit_status, std::nullopt);
}

TEST_F(SmokePrompt, UsageWordingAtTheBoundIsUsageLimited) {
    install_agents({"codex"});
    const fs::path script = bin() / "codex";
    fs::remove(script);
    // It prints at once and then outlives any bound; the bound is many times
    // what the print needs.
    write_bytes(script, "#!/bin/sh\nprintf 'rate limit hit\\n' >&2\nexec /bin/sleep 1000\n", mode_t{0755});
    SmokeResult r = run_smoke_prompt(SourceKind::Codex, {2s, 1s}).value();
    EXPECT_EQ(r.error_code, "usage_limited");
    EXPECT_EQ(r.exit_status, std::nullopt);
    EXPECT_EQ(r.diagnostic, "rate limit hit");
}

// Once the daemon is ending the smoke run is refused: no result at all,
// never "command_not_found", and the tool never runs.
TEST_F(SmokePrompt, TheDaemonEndingGivesNoResult) {
    install_agents({"codex", "claude", "pi"});
    env.set("KRELO_FAKE_AGENT_MODE", "success");
    {
        core::ScopedTerminationBegunForTesting ending;
        EXPECT_EQ(run_smoke_prompt(SourceKind::Codex), std::nullopt);
        EXPECT_EQ(run_smoke_prompt(SourceKind::ClaudeCode), std::nullopt);
        EXPECT_EQ(run_bounded_command("pi", {"--print", "x"}, "Pi", true, 0), std::nullopt);
    }
    EXPECT_TRUE(agent_runs().empty());
    EXPECT_TRUE(smoke(SourceKind::Codex, "success").command_succeeded);
}

TEST_F(SmokePrompt, PiSessionObservation) {
    install_agents({"pi"});
    env.set("KRELO_FAKE_PI_SESSIONS", "1");
    SmokeResult observed = run_bounded_command("pi", {"--print", "x"}, "Pi", true, 0).value();
    EXPECT_EQ(observed.local_session_observed, true);
    SmokeResult same = run_bounded_command("pi", {"--print", "x"}, "Pi", true, 5).value();
    EXPECT_EQ(same.local_session_observed, false);
    SmokeResult missing = run_bounded_command("nope-tool", {}, "Nope", true, 0).value();
    EXPECT_EQ(missing.local_session_observed, std::nullopt);
}

TEST_F(SmokePrompt, DiagnosticCleaning) {
    env.set("HOME", "/Users/dev");
    struct Case {
        std::string err, out;
        std::optional<std::string> text;
        bool usage;
    };
    const std::vector<Case> cases = {
        {"", "", std::nullopt, false},
        {" \n\t", "  ", std::nullopt, false},
        {"boom\n", "", "boom", false},
        {"", "plain  \n words", "plain words", false},
        {"e", "o", "e ; stdout: o", false},
        {"Purchase More Credits", "", "Purchase More Credits", true},
        {"over QUOTA", "", "over QUOTA", true},
        {"failed at /var/log/x.log, then (~/notes.txt) and file:///etc/hosts", "",
         "failed at [path] then [path] and [path]", false},
        {"kept ./relative C:\\drive [path] ~ alone", "", "kept ./relative C:\\drive [path] ~ alone", false},
        {"prefix/Users/devsuffix done", "", "prefix~suffix done", false},
        {"\xff\xfe invalid", "valid", "valid", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err + "|" + c.out);
        CommandDiagnostic d = read_command_diagnostic_with_flags(c.err, c.out);
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.usage_limited, c.usage);
    }
    env.set("HOME", "");
    EXPECT_EQ(read_command_diagnostic_with_flags("x/Users/dev", "").text, "x/Users/dev");
    std::string long_text;
    for (int i = 0; i < 100; ++i) long_text += "word ";
    EXPECT_EQ(read_command_diagnostic_with_flags(long_text, "").text, long_text.substr(0, 280) + "...");
}

}  // namespace
}  // namespace krelo::service::testing
