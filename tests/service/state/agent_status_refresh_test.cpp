// The agent status refresh folds fresh snapshots into the source health:
// collected outside the state lock, merged with what the previous record
// knew, and never wiping a blocking verification outcome.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "krelo-core/account_store.h"
#include "krelo-core/clock.h"
#include "krelo-core/process_runner.h"
#include "krelo-service/health/source_health.h"
#include "krelo-service/state/daemon_state.h"
#include "service/collect/fake_agents.h"

using ::testing::HasSubstr;

namespace krelo::service {
namespace {

using namespace std::chrono_literals;
using krelo::testing::FakeAgents;
namespace p = protocol;

constexpr const char* kCaptured = "2026-03-01T12:00:00Z";
constexpr const char* kExpires = "2026-03-01T12:15:00Z";

class AgentStatusRefresh : public ::testing::Test {
protected:
    FakeAgents agents;
    LocalDaemon daemon{p::MachineIdentity{}, "token", "2026-03-01T00:00:00Z"};
    void SetUp() override {
        agents.install_all();
        std::filesystem::create_directories(sources());
        daemon.with_source_state_dir(sources(), {});
    }
    std::filesystem::path sources() const { return agents.root() / "sources"; }
    std::vector<p::SourceHealth> health() const { return (*daemon.state().lock())->sources; }
    const p::SourceHealth& of(const std::vector<p::SourceHealth>& list, p::SourceKind source) const {
        for (const auto& h : list)
            if (h.source == source) return h;
        throw std::logic_error("no record");
    }
    auto refresh(std::optional<p::SourceKind> source = std::nullopt) {
        return daemon.refresh_agent_status_authorized(source, kCaptured, kExpires, {});
    }
};

TEST_F(AgentStatusRefresh, AllThreeSourcesInOrder) {
    agents.answer("codex", "login_status", "", 2);
    auto snapshots = refresh();
    ASSERT_TRUE(snapshots);
    ASSERT_EQ(snapshots->size(), 3u);
    EXPECT_EQ((*snapshots)[0].source, p::SourceKind::Codex);
    EXPECT_EQ((*snapshots)[1].source, p::SourceKind::ClaudeCode);
    EXPECT_EQ((*snapshots)[2].source, p::SourceKind::Pi);
    for (const auto& s : *snapshots) {
        EXPECT_EQ(s.captured_at, kCaptured);
        EXPECT_EQ(s.expires_at, kExpires);
    }
    auto list = health();
    ASSERT_EQ(list.size(), 3u);
    const auto& codex = of(list, p::SourceKind::Codex);
    EXPECT_EQ(codex.state, p::SourceState::NeedsConfirmation);
    EXPECT_EQ(codex.problems.at(0).title, "Codex needs account confirmation");
    EXPECT_EQ(codex.agent_status, (*snapshots)[0]);
    // First sight of each source: its first-seen time is the capture time,
    // written to its state file once.
    EXPECT_EQ(codex.connected_at, kCaptured);
    auto stored = core::FileSourceStateStore(sources() / "codex-state.json").load();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->first_seen_at, kCaptured);

    auto one = refresh(p::SourceKind::Pi);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].source, p::SourceKind::Pi);
}

TEST_F(AgentStatusRefresh, KeepsWhatTheSnapshotCannotKnow) {
    p::SourceHealth previous;
    previous.source = p::SourceKind::Codex;
    previous.state = p::SourceState::Failed;
    previous.grade = p::HealthGrade::Critical;
    previous.last_verified_at = "2026-02-01T00:00:00Z";
    previous.problems.push_back({p::StableProblemCode::TelemetryNotVerified, "t", "d", true});
    previous.config.path_hint = "~/.codex/config.toml";
    previous.config.discovered = true;
    previous.collector = p::LocalCollectorHealth{};
    previous.detected_uses.push_back(p::DetectedUse{"openai", {}, {}, {}, {}, "2026-02-28T00:00:00Z", {}, {}, {}, {}});
    previous.connected_at = "2026-01-01T00:00:00Z";
    (*daemon.state().lock())->sources.push_back(previous);

    agents.answer("codex", "login_status", "Logged in using ChatGPT\n");
    auto snapshots = refresh(p::SourceKind::Codex);
    const auto list = health();
    const auto& h = of(list, p::SourceKind::Codex);
    EXPECT_EQ((*snapshots)[0].status, p::AgentStatusState::Available);
    // The verification verdict stands; the observation is the new one.
    EXPECT_EQ(h.state, p::SourceState::Failed);
    EXPECT_EQ(h.grade, p::HealthGrade::Critical);
    EXPECT_EQ(h.problems, previous.problems);
    EXPECT_EQ(h.last_verified_at, previous.last_verified_at);
    EXPECT_EQ(h.agent_status, (*snapshots)[0]);
    EXPECT_EQ(h.last_seen_at, kCaptured);
    EXPECT_EQ(h.config.path_hint, "~/.codex/config.toml");
    EXPECT_TRUE(h.collector);
    EXPECT_EQ(h.detected_uses, previous.detected_uses);
    EXPECT_EQ(h.connected_at, kCaptured);  // the first-seen time stamped now
    EXPECT_EQ(list.size(), 1u);
}

TEST_F(AgentStatusRefresh, TheLockIsFreeWhileToolsRun) {
    agents.mode("codex", "login_status", "sleep");
    auto pending = std::async(std::launch::async, [&] { return refresh(p::SourceKind::Codex); });
    // Once the tool has started, another operation gets the lock at once.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (agents.calls().find("codex login status") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_THAT(agents.calls(), HasSubstr("codex login status"));
    EXPECT_TRUE(daemon.status_for_authorized_client());
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);  // still collecting
    auto snapshots = pending.get();
    ASSERT_TRUE(snapshots);
    EXPECT_EQ((*snapshots)[0].diagnostics.at(0).message, "codex login status did not return a usable status..");
}

// The detected-use caches may hold up to 16 MiB each: they are read before
// the state lock is taken, by the refresh and by a verification result.
TEST_F(AgentStatusRefresh, DetectedUseCachesAreReadOutsideTheLock) {
    const auto now = core::rfc3339_from_epoch_ms(core::now_epoch_ms());
    std::filesystem::create_directories(agents.support() / "detected_uses");
    FakeAgents::write(agents.support() / "detected_uses/codex.json",
                      R"([{"gateway_provider":"openai","last_seen_at":")" + now + R"(","quota_window_state":"unknown"}])");
    // Whether another thread could take the lock while a read began; a holder
    // that keeps it makes the attempt wait out its bound (the attempt then
    // gets the lock once the holder lets go).
    std::vector<bool> free_during_read;
    struct Attempts {
        std::vector<std::thread> threads;
        ~Attempts() {
            set_detected_uses_read_observer(nullptr);
            for (auto& t : threads) t.join();
        }
    } attempts;
    set_detected_uses_read_observer([&](p::SourceKind) {
        auto got = std::make_shared<std::promise<bool>>();
        auto taken = got->get_future();
        attempts.threads.emplace_back([this, got] { got->set_value(daemon.state().lock().has_value()); });
        free_during_read.push_back(taken.wait_for(20s) == std::future_status::ready && taken.get());
    });

    ASSERT_TRUE(refresh());
    EXPECT_EQ(free_during_read, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(of(health(), p::SourceKind::Codex).detected_uses.at(0).gateway_provider, "openai");

    free_during_read.clear();
    p::SourceVerificationResult result;
    result.source = p::SourceKind::Codex;
    result.status = p::SourceVerificationStatus::Verified;
    ASSERT_TRUE(daemon.record_verification_result(result, {}));
    EXPECT_EQ(free_during_read, std::vector<bool>{true});
    EXPECT_EQ(of(health(), p::SourceKind::Codex).detected_uses.at(0).gateway_provider, "openai");
}

// Once the daemon is ending the tools are refused: the refresh fails with
// an error of its own and no source's health or state file changes.
TEST_F(AgentStatusRefresh, TheDaemonEndingChangesNoHealth) {
    p::SourceHealth previous;
    previous.source = p::SourceKind::Codex;
    previous.state = p::SourceState::Healthy;
    previous.agent_status = p::AgentStatusSnapshot{};
    (*daemon.state().lock())->sources.push_back(previous);
    const auto before = health();
    core::ScopedTerminationBegunForTesting ending;
    for (auto source : {std::optional<p::SourceKind>(), std::optional(p::SourceKind::Codex)}) {
        auto snapshots = refresh(source);
        ASSERT_FALSE(snapshots);
        EXPECT_EQ(snapshots.error().kind(), LocalApiErrorKind::LocalOperationFailed);
        EXPECT_EQ(snapshots.error().text(), "the service is ending");
    }
    EXPECT_EQ(health(), before);
    EXPECT_TRUE(std::filesystem::is_empty(sources()));
    EXPECT_EQ(agents.calls(), "");
}

TEST_F(AgentStatusRefresh, APoisonedStateIsTheAnswer) {
    try {
        auto guard = daemon.state().lock();
        throw std::runtime_error("a holder unwinds");
    } catch (const std::runtime_error&) {
    }
    auto snapshots = refresh(p::SourceKind::Pi);
    ASSERT_FALSE(snapshots);
    EXPECT_EQ(snapshots.error().kind(), LocalApiErrorKind::StatePoisoned);
}

}  // namespace
}  // namespace krelo::service
