// The "repair" command carried out: the plan, the repair lock, the write,
// the re-read and the recorded result, the Pi plan and the patch switch.
#include <atomic>
#include <chrono>
#include <future>

#include <gmock/gmock.h>

#include "krelo-service/control/request_handler.h"
#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/sources/config_repair.h"
#include "krelo-service/sources/config_state.h"
#include "krelo-service/sources/telemetry_env.h"
#include "krelo-service/state/repair_lease.h"
#include "krelo-service/state/source_lock.h"
#include "protocol/json/reader.h"
#include "protocol/json/writer.h"
#include "service/sources/sources_fixture.h"

namespace krelo::service::testing {
namespace {

namespace json = protocol::json;
using protocol::SourceKind;

// Sends repair requests as JSON text through the daemon's request entry point and checks what
// comes back against what changed on disk, in the recorded source health and in the locks. The
// fixture owns one daemon over a temporary home; its helpers build the request and pick the error
// code or the plan out of the answer. Tests seed config files and a drifted health entry before
// the repair, then compare bytes, modes, backups and the entry afterwards. Some call the repair
// function directly or hold a lock themselves to reach refusals below the request layer.
constexpr const char* kToken = "repair-token";

class RepairCommand : public SourcesHome {
protected:
    // The source is pasted in unescaped, so it must need no JSON escaping, while the token goes
    // through the writer. Passing no token leaves the field out altogether, which is a different
    // case from a wrong token.
    json::Value repair(std::string_view source, bool dry_run, std::optional<std::string> token = kToken) const {
        std::string text = R"({"request_id":"r","protocol_version":15,)";
        if (token) text += "\"token\":" + json::to_compact(json::Value(*token)) + ",";
        text += R"("command":"repair","source":")" + std::string(source) + R"(","dry_run":)" + (dry_run ? "true" : "false") + "}";
        auto answer = json::parse(handle_request_json_with_peer(daemon, text, std::nullopt, "req_socket_invalid"));
        EXPECT_TRUE(answer);
        return answer ? *answer : json::Value();
    }
    // Gives an empty string when the answer holds no error object, so an unexpected success shows
    // up as a mismatch in the comparison.
    static std::string error_code(const json::Value& answer) {
        const json::Value* error = answer.find("error");
        return error && error->is_object() ? error->find("code")->as_string() : "";
    }
    // For answers that succeeded: a refusal is reported with its full text, but the payload is
    // still read after that. Returns a copy, so the result may outlive a temporary answer.
    static json::Value plan(const json::Value& answer) {
        EXPECT_TRUE(answer.find("ok")->as_bool()) << json::to_compact(answer);
        return *answer.find("payload");
    }
    // Needs a plan with at least one action; a blocked plan has an empty list.
    static std::string first_detail(const json::Value& p) {
        return p.find("actions")->as_array().front().find("detail")->as_string();
    }
    // Starts from NeedsRepair with a drift problem, so a later Healthy can only come from the
    // repair. It appends without looking for an existing entry of the same source, and health()
    // returns the first match, so a test that seeds one source repeatedly has to clear the list in
    // between.
    void add_health(SourceKind source) {
        protocol::SourceHealth h;
        h.source = source;
        h.state = protocol::SourceState::NeedsRepair;
        h.grade = protocol::HealthGrade::Warning;
        protocol::HealthProblem problem;
        problem.code = protocol::StableProblemCode::ConfigDrift;
        h.problems.push_back(problem);
        auto guard = daemon.state().lock();
        (*guard)->sources.push_back(h);
    }
    // Copies the entry out under the state lock. A source that was not seeded gives a default
    // entry, not a failure.
    protocol::SourceHealth health(SourceKind source) {
        auto guard = daemon.state().lock();
        for (const auto& h : (*guard)->sources)
            if (h.source == source) return h;
        return {};
    }
    // The lease is a temporary that ends with this expression, so asking does not keep the lock.
    // The source given here does not matter much: one repair lock covers all sources, as the
    // refused claude_code repair during a codex one shows.
    bool lock_free() const { return daemon.acquire_repair_lock_authorized(SourceKind::Pi).has_value(); }

    // As a member of the derived fixture it is built after the SourcesHome base, so the base's
    // setup is in place by then.
    LocalDaemon daemon{installed_config_machine(), kToken, "2026-01-01T00:00:00Z"};
};

TEST_F(RepairCommand, DryRunAnswersTheProposalAndTouchesNothing) {
    // With the Codex switch set, the dry run must still answer "proposed" like the other two
    // sources.
    env.set("KRELO_PATCH_CODEX_DISABLED", "1");
    for (const char* source : {"codex", "claude_code", "pi"}) {
        const json::Value p = plan(repair(source, true));
        EXPECT_EQ(p.find("status")->as_string(), "proposed");
        EXPECT_TRUE(p.find("dry_run")->as_bool());
        EXPECT_EQ(p.find("actions")->as_array().size(), 3u);
    }
    EXPECT_TRUE(names_in(home()).empty());
    EXPECT_FALSE(fs::exists(support()));
}

TEST_F(RepairCommand, PiGetsTheManualPlan) {
    // This is not a dry run, yet the status stays "proposed" and the home stays empty: Pi gets
    // steps for the user and no file is written.
    const json::Value p = plan(repair("pi", false));
    EXPECT_EQ(p.find("status")->as_string(), "proposed");
    EXPECT_EQ(p.find("authority")->find("message")->find("code")->as_string(), "pi_provider_reauth_required");
    const auto& actions = p.find("actions")->as_array();
    // Stops the test here on a wrong count, because the next lines index both elements.
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].find("action")->as_string(), "reauth_provider");
    EXPECT_EQ(actions[1].find("action")->as_string(), "verify_telemetry");
    EXPECT_EQ(actions[1].find("approval")->find("surface")->as_string(), "none");
    EXPECT_TRUE(names_in(home()).empty());
}

TEST_F(RepairCommand, PatchSwitchBlocksThePlan) {
    env.set("KRELO_PATCH_CLAUDE_CODE_DISABLED", "yes");
    const json::Value p = plan(repair("claude_code", false));
    EXPECT_EQ(p.find("status")->as_string(), "blocked");
    EXPECT_EQ(p.find("authority")->find("message")->find("code")->as_string(), "patch_disabled");
    EXPECT_TRUE(p.find("actions")->as_array().empty());
    EXPECT_FALSE(fs::exists(claude_settings()));
    // The request answers with a blocked plan, but the function underneath refuses with an error,
    // so a direct caller meets the switch as well.
    auto refused = repair_config_under_source_lock(daemon, LocalClientAuth{LocalClientAuth::Kind::Token, kToken},
                                                   SourceKind::ClaudeCode);
    EXPECT_EQ(refused.error().text(), "Claude Code telemetry config patching is disabled by environment");
}

TEST_F(RepairCommand, DriftIsRepairedOnceThenAlreadyMatchesAndIsRecorded) {
    add_health(SourceKind::Codex);
    write_bytes(codex_config(), "model = \"o3\"\n[otel]\nenvironment = \"dev\"\n");
    const json::Value first = plan(repair("codex", false));
    EXPECT_EQ(first.find("status")->as_string(), "succeeded");
    EXPECT_FALSE(first.find("dry_run")->as_bool());
    // A carried-out repair reports one action, where the dry run listed three.
    ASSERT_EQ(first.find("actions")->as_array().size(), 1u);
    EXPECT_EQ(first_detail(first), "Codex telemetry config was repaired through krelo-service.");
    EXPECT_EQ(count_in(backups("codex")), 1u);
    EXPECT_EQ(codex_config_relay_port(read_bytes(codex_config())), 43119);
    // The entry was seeded as drifted, so the empty drift, the fingerprint and the Healthy state
    // show that the result was recorded.
    auto recorded = health(SourceKind::Codex);
    EXPECT_TRUE(recorded.config.drift.empty());
    EXPECT_TRUE(recorded.config.fingerprint.has_value());
    EXPECT_EQ(recorded.state, protocol::SourceState::Healthy);

    // Sets the modification time far back, so that a rewrite by the second repair would show even
    // if it wrote identical bytes. The unchanged backup count tells the same.
    age(codex_config());
    const json::Value second = plan(repair("codex", false));
    EXPECT_EQ(first_detail(second), "Codex telemetry config already matched the active local relay.");
    EXPECT_EQ(count_in(backups("codex")), 1u);
    EXPECT_TRUE(same_time(mtime_of(codex_config()), timespec{1000000000, 0}));
    EXPECT_TRUE(lock_free());
}

TEST_F(RepairCommand, DriftTheReadBackWouldAcceptIsRepairedInOneGo) {
    add_health(SourceKind::Codex);
    // The read-back takes any path after the port for the relay, while the
    // drift check wants the exact endpoint: the repair rewrites the file.
    std::string text = render_codex_relay_toml_block_for_base("http://127.0.0.1:43119");
    text.replace(text.find("/v1/logs"), 8, "/x/v1/logs");
    write_bytes(codex_config(), text);
    const json::Value p = plan(repair("codex", false));
    EXPECT_EQ(p.find("status")->as_string(), "succeeded");
    EXPECT_EQ(first_detail(p), "Codex telemetry config was repaired through krelo-service.");
    EXPECT_EQ(health(SourceKind::Codex).state, protocol::SourceState::Healthy);
    EXPECT_EQ(read_bytes(codex_config()), render_codex_relay_toml_block_for_base("http://127.0.0.1:43119"));
    EXPECT_EQ(first_detail(plan(repair("codex", false))), "Codex telemetry config already matched the active local relay.");
}

TEST_F(RepairCommand, ClaudeCodeRepairWritesTheSettingsAndTheWrapper) {
    auto p = plan(repair("claude_code", false));
    EXPECT_EQ(first_detail(p), "Claude Code telemetry config was repaired through krelo-service.");
    EXPECT_TRUE(fs::exists(claude_settings()));
    EXPECT_EQ(mode_of(wrapper()), 0700u);
    EXPECT_EQ(first_detail(plan(repair("claude_code", false))),
              "Claude Code telemetry config already matched the active local relay.");
}

// The environment file a shell loads after telemetry control is pointed at
// the relay with the settings; settings that cannot be written take it back.
TEST_F(RepairCommand, ClaudeCodeRepairPointsTheEnvironmentFileAtTheRelayToo) {
    const std::string old_base = "http://127.0.0.1:43119";
    const std::string base = "http://127.0.0.1:50123";
    protocol::RelayState relay;
    relay.endpoint = base;
    // Moves the active relay to port 50123, so anything written for 43119 counts as drift from
    // here on.
    ASSERT_TRUE(daemon.set_relay_state_authorized(relay));
    const fs::path env_file = home() / ".krelo" / "claude-telemetry.env";
    auto block = [](const std::string& for_base) {
        return "# krelo:start\n" + render_export_block(claude_code_relay_env_with_base(kMachine, for_base)) +
               "\n# krelo:end\n";
    };
    // Stands outside the fence, so a repair has to keep it after the replaced block.
    const std::string mine = "export MINE='1'\n";
    struct Case {
        const char* name;
        std::optional<std::string> env_before;  // none: missing
        std::string settings_base;
        bool settings_unwritable;
    };
    const std::vector<Case> cases = {
        {"both on the old port", block(old_base) + mine, old_base, false},
        {"the environment file on the old port", block(old_base) + mine, base, false},
        {"the environment file missing", std::nullopt, base, false},
        {"settings that cannot be written", block(old_base) + mine, old_base, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add_health(SourceKind::ClaudeCode);
        // Patching may itself leave a backup, so the backups are removed right after it; the
        // counts below then cover the repair alone.
        ASSERT_TRUE(patch_claude_code_settings_with_relay_base(kMachine, c.settings_base));
        fs::remove_all(backups("claude_code"));
        // Mode 0640 differs from the 0600 a successful repair leaves, so the mode tells a restored
        // file from a rewritten one.
        if (c.env_before) write_bytes(env_file, *c.env_before, 0640);
        const std::string settings_before = read_bytes(claude_settings());

        if (c.settings_unwritable) {
            // The report is empty for the expected refusal and otherwise carries the whole answer,
            // so a failure prints what came back.
            const std::string report = with_unwritable_dir(claude_settings().parent_path(), [&]() -> std::string {
                const json::Value answer = repair("claude_code", false);
                const json::Value* error = answer.find("error");
                const bool refused = error != nullptr && error->is_object() &&
                                     error->find("message")->as_string().starts_with("failed to update");
                return refused ? "" : "answered " + json::to_compact(answer);
            });
            EXPECT_EQ(report, "");
            EXPECT_EQ(read_bytes(env_file), *c.env_before);
            EXPECT_EQ(mode_of(env_file), 0640u);
            EXPECT_EQ(read_bytes(claude_settings()), settings_before);
            EXPECT_EQ(count_in(backups("claude_code")), 0u);
            // Only the environment file itself is left in its directory, with no temporary or
            // backup file beside it.
            EXPECT_EQ(count_in(env_file.parent_path()), 1u);
        } else {
            const json::Value p = plan(repair("claude_code", false));
            EXPECT_EQ(p.find("status")->as_string(), "succeeded");
            EXPECT_EQ(first_detail(p), "Claude Code telemetry config was repaired through krelo-service.");
            EXPECT_EQ(read_bytes(env_file), block(base) + (c.env_before ? mine : ""));
            EXPECT_EQ(mode_of(env_file), 0600u);
            EXPECT_EQ(mode_of(env_file.parent_path()), 0700u);
            EXPECT_EQ(claude_code_settings_relay_port(read_bytes(claude_settings())), 50123);
            std::vector<std::string> drifted;
            for (const auto& d : health(SourceKind::ClaudeCode).config.drift) drifted.push_back(d.key);
            EXPECT_THAT(drifted, ::testing::IsEmpty());
            // One backup for each existing file that had to change: 1 + 1 = 2 with both on the old
            // port, 1 + 0 = 1 with only the environment file there, and 0 when it was missing and
            // the settings already matched.
            EXPECT_EQ(count_in(backups("claude_code")),
                      std::size_t{c.env_before.has_value()} + std::size_t{c.settings_base != base});
        }
        EXPECT_TRUE(lock_free());
        // The next case may expect the file to be missing, and a leftover health entry would hide
        // the newly seeded one.
        fs::remove_all(env_file.parent_path());
        auto guard = daemon.state().lock();
        (*guard)->sources.clear();
    }
}

TEST_F(RepairCommand, HandEditedFenceNeedsReviewAndLeavesTheLockFree) {
    // Two managed fences with conflicting values leave no single block to replace, so the repair
    // must refuse and keep the bytes as they are.
    const std::string text = "# krelo:start\notel.environment = \"a\"\n# krelo:end\n"
                             "# krelo:start\notel.environment = \"b\"\n# krelo:end\n";
    write_bytes(codex_config(), text);
    auto answer = repair("codex", false);
    EXPECT_EQ(error_code(answer), "manual_fence_review_required");
    EXPECT_EQ(answer.find("error")->find("message")->as_string(),
              "Krelo found a manually edited managed fence and needs you to review it.");
    EXPECT_EQ(read_bytes(codex_config()), text);
    EXPECT_FALSE(fs::exists(backups("codex")));
    EXPECT_TRUE(lock_free());
}

TEST_F(RepairCommand, CallersAndTheHeldLock) {
    EXPECT_EQ(error_code(repair("codex", false, std::nullopt)), "local_client_not_trusted");
    EXPECT_EQ(error_code(repair("codex", false, "wrong")), "local_auth_failed");
    {
        auto lease = daemon.acquire_repair_lock_authorized(SourceKind::Codex);
        ASSERT_TRUE(lease);
        EXPECT_EQ(error_code(repair("codex", false)), "repair_locked");
        // The repair on its own finds the lock held too.
        auto locked = repair_config_under_source_lock(
            daemon, LocalClientAuth{LocalClientAuth::Kind::TrustedCompanion, {}}, SourceKind::Codex);
        EXPECT_EQ(locked.error().kind(), LocalApiErrorKind::RepairLocked);
    }
    EXPECT_FALSE(fs::exists(codex_config()));
    // Differs from the real token only in the case of its last letter, so the comparison has to be
    // exact.
    auto wrong = repair_config_under_source_lock(daemon, LocalClientAuth{LocalClientAuth::Kind::Token, "repair-tokeN"},
                                                 SourceKind::Codex);
    EXPECT_EQ(wrong.error().kind(), LocalApiErrorKind::Unauthorized);
    EXPECT_TRUE(lock_free());
}

// The repair takes the repair lock first and only tries it, then waits for
// the source's lock: a repair waiting for its source keeps the repair lock,
// so a second repair meanwhile is refused at once, as ever.
TEST_F(RepairCommand, AWriteWaitsForItsSourceAndKeepsTheRepairLockMeanwhile) {
    add_health(SourceKind::Codex);
    // Held in an optional so that the test can let the source go midway with reset().
    std::optional<SourceLease> held(*daemon.acquire_source_lock(SourceKind::Codex));
    std::promise<void> waiting;
    std::atomic<bool> seen{false};
    // Installed before the repair starts, so the wait cannot be missed. The exchange lets only the
    // first Waiting report through, since setting a promise twice throws.
    ScopedSourceLockProbeForTesting probe([&](SourceLockPoint point, SourceKind) {
        if (point == SourceLockPoint::Waiting && !seen.exchange(true)) waiting.set_value();
    });
    auto first = std::async(std::launch::async, [&] { return repair("codex", false); });
    // Kept in a variable and checked at the end. Returning early here would destroy the async
    // future first, which joins a thread still waiting for the source that `held` has not yet
    // given up.
    const bool first_waits = waiting.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;

    // Asks for another source on purpose: Claude Code's own source lock is not held, so the
    // refusal must come from the shared repair lock.
    const json::Value second = repair("claude_code", false);
    EXPECT_EQ(error_code(second), "repair_locked");
    const json::Value* refusal = second.find("error");
    EXPECT_EQ(refusal && refusal->is_object() ? refusal->find("message")->as_string() : json::to_compact(second),
              "another repair is already running");
    EXPECT_FALSE(fs::exists(codex_config())) << "written while another request held the source";
    // Must come before first.get(), because the first repair cannot finish while the source is
    // held.
    held.reset();
    const json::Value repaired = first.get();

    EXPECT_TRUE(first_waits);
    EXPECT_EQ(first_detail(plan(repaired)), "Codex telemetry config was repaired through krelo-service.");
    EXPECT_EQ(health(SourceKind::Codex).state, protocol::SourceState::Healthy);
    EXPECT_TRUE(lock_free());
    // A short bound is enough to show that the finished repair gave the source lock back too.
    EXPECT_TRUE(daemon.acquire_source_lock(SourceKind::Codex, std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace krelo::service::testing
