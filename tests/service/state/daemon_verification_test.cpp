// Recording verification results and upload outcomes into the daemon state,
// and the cached detected uses a recorded health carries.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "krelo-core/account_store.h"
#include "krelo-core/clock.h"
#include "krelo-service/state/daemon_state.h"
#include "krelo-service/health/local_health.h"
#include "krelo-service/health/source_health.h"

namespace {

namespace fs = std::filesystem;
namespace p = krelo::protocol;
using namespace krelo::service;
using p::json::Value;

constexpr const char* kMachineId = "krm_0123456789abcdef0123456789abcdef";
// 2026-06-01T00:00:00Z
constexpr std::int64_t kNowSeconds = 1'780'272'000;
// Has to name the same instant as kNowSeconds: the clock is set from the number and the recorded
// timestamps are compared with this text, so change both together.
constexpr const char* kNow = "2026-06-01T00:00:00Z";

// A private support directory and a fixed clock for each test.
class Recording : public ::testing::Test {
protected:
    // The clock counts nanoseconds, hence the factor; the product is about 1.78e18 and fits in 64
    // signed bits. As a member initializer this runs before the constructor body, so the daemon is
    // already built under the fixed time.
    Recording() : clock_([] { return kNowSeconds * 1'000'000'000; }) {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and not
        // a temporary's c_str().
        std::string t = (fs::temp_directory_path() / "krelo-verify-XXXXXX").string();
        root = ::mkdtemp(t.data());
        fs::create_directories(support());
        fs::create_directories(sources());
        // Both variables are redirected before the daemon exists, which keeps the test away from
        // the user's own support directory and home.
        save_env("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", support().string());
        save_env("HOME", (root / "home").string());
        p::MachineIdentity m;
        m.machine_id = kMachineId;
        daemon.emplace(m, "token", "2026-05-01T00:00:00Z");
    }
    ~Recording() override {
        // Restores in reverse order, so a variable saved twice would end with its oldest value.
        // One that was not set before is removed again, not left as an empty string.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path support() const { return root / "support"; }
    fs::path sources() const { return root / "sources"; }

    // Dereferences the result without checking it, so use it only while the state is not poisoned;
    // a poisoned state yields an error here and no value.
    p::DaemonStatus status() const { return *daemon->status_for_authorized_client(); }
    // Returns a copy of the whole state. The temporary guard lives until the end of the full
    // expression, so the copy is made under the lock and the lock is free again when the caller
    // gets it.
    DaemonState state() const { return **daemon->state().lock(); }
    // Reads the source's file from disk and not from the daemon. A failed load and an absent state
    // both come back as nullopt, so a test that expects a file has to check has_value() first.
    std::optional<krelo::core::LocalSourceState> stored(p::SourceKind source) const {
        auto loaded = krelo::core::FileSourceStateStore(
                          sources() / krelo::core::source_state_file_name(p::wire_name(source)))
                          .load();
        return loaded && *loaded ? std::optional(**loaded) : std::nullopt;
    }

    fs::path root;
    std::optional<LocalDaemon> daemon;

private:
    void save_env(const std::string& name, const std::string& value) {
        // The old value is copied into a string before setenv runs, since the pointer from getenv
        // may not survive the change.
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Declared after the daemon, so it is initialized later than the empty optional but before the
    // constructor body fills it.
    krelo::core::ScopedClock clock_;
    // A nullopt value means the variable was not set, which differs from being set to an empty
    // string.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Builds a result with a discovered config and no drift, so the status alone decides until a test
// changes a field. The receive time lies one hour before kNow, which lets assertions tell a time
// taken from the result from the time of recording.
p::SourceVerificationResult result(p::SourceKind source, p::SourceVerificationStatus status, bool verified) {
    p::SourceVerificationResult r;
    r.source = source;
    r.status = status;
    r.verified = verified;
    r.records_seen = 7;
    r.last_received_at = "2026-05-31T23:00:00Z";
    r.message = {"some_code", "what the verification found"};
    r.config.discovered = true;
    r.config.fingerprint = "sha256:feed";
    return r;
}

// Only the key is given; the two other fields stay empty because the tests choose their drift
// cases by key.
p::ConfigDrift drift(std::string key) { return {std::move(key), {}, {}}; }

// ---- classification ----

struct ClassCase {
    const char* name;
    p::SourceVerificationStatus status;
    bool verified;
    // Goes into the result's message and is also the error code expected in the ledger when the
    // command counts as failed.
    std::string message_code;
    bool discovered;
    std::vector<p::ConfigDrift> drift;
    p::SourceState state;
    p::HealthGrade grade;
    // nullopt means the health must list no problem at all; problem_title is then not looked at.
    std::optional<p::StableProblemCode> problem;
    std::string problem_title;
    // nullopt means no recommended action may appear. It is independent of the problem: a case can
    // expect an action without a problem.
    std::optional<p::RepairActionKind> action;
    // Expected from the verification status alone, so it can read VerifyPassed while the health
    // says NeedsRepair.
    std::string event_type;
    p::LocalHealthCommandStatus ledger_status;
};

// Pins the order of precedence: drift first, then the patch_disabled code, then the verification
// status. A Failed result with patch_disabled is therefore Healthy and Ok, while the same result
// spelled Patch_disabled falls through to the status and becomes Failed and Critical.
TEST_F(Recording, ResultIsClassifiedByTheFirstMatchingRow) {
    using V = p::SourceVerificationStatus;
    using S = p::SourceState;
    using G = p::HealthGrade;
    using C = p::StableProblemCode;
    using K = p::RepairActionKind;
    using L = p::LocalHealthCommandStatus;
    // Drift outranks even a Verified status. It counts as ConfigMissing instead of ConfigDrift
    // when its key is codex.config_file or when the config was not discovered; without drift, an
    // undiscovered config changes nothing. The verified flag matters on its own too: a Verified
    // status with verified false stays Healthy but still recommends another verification, and a
    // Warning is Healthy or NeedsConfirmation depending on it.
    const std::vector<ClassCase> cases = {
        {"drift with a verified status", V::Verified, true, "ok", true, {drift("otel.endpoint")}, S::NeedsRepair,
         G::Warning, C::ConfigDrift, "Codex telemetry config drifted", K::WriteConfig, "VerifyPassed", L::Succeeded},
        {"drift naming the config file", V::Failed, false, "x", true, {drift("codex.config_file")}, S::NeedsRepair,
         G::Warning, C::ConfigMissing, "Codex telemetry config is missing", K::WriteConfig, "VerifyFailed",
         L::Failed},
        {"drift on an undiscovered config", V::Warning, true, "x", false, {drift("otel.endpoint")}, S::NeedsRepair,
         G::Warning, C::ConfigMissing, "Codex telemetry config is missing", K::WriteConfig, "VerifyFailed",
         L::Failed},
        {"undiscovered without drift: the status decides", V::Verified, true, "ok", false, {}, S::Healthy, G::Ok,
         std::nullopt, "", std::nullopt, "VerifyPassed", L::Succeeded},
        {"patch disabled on a failure", V::Failed, false, "patch_disabled", true, {}, S::Healthy, G::Ok, std::nullopt,
         "", std::nullopt, "VerifyFailed", L::Failed},
        {"patch code is compared exactly", V::Failed, false, "Patch_disabled", true, {}, S::Failed, G::Critical,
         C::TelemetryNotVerified, "Verification could not complete", K::VerifyTelemetry, "VerifyFailed", L::Failed},
        {"verified", V::Verified, true, "ok", true, {}, S::Healthy, G::Ok, std::nullopt, "", std::nullopt,
         "VerifyPassed", L::Succeeded},
        {"verified status, verified false", V::Verified, false, "ok", true, {}, S::Healthy, G::Ok, std::nullopt, "",
         K::VerifyTelemetry, "VerifyPassed", L::Succeeded},
        {"warning, verified", V::Warning, true, "w", true, {}, S::Healthy, G::Warning, C::TelemetryNotVerified,
         "Some route checks need review", std::nullopt, "VerifyFailed", L::Failed},
        {"warning, not verified", V::Warning, false, "w", true, {}, S::NeedsConfirmation, G::Warning,
         C::TelemetryNotVerified, "Some route checks need review", K::VerifyTelemetry, "VerifyFailed", L::Failed},
        {"no fresh telemetry", V::NoFreshTelemetry, false, "n", true, {}, S::NeedsConfirmation, G::Warning,
         C::TelemetryNotVerified, "No recent telemetry found", K::VerifyTelemetry, "VerifyFailed", L::Failed},
        {"failed", V::Failed, false, "f", true, {}, S::Failed, G::Critical, C::TelemetryNotVerified,
         "Verification could not complete", K::VerifyTelemetry, "VerifyFailed", L::Failed},
        {"reconnect required", V::ReconnectRequired, false, "r", true, {}, S::Failed, G::Critical,
         C::TelemetryNotVerified, "Verification could not complete", K::VerifyTelemetry, "VerifyFailed", L::Failed},
    };
    // All cases run against one daemon. Recording Codex again replaces its entry, so the source
    // count stays at one, while events and ledger entries pile up and back() picks those of the
    // current case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = result(p::SourceKind::Codex, c.status, c.verified);
        r.message.code = c.message_code;
        r.config.discovered = c.discovered;
        r.config.drift = c.drift;
        ASSERT_TRUE(daemon->record_verification_result(r, {}));

        auto s = status();
        ASSERT_EQ(s.sources.size(), 1u);
        const auto& h = s.sources[0];
        EXPECT_EQ(h.state, c.state);
        EXPECT_EQ(h.grade, c.grade);
        if (c.problem) {
            ASSERT_EQ(h.problems.size(), 1u);
            // The title depends on the classification, but the detail is the verification's own
            // message text, passed through unchanged.
            EXPECT_EQ(h.problems[0], (p::HealthProblem{*c.problem, c.problem_title, r.message.text, true}));
        } else {
            EXPECT_TRUE(h.problems.empty());
        }
        if (c.action) {
            ASSERT_EQ(h.recommended_actions.size(), 1u);
            EXPECT_EQ(h.recommended_actions[0].action, *c.action);
            EXPECT_EQ(h.recommended_actions[0].detail, r.message.text);
        } else {
            EXPECT_TRUE(h.recommended_actions.empty());
        }
        // Classifying must not alter the config: drift, fingerprint and the discovered flag arrive
        // in the health as they were reported.
        EXPECT_EQ(h.config, r.config);
        const auto st = state();
        EXPECT_EQ(st.local_health_events.back().event_type, c.event_type);
        const auto& ledger = st.command_ledger.back();
        EXPECT_EQ(ledger.status, c.ledger_status);
        // A succeeded command carries no error code even though its message has one, such as "ok".
        // A failed one repeats the message code, also when the health is graded Ok, as with
        // patch_disabled.
        if (c.ledger_status == p::LocalHealthCommandStatus::Succeeded)
            EXPECT_EQ(ledger.error_code, std::nullopt);
        else
            EXPECT_EQ(ledger.error_code, c.message_code);
    }
}

TEST_F(Recording, RepairAndRetryActionsCarryTheirApprovalAndBackup) {
    auto r = result(p::SourceKind::ClaudeCode, p::SourceVerificationStatus::Failed, false);
    // Any drift turns the recommendation from a retry into a config repair, which is the kind that
    // needs approval and a backup.
    r.config.drift = {drift("env.OTEL_EXPORTER")};
    ASSERT_TRUE(daemon->record_verification_result(r, {}));
    // at() throws if no action was recommended, which fails the test here instead of reading past
    // the end.
    auto browser = status().sources[0].recommended_actions.at(0);
    EXPECT_EQ(browser.title, "Repair Claude Code telemetry config");
    EXPECT_TRUE(browser.requires_approval);
    EXPECT_FALSE(browser.destructive);
    EXPECT_EQ(browser.approval,
              (p::RepairActionApproval{p::RepairApprovalSurface::Browser, true, false,
                                       "Setup repair needs browser approval until this Mac is connected to an active "
                                       "Krelo setup run."}));
    ASSERT_TRUE(browser.backup.has_value());
    // No backup has been made at this point, so there is no id yet; the fingerprint names the
    // config that the repair would replace and comes from the result.
    EXPECT_EQ(browser.backup->backup_id, std::nullopt);
    EXPECT_EQ(browser.backup->target_fingerprint, "sha256:feed");
    EXPECT_EQ(browser.backup->detail, "Claude Code config changes must be reversible through krelo-service.");

    // With a connected account and a setup run the same repair is approved in the terminal.
    p::LocalAccountBinding account;
    account.state = p::LocalAccountState::Connected;
    krelo::core::LocalConnectionBinding run;
    run.setup_run_id = "run_1";
    // Both calls change this daemon in place, so recording the very same result again now gives a
    // different approval. The result does not decide the approval surface; the daemon's account
    // and setup run do.
    daemon->with_account(account).with_connection(run);
    ASSERT_TRUE(daemon->record_verification_result(r, {}));
    auto terminal = status().sources[0].recommended_actions.at(0);
    EXPECT_EQ(terminal.approval,
              (p::RepairActionApproval{p::RepairApprovalSurface::Terminal, true, true,
                                       "This setup-safe config repair is tied to an active Krelo setup run."}));

    // Without drift the status decides, and NoFreshTelemetry leads to a retry. It writes no
    // configuration, so it asks for no approval and describes no backup.
    auto retry_result = result(p::SourceKind::Pi, p::SourceVerificationStatus::NoFreshTelemetry, false);
    ASSERT_TRUE(daemon->record_verification_result(retry_result, {}));
    // Pi has no entry yet and is appended, which puts it behind the Claude Code entry recorded
    // above.
    auto retry = status().sources.back().recommended_actions.at(0);
    EXPECT_EQ(retry.title, "Retry Pi verification");
    EXPECT_FALSE(retry.requires_approval);
    EXPECT_EQ(retry.approval, (p::RepairActionApproval{p::RepairApprovalSurface::None, true, false,
                                                       "Retrying verification does not change local configuration."}));
    EXPECT_EQ(retry.backup, std::nullopt);
}

TEST_F(Recording, AccountNotConnectedResultRecordsNothing) {
    // Source files are switched on first; otherwise the empty directory checked at the end would
    // prove nothing.
    daemon->with_source_state_dir(sources(), {});
    auto before = state();
    auto r = result(p::SourceKind::Codex, p::SourceVerificationStatus::AccountNotConnected, false);
    // The call reports success although it stores nothing: a missing account says nothing about
    // the source, so this is not an error for the caller.
    ASSERT_TRUE(daemon->record_verification_result(r, {}));
    auto after = state();
    EXPECT_TRUE(after.sources.empty());
    EXPECT_TRUE(after.local_health_events.empty());
    EXPECT_TRUE(after.command_ledger.empty());
    EXPECT_TRUE(after.source_first_seen.empty());
    EXPECT_TRUE(fs::is_empty(sources()));
}

// ---- event and ledger ----

TEST_F(Recording, EventsAndLedgerEntriesShareOneRisingSequence) {
    auto first = result(p::SourceKind::Codex, p::SourceVerificationStatus::Verified, true);
    // Zero is the edge case for the payload: it has to be written as the unsigned number 0 and not
    // left out.
    first.records_seen = 0;
    first.message = {"verified", "fresh telemetry seen"};
    auto second = result(p::SourceKind::ClaudeCode, p::SourceVerificationStatus::Failed, false);
    ASSERT_TRUE(daemon->record_verification_result(first, {}));
    ASSERT_TRUE(daemon->record_verification_result(second, {}));

    auto s = state();
    ASSERT_EQ(s.local_health_events.size(), 2u);
    ASSERT_EQ(s.command_ledger.size(), 2u);
    const auto& e1 = s.local_health_events[0];
    const auto& e2 = s.local_health_events[1];
    // The id joins the action's source name with the sequence number, so repeated verifications of
    // one source still get distinct ids.
    EXPECT_EQ(e1.event_id, "evt_verify_codex_1");
    EXPECT_EQ(e2.event_id, "evt_verify_claude_code_2");
    EXPECT_EQ(e1.sequence, 1u);
    EXPECT_EQ(e2.sequence, 2u);
    EXPECT_EQ(e1.event_schema_version, "local_health_event.v1");
    EXPECT_EQ(e1.machine_id, kMachineId);
    EXPECT_EQ(e1.observed_at, kNow);
    EXPECT_EQ(e1.authority, p::LocalHealthAuthority::Verify);
    EXPECT_EQ(e1.source_id, "src_codex");
    EXPECT_EQ(e1.action_id, "verify_codex");
    const auto& payload = e1.payload.value.as_object();
    ASSERT_EQ(payload.size(), 3u);
    EXPECT_EQ(e1.payload.value.find("current")->as_bool(), true);
    // The type is checked before the value, because a signed or floating zero would otherwise go
    // unnoticed.
    ASSERT_TRUE(e1.payload.value.find("records_seen")->is_u64());
    EXPECT_EQ(e1.payload.value.find("records_seen")->as_u64(), 0u);
    EXPECT_EQ(e1.payload.value.find("status")->as_string(), "verified");
    EXPECT_EQ(e2.payload.value.find("records_seen")->as_u64(), 7u);
    EXPECT_EQ(e2.payload.value.find("status")->as_string(), "failed");

    const auto& l1 = s.command_ledger[0];
    const auto& l2 = s.command_ledger[1];
    EXPECT_EQ(l1.action_id, "verify_codex");
    // Built from machine and source without a number, unlike the event id.
    EXPECT_EQ(l1.idempotency_key, std::string("verify:") + kMachineId + ":codex");
    EXPECT_EQ(l1.command_schema_version, "local_command.v1");
    EXPECT_EQ(l1.observed_at, kNow);
    EXPECT_EQ(l1.message, "fresh telemetry seen");
    EXPECT_EQ(l1.error_code, std::nullopt);
    EXPECT_TRUE(l1.terminal);
    // The started revision is the number reached before the command and the completed one is the
    // number of its own event. The first recording goes from 0 to 1, the second from 1 to 2, so
    // the entries join without a gap.
    EXPECT_EQ(l1.started_projection_revision, 0u);
    EXPECT_EQ(l1.completed_projection_revision, 1u);
    EXPECT_EQ(l2.started_projection_revision, l1.completed_projection_revision);
    EXPECT_EQ(l2.completed_projection_revision, 2u);
    // Comes from the code that result() puts in the message, since the second result failed.
    EXPECT_EQ(l2.error_code, "some_code");
    EXPECT_EQ(l2.result.value.as_object().size(), 3u);
    EXPECT_EQ(l2.result.value.find("source")->as_string(), "claude_code");
    EXPECT_EQ(l2.result.value.find("status")->as_string(), "failed");
    EXPECT_EQ(l2.result.value.find("verified")->as_bool(), false);
}

TEST_F(Recording, NumberingKeepsRisingWhileTheHistoryIsCapped) {
    // Enough rounds to push the oldest events out. With a limit of 200 this is 260 rounds, and the
    // events left at the end are numbers 61 to 260.
    const std::size_t total = kHealthHistoryLimit + 60;
    for (std::size_t i = 0; i < total; ++i) {
        // Every fourth round records an upload, which adds an event but no ledger entry. In 260
        // rounds the ledger therefore gets 195 entries, which is why its size is only bounded
        // below and not compared exactly.
        if (i % 4 == 3)
            ASSERT_TRUE(daemon->record_local_health_upload_succeeded());
        else
            ASSERT_TRUE(daemon->record_verification_result(
                result(p::SourceKind::Codex, p::SourceVerificationStatus::Verified, true), {}));
    }
    auto s = state();
    EXPECT_EQ(s.local_health_events.size(), kHealthHistoryLimit);
    EXPECT_LE(s.command_ledger.size(), kHealthHistoryLimit);
    // Dropping old events must leave the rest in strictly rising order, with no number used twice.
    for (std::size_t i = 1; i < s.local_health_events.size(); ++i)
        EXPECT_LT(s.local_health_events[i - 1].sequence, s.local_health_events[i].sequence);
    EXPECT_EQ(s.local_health_events.back().sequence, total);
    // The last round was an upload, so the ledger still ends one number behind the events. The new
    // entry must continue from the larger of the two, giving 261 and not a second 260.
    ASSERT_TRUE(daemon->record_verification_result(
        result(p::SourceKind::Pi, p::SourceVerificationStatus::Verified, true), {}));
    EXPECT_EQ(state().command_ledger.back().completed_projection_revision, total + 1);
}

// ---- the recorded health ----

TEST_F(Recording, HealthReplacesItsEntryInPlaceOrIsAppendedAndIsWrittenToItsFile) {
    // Must come before the recordings, as the files read back below are written while recording.
    daemon->with_source_state_dir(sources(), {});
    p::AgentStatusSnapshot snapshot;
    snapshot.source = p::SourceKind::Codex;
    snapshot.captured_at = "2026-05-30T00:00:00Z";
    {
        // The inner block ends the guard before the daemon is called again, because the recorders
        // need the same lock.
        auto guard = daemon->state().lock();
        p::SourceHealth codex;
        codex.source = p::SourceKind::Codex;
        // The seeded snapshot and collector are treated differently by the next recording: the
        // snapshot is kept and the collector is reset. Pi is seeded as well to show that replacing
        // Codex leaves its neighbour and the order alone.
        codex.agent_status = snapshot;
        codex.collector = p::LocalCollectorHealth{};
        p::SourceHealth pi;
        pi.source = p::SourceKind::Pi;
        (*guard)->sources = {codex, pi};
    }
    // Two opposite values in a row show that the later one wins and that it outlives the health
    // entry being rebuilt by the verification.
    ASSERT_TRUE(daemon->record_reconciliation_enabled(p::SourceKind::Codex, false));
    ASSERT_TRUE(daemon->record_reconciliation_enabled(p::SourceKind::Codex, true));

    auto r = result(p::SourceKind::Codex, p::SourceVerificationStatus::Verified, true);
    ASSERT_TRUE(daemon->record_verification_result(r, {}));
    // Status Failed together with verified true and no receive time singles out one path: a
    // verified result is stamped with its receive time, here there is none, and so the clock's
    // time is used.
    auto claude = result(p::SourceKind::ClaudeCode, p::SourceVerificationStatus::Failed, true);
    claude.last_received_at = std::nullopt;
    ASSERT_TRUE(daemon->record_verification_result(claude, {}));

    auto s = status();
    // Codex and Pi keep their places from the seeded list, and Claude Code, which had no entry,
    // goes to the end.
    ASSERT_EQ(s.sources.size(), 3u);
    EXPECT_EQ(s.sources[0].source, p::SourceKind::Codex);
    EXPECT_EQ(s.sources[1].source, p::SourceKind::Pi);
    EXPECT_EQ(s.sources[2].source, p::SourceKind::ClaudeCode);

    const auto& h = s.sources[0];
    EXPECT_EQ(h.agent_status, snapshot);  // carried over
    EXPECT_EQ(h.collector, std::nullopt);  // starts empty again
    EXPECT_EQ(h.descriptor.display_name, "Codex");
    EXPECT_EQ(h.last_seen_at, r.last_received_at);
    EXPECT_EQ(h.last_verified_at, r.last_received_at);
    EXPECT_EQ(h.connected_at, r.last_received_at);  // its first sighting
    EXPECT_EQ(h.reconciliation_enabled, true);
    EXPECT_EQ(h.telemetry_configured, false);
    // With no account on the daemon both ids stay empty, and two empty ids do not count as a
    // match.
    EXPECT_EQ(h.account_binding, (p::AccountBindingState{std::nullopt, std::nullopt, false}));

    const auto& c = s.sources[2];
    EXPECT_EQ(c.agent_status, std::nullopt);
    EXPECT_EQ(c.last_seen_at, std::nullopt);
    EXPECT_EQ(c.last_verified_at, kNow);  // no time received: the time of recording
    // Nothing was received, so there is no first sighting; the time of recording must not stand in
    // for one.
    EXPECT_EQ(c.connected_at, std::nullopt);
    // Never recorded for this source, which is kept apart from a recorded false.
    EXPECT_EQ(c.reconciliation_enabled, std::nullopt);

    auto file = stored(p::SourceKind::Codex);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->first_seen_at, r.last_received_at);
    // The file holds the complete health entry, equal field by field to what status() reports.
    EXPECT_EQ(file->last_health, h);
    ASSERT_TRUE(stored(p::SourceKind::ClaudeCode).has_value());
    EXPECT_EQ(stored(p::SourceKind::ClaudeCode)->last_health, c);

    // A later result keeps the first sighting; an unverified one is stamped now.
    auto later = result(p::SourceKind::Codex, p::SourceVerificationStatus::Warning, false);
    // Later than the first sighting at 23:00, so an overwritten connected_at or first_seen_at
    // would show up in the checks below.
    later.last_received_at = "2026-05-31T23:59:00Z";
    ASSERT_TRUE(daemon->record_verification_result(later, {}));
    EXPECT_EQ(status().sources[0].connected_at, r.last_received_at);
    EXPECT_EQ(status().sources[0].last_verified_at, kNow);
    EXPECT_EQ(stored(p::SourceKind::Codex)->first_seen_at, r.last_received_at);
}

TEST_F(Recording, ConnectedAccountIsBothExpectedAndObserved) {
    p::LocalAccountBinding account;
    account.state = p::LocalAccountState::Connected;
    // The user is optional and has to be created before its id can be set.
    account.user = p::LocalAccountUser{};
    account.user->id = "usr_9";
    daemon->with_account(account);
    ASSERT_TRUE(daemon->record_verification_result(
        result(p::SourceKind::Codex, p::SourceVerificationStatus::Verified, true), {}));
    // The one connected user fills both ids, so they agree and the flag is true.
    EXPECT_EQ(status().sources[0].account_binding, (p::AccountBindingState{"usr_9", "usr_9", true}));
}

TEST_F(Recording, UploadOutcomesAreNumberedEventsAndTheLatestDecides) {
    struct Case {
        LocalHealthUploadFailure kind;
        // Used three times in the expectations: inside the event id, as the payload's kind, and as
        // the trace name of a failing case.
        std::string text;
        std::string message;
        UploadOutcomeKind outcome;
    };
    const std::vector<Case> cases = {
        {LocalHealthUploadFailure::AuthRejected, "auth_rejected", "Krelo rejected this Mac's relay device credentials",
         UploadOutcomeKind::AuthRejected},
        {LocalHealthUploadFailure::BackendUnreachable, "backend_unreachable",
         "Krelo could not be reached while uploading local health", UploadOutcomeKind::BackendUnreachable},
        {LocalHealthUploadFailure::ContractRejected, "contract_rejected",
         "Krelo rejected this daemon's local health projection contract", UploadOutcomeKind::ContractRejected},
    };
    std::uint64_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(daemon->record_local_health_upload_failed(c.kind));
        // Takes a copy, because state() returns a temporary that is gone after this statement.
        const auto e = state().local_health_events.back();
        // Raises n before comparing, and the id check on the next line relies on the new value, so
        // these two lines must keep their order.
        EXPECT_EQ(e.sequence, ++n);
        EXPECT_EQ(e.event_id, "evt_local_health_upload_" + c.text + "_" + std::to_string(n));
        EXPECT_EQ(e.event_type, "LocalHealthUploadFailed");
        EXPECT_EQ(e.payload.value.find("kind")->as_string(), c.text);
        EXPECT_EQ(e.payload.value.find("message")->as_string(), c.message);
        // Each new failure replaces the previous one as the current outcome, although the older
        // events are still in the history.
        EXPECT_EQ(latest_local_health_upload(state().local_health_events)->kind, c.outcome);
    }
    ASSERT_TRUE(daemon->record_local_health_upload_succeeded());
    const auto events = state().local_health_events;
    EXPECT_EQ(events.back().sequence, n + 1);
    EXPECT_EQ(events.back().event_type, "LocalHealthUploadSucceeded");
    EXPECT_EQ(events.back().event_id, "evt_local_health_upload_ok_" + std::to_string(n + 1));
    EXPECT_EQ(events.back().payload.value.find("message")->as_string(), "canonical local health uploaded to Krelo");
    // Three failures precede this success and do not outweigh it: the newest upload event decides,
    // not the worst.
    EXPECT_EQ(latest_local_health_upload(events)->kind, UploadOutcomeKind::Succeeded);
}

TEST_F(Recording, PoisonedStateRecordsNothing) {
    try {
        // The guard is held only to be destroyed by the exception, which poisons the state for all
        // the calls that follow.
        auto guard = daemon->state().lock();
        throw std::runtime_error("a holder unwinds part-way");
    } catch (const std::runtime_error&) {
    }
    // A result that would be recorded normally, so the error can only come from the poisoned
    // state.
    auto r = result(p::SourceKind::Codex, p::SourceVerificationStatus::Verified, true);
    EXPECT_EQ(daemon->record_verification_result(r, {}).error().kind(), LocalApiErrorKind::StatePoisoned);
    EXPECT_EQ(daemon->record_reconciliation_enabled(p::SourceKind::Codex, true).error().kind(),
              LocalApiErrorKind::StatePoisoned);
    EXPECT_EQ(daemon->record_local_health_upload_succeeded().error().kind(), LocalApiErrorKind::StatePoisoned);
    EXPECT_EQ(daemon->record_local_health_upload_failed(LocalHealthUploadFailure::AuthRejected).error().kind(),
              LocalApiErrorKind::StatePoisoned);
}

// ---- cached detected uses ----

p::DetectedUse use(std::string provider, std::string last_seen, std::optional<std::string> product = std::nullopt) {
    // The product is what later ties a use to a plan; left out, the use matches no snapshot and
    // keeps its cached quota figures.
    p::DetectedUse u;
    u.gateway_provider = std::move(provider);
    u.last_seen_at = std::move(last_seen);
    u.subscription_product = std::move(product);
    u.quota_used_percent = 5;  // what the cache held
    return u;
}

// Adds a cache on disk to the fixture. The reader is given only a source, so it has to find the
// directory through the environment that the base fixture sets up.
class DetectedUses : public Recording {
protected:
    // One file per source, named by its wire name; writing again for the same source replaces the
    // earlier content.
    void write_cache(p::SourceKind source, const std::vector<p::DetectedUse>& uses) {
        fs::create_directories(support() / "detected_uses");
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before a test reads it.
        std::ofstream(support() / "detected_uses" / (std::string(p::wire_name(source)) + ".json"))
            << p::write_detected_uses(uses);
    }
    // Keeps the order, so comparing the names also checks that filtering does not rearrange the
    // uses.
    static std::vector<std::string> providers(const std::vector<p::DetectedUse>& uses) {
        std::vector<std::string> out;
        for (const auto& u : uses) out.push_back(u.gateway_provider);
        return out;
    }
};

// The limit is exclusive: exactly 90 days is kept, one second more is dropped. Offsets are applied
// before comparing, so 01:00+01:00 is midnight UTC and kept, while 00:30+01:00 is 23:30 on the day
// before and dropped. A time that cannot be read, or a date such as 30 February, gives no age, and
// such a use is kept.
TEST_F(DetectedUses, UsesLastSeenMoreThanNinetyDaysAgoAreDropped) {
    // Now is 2026-06-01T00:00:00Z; 90 days before is 2026-03-03T00:00:00Z.
    write_cache(p::SourceKind::Codex, {
                                          use("kept_recent", "2026-05-31T12:00:00Z"),
                                          use("kept_exactly_90_days", "2026-03-03T00:00:00Z"),
                                          use("kept_by_offset", "2026-03-03T01:00:00+01:00"),
                                          use("dropped_one_second_over", "2026-03-02T23:59:59Z"),
                                          use("dropped_by_offset", "2026-03-03T00:30:00+01:00"),
                                          use("dropped_91_days", "2026-03-02T00:00:00Z"),
                                          use("kept_unreadable", "last tuesday"),
                                          use("kept_padded", "  2026-05-01T00:00:00.5Z "),
                                          use("kept_invalid_date", "2026-02-30T00:00:00Z"),
                                      });
    // Passing no snapshot leaves the age filter as the sole step, with no matching against a plan.
    EXPECT_EQ(providers(detected_uses_for_health(read_detected_uses_for_health(p::SourceKind::Codex), std::nullopt)),
              (std::vector<std::string>{"kept_recent", "kept_exactly_90_days", "kept_by_offset", "kept_unreadable",
                                        "kept_padded", "kept_invalid_date"}));
    // Another source's cache, a missing one and an unparsable one.
    EXPECT_TRUE(detected_uses_for_health(read_detected_uses_for_health(p::SourceKind::Pi), std::nullopt).empty());
    // Cut-off JSON, written directly because write_cache produces only valid text. The directory
    // exists thanks to the write_cache call above, and an unreadable cache has to end as an empty
    // list.
    std::ofstream(support() / "detected_uses" / "claude_code.json") << "[{\"broken\":";
    EXPECT_TRUE(detected_uses_for_health(read_detected_uses_for_health(p::SourceKind::ClaudeCode), std::nullopt).empty());
}

// The defaults make a fresh window without a reset time, so a case names only what it is about.
p::AgentQuotaWindow window(p::AgentQuotaWindowStatus status, std::optional<std::uint8_t> used,
                           p::AgentQuotaWindowFreshness freshness = p::AgentQuotaWindowFreshness::Fresh,
                           std::optional<std::string> resets = std::nullopt) {
    p::AgentQuotaWindow w;
    w.status = status;
    w.used_percent = used;
    w.freshness = freshness;
    w.resets_at = std::move(resets);
    return w;
}

// A matching use gives up its cached figures for those of a single window: state, percentage and
// reset time are taken together and not mixed from several windows.
TEST_F(DetectedUses, UsesOfTheSnapshotsPlanTakeTheMostConstrainedWindow) {
    using St = p::AgentQuotaWindowStatus;
    using F = p::AgentQuotaWindowFreshness;
    using Q = p::DetectedUseQuotaWindowState;
    struct Case {
        const char* name;
        std::vector<p::AgentQuotaWindow> windows;
        Q state;
        // nullopt is a real expectation: the cached 5 must be cleared when the chosen window has
        // no percentage.
        std::optional<std::uint8_t> used;
        std::optional<std::string> resets;
    };
    // A window's state is found in steps: rate limited comes first, then stale by status or by
    // freshness, then the percentage. So 100 percent is Stale when the window is stale, and a rate
    // limit at 10 percent beats an Ok window at 99. On a tie the later window is taken, which the
    // reset times "first" and "second" make visible.
    const std::vector<Case> cases = {
        {"ok", {window(St::Ok, 10)}, Q::Ok, 10, std::nullopt},
        {"near the limit", {window(St::Ok, 80)}, Q::NearLimit, 80, std::nullopt},
        {"exhausted", {window(St::Ok, 100)}, Q::Exhausted, 100, std::nullopt},
        {"no percentage", {window(St::Ok, std::nullopt)}, Q::Unknown, std::nullopt, std::nullopt},
        {"stale status", {window(St::Stale, 50)}, Q::Stale, 50, std::nullopt},
        {"stale freshness beats a full window", {window(St::Ok, 100, F::Stale)}, Q::Stale, 100, std::nullopt},
        {"stale and rate limited", {window(St::RateLimited, 5, F::Stale)}, Q::RateLimited, 5, std::nullopt},
        {"rate limited at 10 beats ok at 99", {window(St::RateLimited, 10, F::Fresh, "r1"), window(St::Ok, 99)},
         Q::RateLimited, 10, "r1"},
        {"equal windows: the later wins", {window(St::Ok, 85, F::Fresh, "first"), window(St::Ok, 85, F::Fresh, "second")},
         Q::NearLimit, 85, "second"},
    };
    // The first two uses match by different routes: " Claude_MAX " equals the subscription product
    // once blanks and case are ignored, and "pro" equals the plan type "PRO". The other two must
    // stay unmatched, one with a different plan and one with no product at all.
    write_cache(p::SourceKind::Codex, {use("matched", "2026-05-31T00:00:00Z", " Claude_MAX "),
                                       use("matched_by_plan", "2026-05-31T00:00:00Z", "pro"),
                                       use("other_plan", "2026-05-31T00:00:00Z", "team"),
                                       use("no_product", "2026-05-31T00:00:00Z")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p::AgentStatusSnapshot snapshot;
        snapshot.account = p::AgentAccountStatus{};
        snapshot.account->plan_type = "PRO";
        snapshot.account->subscription_product = "claude_max";
        snapshot.quota_windows = c.windows;
        // The cache is read afresh for each case, so values filled in by an earlier case cannot
        // carry over.
        auto uses = detected_uses_for_health(read_detected_uses_for_health(p::SourceKind::Codex), snapshot);
        ASSERT_EQ(uses.size(), 4u);
        for (std::size_t i : {0u, 1u}) {
            EXPECT_EQ(uses[i].quota_window_state, c.state);
            EXPECT_EQ(uses[i].quota_used_percent, c.used);
            EXPECT_EQ(uses[i].quota_resets_at, c.resets);
        }
        // Unmatched uses are still returned, in their place and with the cached 5, so the list
        // keeps its four entries.
        for (std::size_t i : {2u, 3u}) {
            EXPECT_EQ(uses[i].quota_window_state, Q::Unknown);
            EXPECT_EQ(uses[i].quota_used_percent, 5);
        }
    }
    // No account, no plan texts, or no windows: the cache as it stands.
    p::AgentStatusSnapshot bare;
    EXPECT_EQ(detected_uses_for_health(read_detected_uses_for_health(p::SourceKind::Codex), bare)[0].quota_used_percent, 5);
    bare.account = p::AgentAccountStatus{};
    // Blanks alone count as no plan. The window at 50 percent is present this time, so the cached
    // 5 shows that the missing plan text is what prevents a match.
    bare.account->plan_type = "  ";
    bare.quota_windows = {window(St::Ok, 50)};
    EXPECT_EQ(detected_uses_for_health(read_detected_uses_for_health(p::SourceKind::Codex), bare)[1].quota_used_percent, 5);
}

TEST_F(DetectedUses, RecordedHealthCarriesTheCacheMatchedToItsSnapshot) {
    // Both uses name the snapshot's plan, but the second was last seen in January 2025 and falls
    // to the age filter; matching a plan does not save it.
    write_cache(p::SourceKind::Codex, {use("openai", "2026-05-31T00:00:00Z", "plus"),
                                       use("stale", "2025-01-01T00:00:00Z", "plus")});
    p::AgentStatusSnapshot snapshot;
    snapshot.source = p::SourceKind::Codex;
    snapshot.account = p::AgentAccountStatus{};
    snapshot.account->plan_type = "plus";
    snapshot.quota_windows = {window(p::AgentQuotaWindowStatus::Ok, 90)};
    {
        auto guard = daemon->state().lock();
        p::SourceHealth previous;
        previous.source = p::SourceKind::Codex;
        // The verification result brings no snapshot of its own. The one in the previous entry is
        // carried over by the recorder, and the cached uses are matched against it.
        previous.agent_status = snapshot;
        (*guard)->sources = {previous};
    }
    ASSERT_TRUE(daemon->record_verification_result(
        result(p::SourceKind::Codex, p::SourceVerificationStatus::Verified, true), {}));
    const auto uses = status().sources[0].detected_uses;
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(uses[0].gateway_provider, "openai");
    // The window stands at 90 percent, between the near-limit and exhausted cases, and replaces
    // the 5 from the cache.
    EXPECT_EQ(uses[0].quota_window_state, p::DetectedUseQuotaWindowState::NearLimit);
    EXPECT_EQ(uses[0].quota_used_percent, 90);
}

}  // namespace
