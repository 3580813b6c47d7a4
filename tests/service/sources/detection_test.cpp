// Agent installation detection with the fake tools: the tool, its version
// line, the configuration path and what counts as installed.
#include "krelo-service/sources/detection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "krelo-core/process_runner.h"

#include "service/sources/install_fixture.h"
#include "support/process_watch.h"

namespace krelo::service::testing {
namespace {

using namespace std::chrono_literals;
using krelo::testing::ToolProcesses;
using protocol::SourceKind;

class Detection : public InstallHome {
protected:
    static protocol::AgentInstallationDetection detect(SourceKind source, const DetectionBounds& bounds = {}) {
        return detect_agent_installation(source, bounds).value();
    }
};

TEST_F(Detection, ToolVersionLines) {
    install_agents({"codex"});
    struct Case {
        std::string mode;
        std::optional<std::string> version;
    };
    for (const Case& c : std::vector<Case>{{"ok", "codex-cli 0.20.0"}, {"stderr", "codex 9.9.9"}, {"lines", "1.2.3"},
                                           {"fail", std::nullopt}}) {
        env.set("KRELO_FAKE_AGENT_VERSION", c.mode);
        auto d = detect(SourceKind::Codex);
        EXPECT_TRUE(d.installed) << c.mode;
        EXPECT_EQ(d.version, c.version) << c.mode;
        EXPECT_EQ(d.binary_path, (bin() / "codex").string());
        EXPECT_TRUE(d.install_docs_url.has_value());
    }
    EXPECT_EQ(agent_runs().front(), std::vector<std::string>{"--version"});
}

TEST_F(Detection, AHangingToolIsKilledAtTheBound) {
    install_agents({"claude"});
    env.set("KRELO_FAKE_AGENT_VERSION", "sleep");
    const auto start = std::chrono::steady_clock::now();
    auto d = detect(SourceKind::ClaudeCode, {500ms, 200ms});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // the fake sleeps 30 s
    EXPECT_TRUE(d.installed);
    EXPECT_EQ(d.version, std::nullopt);
}

// An ordinary tool that answers and exits before the bound gives its
// version, although a child it left holds the pipes until after the bound.
TEST_F(Detection, AToolExitingBeforeTheBoundGivesItsVersion) {
    install_agents({"codex"});
    env.set("KRELO_FAKE_AGENT_VERSION", "late_grandchild");
    auto d = detect(SourceKind::Codex, {2s, 30s});
    EXPECT_EQ(d.version, "codex-cli 0.20.0");
}

// The version probe of a tool whose program wraps a worker child leaves no
// process of the tool behind, answered or cut at the bound. A tool that
// answers gets a bound it never comes near; the hanging one gets the
// daemon's own three seconds, hundreds of times what its wrapper and worker
// need to start.
TEST_F(Detection, NoProcessOfTheToolOutlivesTheVersionProbe) {
    fs::create_symlink(fake_agent_script().parent_path() / "fake-wrapped-agent", bin() / "codex");
    struct Case {
        const char* mode;
        std::optional<std::string> version;
        std::vector<std::string> roles;
        DetectionBounds bounds;
    };
    const Case cases[] = {
        {"answer", "codex-cli 1.0.0", {"wrapper", "worker", "helper"}, {60s, 200ms}},
        {"hang", std::nullopt, {"wrapper", "worker"}, {3s, 200ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ToolProcesses watch(root() / (std::string(c.mode) + ".pids"));
        env.set("KRELO_FAKE_WRAPPED_PIDS", watch.file().string());
        env.set("KRELO_FAKE_WRAPPED_MODE", c.mode);
        auto d = detect(SourceKind::Codex, c.bounds);
        EXPECT_EQ(d.version, c.version);
        EXPECT_EQ(watch.roles(), c.roles);
        EXPECT_EQ(watch.still_running(), std::vector<std::string>{});
    }
}

// Once the daemon is ending the version probe is refused: no answer at
// all, never "not installed" or a missing version, and the tool never runs.
TEST_F(Detection, TheDaemonEndingGivesNoAnswer) {
    install_agents({"codex", "claude", "pi"});
    env.set("KRELO_FAKE_AGENT_VERSION", "ok");
    fs::create_directories(home() / ".codex");
    {
        core::ScopedTerminationBegunForTesting ending;
        for (auto source : {SourceKind::Codex, SourceKind::ClaudeCode, SourceKind::Pi})
            EXPECT_EQ(detect_agent_installation(source), std::nullopt) << protocol::wire_name(source);
    }
    EXPECT_TRUE(agent_runs().empty());
    EXPECT_EQ(detect(SourceKind::Codex).version, "codex-cli 0.20.0");
}

// A codex another account could have put on the search path is neither
// reported nor run: the user's own, later on the path, is.
TEST_F(Detection, AToolAnotherUserCouldReplaceIsNotRun) {
    const fs::path own = root() / "own";
    fs::create_directories(own);
    fs::copy_file(fake_agent_script(), own / "codex");
    ASSERT_EQ(::chmod((own / "codex").c_str(), 0755), 0);
    const fs::path planted_ran = root() / "planted-ran";
    struct Case {
        const char* name;
        mode_t folder_mode;
        bool file_of_another_user;
    };
    const Case cases[] = {{"a folder open to all", 0777, false}, {"another user's program", 0755, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path planted = root() / ("planted-" + std::to_string(n++));
        fs::create_directories(planted);
        write_bytes(planted / "codex", "#!/bin/sh\n: > '" + planted_ran.string() + "'\necho codex-cli 6.6.6\n");
        ASSERT_EQ(::chmod((planted / "codex").c_str(), 0755), 0);
        if (c.file_of_another_user && ::chown((planted / "codex").c_str(), 65534, 65534) != 0)
            GTEST_SKIP() << "only root can give a file away";
        ASSERT_EQ(::chmod(planted.c_str(), c.folder_mode), 0);
        env.set("PATH", planted.string() + ":" + own.string() + ":/usr/bin:/bin");
        auto d = detect(SourceKind::Codex);
        EXPECT_EQ(d.binary_path, (own / "codex").string());
        EXPECT_EQ(d.version, "codex-cli 0.20.0");
        EXPECT_FALSE(fs::exists(planted_ran));
    }
}

TEST_F(Detection, ConfigurationPathsAndInstalled) {
    auto none = detect(SourceKind::Codex);
    EXPECT_FALSE(none.installed);
    EXPECT_EQ(none.config_path, std::nullopt);
    EXPECT_EQ(none.binary_path, std::nullopt);

    fs::create_directories(home() / ".codex");
    auto dir = detect(SourceKind::Codex);
    EXPECT_TRUE(dir.installed);
    EXPECT_EQ(dir.config_path, (home() / ".codex").string());
    write_bytes(codex_config(), "");
    EXPECT_EQ(detect(SourceKind::Codex).config_path, codex_config().string());

    write_bytes(claude_settings(), "{}");
    auto claude = detect(SourceKind::ClaudeCode);
    EXPECT_FALSE(claude.installed);
    EXPECT_EQ(claude.config_path, claude_settings().string());

    auto pi = detect(SourceKind::Pi);
    EXPECT_FALSE(pi.installed);
    EXPECT_EQ(pi.install_docs_url, std::nullopt);
    fs::create_directories(home() / ".pi");
    pi = detect(SourceKind::Pi);
    EXPECT_TRUE(pi.installed);
    EXPECT_EQ(pi.config_path, (home() / ".pi").string());
    EXPECT_EQ(protocol::to_compact_json(pi), R"({"source":"pi","installed":true,"config_path":")" +
                                                 (home() / ".pi").string() + R"("})");
}

}  // namespace
}  // namespace krelo::service::testing
