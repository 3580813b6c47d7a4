// The single repair lock, its lease, repair proposals and the recording of a
// finished configuration repair; the "repair" command over a real socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "krelo-core/account_store.h"
#include "krelo-core/clock.h"
#include "krelo-service/control/request_handler.h"
#include "krelo-service/state/daemon_state.h"
#include "krelo-service/state/repair_lease.h"
#include "krelo-service/server/unix_socket.h"
#include "protocol/json/reader.h"
#include "support/daemon_process.h"
#include "support/eventually.h"

namespace {

namespace fs = std::filesystem;
namespace p = krelo::protocol;
using namespace krelo::service;
using p::json::Value;

// The daemon is built with this token and the socket tests send it in each request. The token test
// derives near misses from it, so the case, length and spacing of the literal matter.
constexpr const char* kRepairToken = "repair-test-token";
// Plans are expected to carry this exact string as created_at, which is why it is fixed rather
// than read from a clock.
constexpr const char* kRepairStartedAt = "2026-03-04T05:06:07Z";

// A private support directory for everything the daemon reads from disk
// (connection.json, device.json); the real home is never reached.
class ScopedSupportDir {
public:
    // mkdtemp overwrites the trailing X characters in place, so the template has to live in a
    // mutable string. The home directory is only named here, not created. Both variables are
    // process-wide, so an instance must exist before the daemon whose disk access it redirects.
    ScopedSupportDir() {
        std::string t = (fs::temp_directory_path() / "krelo-repair-XXXXXX").string();
        root_ = ::mkdtemp(t.data());
        fs::create_directories(support());
        save("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", support().string());
        save("HOME", (root_ / "home").string());
    }
    // Restoring in reverse order means that a name saved twice would end with its oldest value. A
    // variable that did not exist before is unset again rather than left as an empty string.
    ~ScopedSupportDir() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root() const { return root_; }
    fs::path support() const { return root_ / "support"; }

private:
    // The old value is copied into a string before setenv runs, because setenv may invalidate the
    // pointer that getenv returned.
    void save(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Each call returns the same ids, so a test can compare a plan's machine_id with a fresh call.
p::MachineIdentity machine() {
    p::MachineIdentity m;
    m.machine_id = "krm_0123456789abcdef0123456789abcdef";
    m.installation_id = "kri_0123456789abcdef0123456789abcdef";
    return m;
}

// The user is optional and has to be given a value before its id can be assigned.
p::LocalAccountBinding connected_account() {
    p::LocalAccountBinding a;
    a.state = p::LocalAccountState::Connected;
    a.user = p::LocalAccountUser{};
    a.user->id = "usr_1";
    return a;
}

// Two bindings made here differ only in their run id, so the id that shows up in a plan tells
// which of them was used. The .invalid top-level domain is reserved and does not resolve, so a
// stray request would reach no server.
krelo::core::LocalConnectionBinding connection(const std::string& run) {
    krelo::core::LocalConnectionBinding c;
    c.setup_run_id = run;
    c.setup_run_token_expires_at = "2026-12-31T00:00:00Z";
    c.api_base_url = "https://api.invalid";
    return c;
}

p::DaemonRuntimeState runtime(const LocalDaemon& d) { return d.status_for_authorized_client()->daemon; }

// Probes by taking the lock. The lease dies when the function returns, so a free lock is free
// again afterwards. Any error gives false, so the result does not tell a held lock from a poisoned
// state.
bool lock_is_free(const LocalDaemon& d) {
    auto lease = d.acquire_repair_lock_authorized(p::SourceKind::Pi);
    return lease.has_value();
}

// The guard is destroyed while the exception unwinds, and that is what marks the state as
// poisoned. The exception is swallowed here, so the caller simply continues with a daemon whose
// operations answer StatePoisoned.
void poison(const LocalDaemon& d) {
    try {
        auto guard = d.state().lock();
        throw std::runtime_error("a holder unwinds part-way");
    } catch (const std::runtime_error&) {
    }
}

class RepairLock : public ::testing::Test {
protected:
    // Declared before the daemon on purpose: members are built in order and destroyed in reverse,
    // so the environment is redirected before the daemon exists and the directory outlives it.
    ScopedSupportDir dir;
    LocalDaemon daemon{machine(), kRepairToken, kRepairStartedAt};
};

TEST_F(RepairLock, HeldWhileTheLeaseLivesAndFreeAfterItsDrop) {
    {
        auto lease = daemon.acquire_repair_lock_authorized(p::SourceKind::Codex);
        ASSERT_TRUE(lease.has_value());
        EXPECT_EQ(lease->source(), p::SourceKind::Codex);
        EXPECT_FALSE(lease->released());
        // The status is read on the thread that owns the lease and still returns, so a lease marks
        // the state as locked without keeping the state's own mutex held.
        EXPECT_EQ(runtime(daemon), p::DaemonRuntimeState::RepairLocked);
        // A second caller is refused at once, for any source, not queued.
        auto second = daemon.acquire_repair_lock_authorized(p::SourceKind::ClaudeCode);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().kind(), LocalApiErrorKind::RepairLocked);
        // A proposal takes the same single lock, and asking for a dry run does not exempt it.
        auto proposal = daemon.propose_repair_authorized(p::SourceKind::Codex, true);
        ASSERT_FALSE(proposal.has_value());
        EXPECT_EQ(proposal.error().kind(), LocalApiErrorKind::RepairLocked);
        // The two refused callers must not have cleared the holder's mark on their way out.
        EXPECT_EQ(runtime(daemon), p::DaemonRuntimeState::RepairLocked);
    }
    // No release was called; leaving the block destroyed the lease, and that alone has to return
    // the daemon to Running.
    EXPECT_EQ(runtime(daemon), p::DaemonRuntimeState::Running);
    EXPECT_TRUE(lock_is_free(daemon));
}

TEST_F(RepairLock, ReleasedByHandThenDroppedDoesNotClearALaterHolder) {
    // Kept in an optional so that the test picks the moment of the drop with reset().
    std::optional<RepairLease> first;
    {
        auto taken = daemon.acquire_repair_lock_authorized(p::SourceKind::Codex);
        ASSERT_TRUE(taken.has_value());
        first.emplace(std::move(*taken));
    }
    first->release();
    EXPECT_TRUE(first->released());
    auto second = daemon.acquire_repair_lock_authorized(p::SourceKind::ClaudeCode);
    ASSERT_TRUE(second.has_value());
    first->release();  // a repeated release is a no-op as well
    first.reset();     // the drop of the first lease
    // The first lease has now been released twice and dropped while the second one holds the lock.
    // If any of these cleared the mark without checking ownership, the daemon would read Running
    // here.
    EXPECT_EQ(runtime(daemon), p::DaemonRuntimeState::RepairLocked);
    EXPECT_FALSE(lock_is_free(daemon));
    second->release();
    EXPECT_TRUE(lock_is_free(daemon));
}

// Follows one lock through a move construction, an emplace and a move assignment. After each step
// the emptied source is destroyed while the new owner lives, so a move that left the source armed
// would free the lock early.
TEST_F(RepairLock, AMovedLeaseReleasesOnceFromItsLastOwner) {
    std::optional<RepairLease> outer;
    {
        auto taken = daemon.acquire_repair_lock_authorized(p::SourceKind::Codex);
        ASSERT_TRUE(taken.has_value());
        RepairLease moved = std::move(*taken);
        // `taken` still holds the moved-from lease; it must not release.
        taken = std::unexpected(LocalApiError(LocalApiErrorKind::RepairLocked));
        EXPECT_EQ(runtime(daemon), p::DaemonRuntimeState::RepairLocked);
        // The closing brace destroys `moved`, now the second emptied lease, and the check after
        // the block shows that the lock survived it.
        outer.emplace(std::move(moved));
    }
    EXPECT_EQ(runtime(daemon), p::DaemonRuntimeState::RepairLocked);
    outer->release();
    // Assigning onto a released lease takes the other's lock without giving
    // back the one the released lease no longer holds.
    auto second = daemon.acquire_repair_lock_authorized(p::SourceKind::ClaudeCode);
    ASSERT_TRUE(second.has_value());
    *outer = std::move(*second);
    // The source travels with the lock: `outer` was taken for Codex and now answers for
    // ClaudeCode.
    EXPECT_EQ(outer->source(), p::SourceKind::ClaudeCode);
    // Overwriting the result with an error destroys the moved-from lease inside it, so the next
    // line can tell whether it wrongly gave the lock back.
    second = std::unexpected(LocalApiError(LocalApiErrorKind::RepairLocked));
    EXPECT_FALSE(lock_is_free(daemon));
    // The last owner was never released by hand, so its destruction has to free the lock.
    outer.reset();
    EXPECT_TRUE(lock_is_free(daemon));
}

TEST_F(RepairLock, UnwindingPastALeaseGivesTheLockBack) {
    try {
        auto lease = daemon.acquire_repair_lock_authorized(p::SourceKind::Pi);
        ASSERT_TRUE(lease.has_value());
        // The lease is a local of the try block, so its destructor runs during unwinding, before
        // the handler is entered.
        throw std::runtime_error("the repair failed part-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(lock_is_free(daemon));
}

TEST_F(RepairLock, PoisonedStateRefusesEveryOperationButReleaseIsQuiet) {
    // The lease must be taken before the poisoning, because afterwards acquiring is itself
    // refused.
    auto lease = daemon.acquire_repair_lock_authorized(p::SourceKind::Codex);
    ASSERT_TRUE(lease.has_value());
    poison(daemon);
    // Release has to go through the poisoned state but has no result to report an error in. It may
    // also be reached from a destructor, where an exception would end the process.
    lease->release();  // must not crash or throw
    EXPECT_EQ(daemon.acquire_repair_lock_authorized(p::SourceKind::Codex).error().kind(),
              LocalApiErrorKind::StatePoisoned);
    EXPECT_EQ(daemon.propose_repair_authorized(p::SourceKind::Codex, true).error().kind(),
              LocalApiErrorKind::StatePoisoned);
    EXPECT_EQ(daemon.record_config_repair_result(p::SourceKind::Codex, {}).error().kind(),
              LocalApiErrorKind::StatePoisoned);
}

// ---- proposals ----

struct AuthorityCase {
    const char* name;
    bool connected;
    // Handed straight to the daemon through with_connection.
    std::optional<std::string> run_in_memory;
    // Saved to the connection store before the daemon is built, so it can be found only by loading
    // it.
    std::optional<std::string> run_in_file;
    p::RepairAuthorityMode mode;
    // Also the expected value for terminal approval and for the approvals of the write and verify
    // actions.
    bool server_backed;
    std::optional<std::string> setup_run_id;
    std::string message_code;
};

TEST(RepairProposal, AuthorityFollowsTheAccountAndTheSetupRunConnection) {
    using Mode = p::RepairAuthorityMode;
    // The account is decided first: without one, even a held connection gives
    // account_not_connected and no run id. With an account, the connection in memory wins over the
    // stored one, so run_mem is expected although run_file is on disk. The stored one is used when
    // memory has none, and with neither the plan asks for a reconnect.
    const std::vector<AuthorityCase> cases = {
        {"not connected", false, std::nullopt, std::nullopt, Mode::BrowserApprovalRequired, false, std::nullopt,
         "account_not_connected"},
        {"not connected, connection held", false, "run_mem", std::nullopt, Mode::BrowserApprovalRequired, false,
         std::nullopt, "account_not_connected"},
        {"connected with a connection", true, "run_mem", "run_file", Mode::ServerBackedSetupAction, true, "run_mem",
         "server_backed_setup_repair"},
        {"connected, stored connection loaded", true, std::nullopt, "run_file", Mode::ServerBackedSetupAction, true,
         "run_file", "server_backed_setup_repair"},
        {"connected, no connection anywhere", true, std::nullopt, std::nullopt, Mode::BrowserApprovalRequired, false,
         std::nullopt, "setup_run_reconnect_required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedSupportDir dir;
        if (c.run_in_file) {
            ASSERT_TRUE(krelo::core::FileConnectionStore().save(connection(*c.run_in_file)));
        }
        LocalDaemon daemon(machine(), kRepairToken, kRepairStartedAt);
        if (c.connected) daemon.with_account(connected_account());
        if (c.run_in_memory) daemon.with_connection(connection(*c.run_in_memory));

        auto plan = daemon.propose_repair_authorized(p::SourceKind::ClaudeCode, true);
        ASSERT_TRUE(plan.has_value()) << plan.error().debug();
        const auto& a = plan->authority;
        EXPECT_EQ(a.mode, c.mode);
        EXPECT_EQ(a.server_backed, c.server_backed);
        EXPECT_EQ(a.terminal_approval_allowed, c.server_backed);
        // Expected in every row, including the server-backed ones: terminal approval is an
        // addition and does not lift the browser requirement.
        EXPECT_TRUE(a.browser_approval_required);
        EXPECT_EQ(a.setup_run_id, c.setup_run_id);
        EXPECT_EQ(a.message.code, c.message_code);

        // An assertion rather than an expectation, because the lines below index into the list.
        ASSERT_EQ(plan->actions.size(), 3u);
        const auto& write = plan->actions[0];
        EXPECT_EQ(write.approval.surface,
                  c.server_backed ? p::RepairApprovalSurface::Terminal : p::RepairApprovalSurface::Browser);
        EXPECT_EQ(write.approval.server_backed, c.server_backed);
        EXPECT_TRUE(write.approval.setup_safe);
        EXPECT_EQ(write.approval.reason,
                  c.server_backed
                      ? "This setup-safe config repair is tied to an active Krelo setup run."
                      : "Setup repair needs browser approval until this Mac is connected to an active Krelo setup run.");
        EXPECT_EQ(plan->actions[2].approval.server_backed, c.server_backed);
        // The caller gets a plan and no lease, so the proposal must have given the lock back
        // itself before returning.
        EXPECT_TRUE(lock_is_free(daemon));
    }
}

TEST(RepairProposal, PlanCarriesTheMachineTheStartTimeAndThreeActions) {
    ScopedSupportDir dir;
    LocalDaemon daemon(machine(), kRepairToken, kRepairStartedAt);
    // The proposal's time is not what a plan records.
    krelo::core::ScopedClock clock([] { return std::int64_t{1'900'000'000} * 1'000'000'000; });
    auto plan = daemon.propose_repair_authorized(p::SourceKind::ClaudeCode, true);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->plan_id, "repair_claude_code");
    EXPECT_EQ(plan->machine_id, machine().machine_id);
    EXPECT_EQ(plan->source, p::SourceKind::ClaudeCode);
    EXPECT_EQ(plan->status, p::RepairPlanStatus::Proposed);
    // The scoped clock reads 1,900,000,000 seconds, a moment in March 2030, so a plan stamped at
    // the time of the call could not match this 2026 string.
    EXPECT_EQ(plan->created_at, kRepairStartedAt);
    // No account was given to this daemon, so the sign-in message is the one expected.
    EXPECT_EQ(plan->authority.message.text, "Sign in to Krelo in your browser before approving repair actions.");

    ASSERT_EQ(plan->actions.size(), 3u);
    const auto& write = plan->actions[0];
    EXPECT_EQ(write.action, p::RepairActionKind::WriteConfig);
    EXPECT_EQ(write.title, "Back up and repair Claude Code config");
    EXPECT_EQ(write.detail, "Create krelo-service-owned backup metadata before writing telemetry config.");
    EXPECT_TRUE(write.requires_approval);
    EXPECT_FALSE(write.destructive);
    ASSERT_TRUE(write.backup.has_value());
    EXPECT_EQ(write.backup->scope, p::RepairBackupScope::SourceConfig);
    EXPECT_TRUE(write.backup->required);
    // A proposal only describes the backup. Nothing has been saved yet, so there is nothing to
    // restore and neither a backup id nor a target fingerprint.
    EXPECT_FALSE(write.backup->restore_available);
    EXPECT_EQ(write.backup->backup_id, std::nullopt);
    EXPECT_EQ(write.backup->target_fingerprint, std::nullopt);
    EXPECT_EQ(write.backup->restore_operation, p::SourceOperation::UninstallRestore);
    EXPECT_EQ(write.backup->detail, "Claude Code config changes must be reversible through krelo-service.");

    const auto& rotate = plan->actions[1];
    EXPECT_EQ(rotate.action, p::RepairActionKind::RotateSecret);
    EXPECT_EQ(rotate.title, "Rotate local telemetry key");
    EXPECT_EQ(rotate.detail, "Request a fresh source-scoped key and write it through krelo-service.");
    EXPECT_TRUE(rotate.requires_approval);
    EXPECT_EQ(rotate.approval, (p::RepairActionApproval{p::RepairApprovalSurface::Browser, false, false,
                                                        "Credential rotation changes source-scoped auth material "
                                                        "and must be approved in Krelo."}));
    EXPECT_EQ(rotate.backup, std::nullopt);

    const auto& verify = plan->actions[2];
    EXPECT_EQ(verify.action, p::RepairActionKind::VerifyTelemetry);
    EXPECT_EQ(verify.title, "Verify fresh telemetry");
    EXPECT_EQ(verify.detail, "Run source verification after local config is written.");
    EXPECT_FALSE(verify.requires_approval);
    // The initialiser is positional. The true here is not server_backed, which the authority table
    // expects to be false for a daemon without an account.
    EXPECT_EQ(verify.approval, (p::RepairActionApproval{p::RepairApprovalSurface::None, true, false,
                                                        "Verification only reads local state and publishes setup "
                                                        "status."}));
    EXPECT_EQ(verify.backup, std::nullopt);

    // A later plan of the same daemon records the same start time.
    krelo::core::ScopedClock later([] { return std::int64_t{1'900'000'999} * 1'000'000'000; });
    // The clock has moved on by 999 seconds and both the source and the dry-run flag differ, yet
    // the recorded time stays the same.
    EXPECT_EQ(daemon.propose_repair_authorized(p::SourceKind::Pi, false)->created_at, kRepairStartedAt);
}

TEST(RepairProposal, DryRunChangesOnlyItsOwnFieldAndNothingInTheState) {
    ScopedSupportDir dir;
    LocalDaemon daemon(machine(), kRepairToken, kRepairStartedAt);
    // A state directory is configured so that a write would have somewhere to land; without one,
    // the emptiness check at the end would prove little.
    daemon.with_source_state_dir(dir.root() / "sources", {});
    fs::create_directories(dir.root() / "sources");
    auto before = daemon.status_for_authorized_client();
    auto dry = daemon.propose_repair_authorized(p::SourceKind::Codex, true);
    auto wet = daemon.propose_repair_authorized(p::SourceKind::Codex, false);
    ASSERT_TRUE(dry && wet);
    EXPECT_TRUE(dry->dry_run);
    EXPECT_FALSE(wet->dry_run);
    // Levelling the one field that may differ lets a single comparison of the whole plans cover
    // all the others.
    wet->dry_run = true;
    EXPECT_EQ(*dry, *wet);
    auto after = daemon.status_for_authorized_client();
    EXPECT_EQ(after->sources, before->sources);
    EXPECT_EQ(after->local_health_events.size(), before->local_health_events.size());
    EXPECT_TRUE(fs::is_empty(dir.root() / "sources"));
}

TEST(RepairProposal, TokenFormComparesTheExactBytesBeforeTouchingTheLock) {
    ScopedSupportDir dir;
    LocalDaemon daemon(machine(), kRepairToken, kRepairStartedAt);
    // The variants differ in letter case, a trailing space, a leading space and a missing last
    // character, so trimming, case folding or a prefix match would each let one through.
    for (std::string wrong : {"REPAIR-TEST-TOKEN", "repair-test-token ", " repair-test-token", "repair-test-toke", ""}) {
        SCOPED_TRACE(wrong);
        // Held on purpose during the wrong-token call: if the lock were tried before the token,
        // the error would be RepairLocked. The lease ends with each round, so the next one can
        // take it again.
        auto lease = daemon.acquire_repair_lock_authorized(p::SourceKind::Codex);
        ASSERT_TRUE(lease.has_value());
        // Unauthorized, not RepairLocked: the lock is never looked at.
        EXPECT_EQ(daemon.propose_repair(wrong, p::SourceKind::Codex, true).error().kind(),
                  LocalApiErrorKind::Unauthorized);
    }
    auto plan = daemon.propose_repair(kRepairToken, p::SourceKind::Codex, true);
    ASSERT_TRUE(plan.has_value());
    // Whole plans can be compared across two calls because created_at is the daemon's start time
    // and not the time of the call.
    EXPECT_EQ(*plan, *daemon.propose_repair_authorized(p::SourceKind::Codex, true));
}

TEST(RepairProposal, UnreadableStoredConnectionFailsTheProposalAndFreesTheLock) {
    ScopedSupportDir dir;
    // The temporary stream is flushed and closed at the end of this statement, so the broken file
    // is complete before the daemon is built.
    std::ofstream(dir.support() / "connection.json") << "{ not json";
    LocalDaemon daemon(machine(), kRepairToken, kRepairStartedAt);
    // Needed to reach the stored connection: without an account the authority is already settled
    // as not connected.
    daemon.with_account(connected_account());
    auto plan = daemon.propose_repair_authorized(p::SourceKind::Codex, true);
    ASSERT_FALSE(plan.has_value());
    // The load failure is reported with the same kind as a poisoned state, but the state itself is
    // still usable, as the successful acquire on the next line shows.
    EXPECT_EQ(plan.error().kind(), LocalApiErrorKind::StatePoisoned);
    EXPECT_TRUE(lock_is_free(daemon));
}

TEST(RepairProposal, ProposalsAtOnceEitherPlanOrFindTheLockHeldAndLeaveItFree) {
    ScopedSupportDir dir;
    LocalDaemon daemon(machine(), kRepairToken, kRepairStartedAt);
    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    std::atomic<int> plans{0}, locked{0}, other{0};
    // Holds the threads back until all eight have arrived, which makes their first calls likely to
    // overlap.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                // Rotates through the three sources so that threads ask for different ones at the
                // same time: thread 7 in round 49 takes index 56 % 3 = 2.
                auto source = p::kAllSources[static_cast<std::size_t>((t + i) % 3)];
                auto plan = daemon.propose_repair_authorized(source, true);
                // The source is compared too, so a plan mixed up with another thread's request
                // would count as `other`.
                if (plan && plan->source == source) ++plans;
                else if (!plan && plan.error().kind() == LocalApiErrorKind::RepairLocked) ++locked;
                else ++other;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(other.load(), 0);
    // A call is refused only while another one holds the lock, so they cannot all have been
    // refused.
    EXPECT_GT(plans.load(), 0);
    // Each of the 8 * 50 = 400 calls has to end in one of the two permitted outcomes.
    EXPECT_EQ(plans.load() + locked.load(), kThreads * kRounds);
    EXPECT_EQ(runtime(daemon), p::DaemonRuntimeState::Running);
    EXPECT_TRUE(lock_is_free(daemon));
}

// ---- recording a finished configuration repair ----

p::HealthProblem problem(p::StableProblemCode code) { return {code, "t", "d", true}; }
// Only the kind is set, because the tests compare the lists by kind.
p::RepairAction action(p::RepairActionKind kind) {
    p::RepairAction a;
    a.action = kind;
    return a;
}
p::ConfigDrift drift() { return {"otel.exporter", {}, {}}; }

struct ConfigResultCase {
    const char* name;
    // The state stored before the result is recorded; want_state is the one expected afterwards.
    p::SourceState state;
    std::vector<p::StableProblemCode> problems;
    // Empty means the repaired configuration is clean. Any entry means the repair did not settle
    // it.
    std::vector<p::ConfigDrift> drift;
    p::SourceState want_state;
    p::HealthGrade want_grade;
    std::vector<p::StableProblemCode> want_problems;
    std::vector<p::RepairActionKind> want_actions;
};

TEST(ConfigRepairResult, CleanConfigurationClearsOnlyConfigFindings) {
    using C = p::StableProblemCode;
    using K = p::RepairActionKind;
    using S = p::SourceState;
    using G = p::HealthGrade;
    // A clean result removes the config problems and the write_config actions. Healthy and Ok
    // follow only from NeedsRepair with no problem left: SecretMissing keeps the second row at
    // NeedsRepair, and Failed stays Failed in the third although its list is empty. With drift,
    // state, grade, problems and actions all stay as they were.
    const std::vector<ConfigResultCase> cases = {
        {"clean, only config problems", S::NeedsRepair, {C::ConfigDrift, C::ConfigMissing}, {}, S::Healthy, G::Ok,
         {}, {K::RotateSecret, K::VerifyTelemetry}},
        {"clean, a secret problem left", S::NeedsRepair, {C::ConfigDrift, C::SecretMissing}, {}, S::NeedsRepair,
         G::Warning, {C::SecretMissing}, {K::RotateSecret, K::VerifyTelemetry}},
        {"clean, not needs_repair", S::Failed, {C::ConfigMissing}, {}, S::Failed, G::Warning, {},
         {K::RotateSecret, K::VerifyTelemetry}},
        {"still drifting", S::NeedsRepair, {C::ConfigDrift}, {drift()}, S::NeedsRepair, G::Warning, {C::ConfigDrift},
         {K::WriteConfig, K::RotateSecret, K::WriteConfig, K::VerifyTelemetry}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedSupportDir dir;
        const fs::path sources = dir.root() / "sources";
        fs::create_directories(sources);
        LocalDaemon daemon(machine(), kRepairToken, kRepairStartedAt);
        daemon.with_source_state_dir(sources, {});
        {
            // The guard gets a block of its own because recording the result locks the same state;
            // still holding it there would block this thread on itself.
            auto guard = daemon.state().lock();
            p::SourceHealth h;
            h.source = p::SourceKind::Codex;
            h.state = c.state;
            h.grade = G::Warning;
            for (auto code : c.problems) h.problems.push_back(problem(code));
            // WriteConfig appears twice, with another action between, to show that every
            // occurrence is removed and that the rest keep their order.
            h.recommended_actions = {action(K::WriteConfig), action(K::RotateSecret), action(K::WriteConfig),
                                     action(K::VerifyTelemetry)};
            (*guard)->sources.push_back(h);
        }
        p::SourceConfigState config;
        config.discovered = true;
        config.fingerprint = "sha256:abc";
        config.drift = c.drift;
        ASSERT_TRUE(daemon.record_config_repair_result(p::SourceKind::Codex, config));

        auto status = daemon.status_for_authorized_client();
        ASSERT_EQ(status->sources.size(), 1u);
        const auto& h = status->sources[0];
        // The config is replaced as a whole in every row, even when the findings stay because of
        // drift.
        EXPECT_EQ(h.config, config);
        EXPECT_EQ(h.state, c.want_state);
        EXPECT_EQ(h.grade, c.want_grade);
        std::vector<p::StableProblemCode> codes;
        for (const auto& pr : h.problems) codes.push_back(pr.code);
        EXPECT_EQ(codes, c.want_problems);
        std::vector<p::RepairActionKind> kinds;
        for (const auto& a : h.recommended_actions) kinds.push_back(a.action);
        EXPECT_EQ(kinds, c.want_actions);
        // The state file mirrors the changed record, drift or not.
        auto stored = krelo::core::FileSourceStateStore(sources / "codex-state.json").load();
        // Two separate checks: the load succeeded, and it found a record in the file.
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((**stored).last_health, h);
    }
}

TEST(ConfigRepairResult, SourceWithoutHealthChangesNothingAndWritesNothing) {
    ScopedSupportDir dir;
    const fs::path sources = dir.root() / "sources";
    fs::create_directories(sources);
    LocalDaemon daemon(machine(), kRepairToken, kRepairStartedAt);
    daemon.with_source_state_dir(sources, {});
    // A result for a source the daemon has no health record for counts as success. It neither
    // creates a record nor leaves a state file behind.
    EXPECT_TRUE(daemon.record_config_repair_result(p::SourceKind::Pi, p::SourceConfigState{}));
    EXPECT_TRUE(daemon.status_for_authorized_client()->sources.empty());
    EXPECT_TRUE(fs::is_empty(sources));
}

// ---- the "repair" command over a real Unix socket ----

// Serves the daemon's socket in this process, so the test can hold a lease
// on the same state the requests reach.
class InProcessSocket : public ::testing::Test {
protected:
    // The server accepts this many connections and then returns. A test must stay below it, and
    // TearDown uses up the rest: the test below makes 7 requests, which leaves 25.
    static constexpr std::size_t kConnections = 32;

    void SetUp() override {
        socket_path = dir.root() / "krelo-service.sock";
        SocketRequestHandler handler{
            [this](std::string_view text, const std::optional<PeerCredentials>& peer) {
                return handle_request_json_with_peer(daemon, text, peer, "req_socket_invalid");
            },
            [](std::string_view reason) { return invalid_request_response("req_socket_invalid", reason); },
        };
        server = std::thread([this, handler] {
            auto served = serve_unix_socket_with_limit(socket_path, handler, kConnections, [this] { listening = true; });
            // Stored before `done` is set, so a thread that has seen `done` as true can read the
            // message without a race.
            if (!served) setup_error = served.error().message();
            done = true;
        });
        // The socket's file appears at the bind, before the listen: a connect
        // in between is refused, so the test waits for the listen itself.
        ASSERT_TRUE(krelo::testing::eventually([this] { return listening.load() || done.load(); }));
        // The wait also ends when the server gives up early. In that case `listening` is still
        // false, `done` is true and the error text is ready to print.
        ASSERT_TRUE(listening) << setup_error;
    }
    void TearDown() override {
        // The server returns once it has accepted its share of connections.
        while (!done) {
            int fd = connect_socket();
            if (fd >= 0) {
                ::shutdown(fd, SHUT_WR);
                // Reads until the server closes its side, so each filler connection has been dealt
                // with before `done` is checked again.
                krelo::testing::read_all(fd);
                ::close(fd);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // The thread uses the daemon, the path and the flags of this fixture, so it has to end
        // before they are destroyed. Destroying a joinable std::thread would also terminate the
        // process.
        server.join();
    }

    // Returns a descriptor that the caller must close, or -1 when the connect is refused, in which
    // case it is already closed.
    int connect_socket() const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // `command` is a bare run of JSON members, such as "command":"status", spliced in after the
    // token and closed with a brace. Shutting down the write side marks the end of the request,
    // while the read side stays open for the answer.
    Value request(const std::string& command) const {
        int fd = connect_socket();
        if (fd < 0) {
            // The ASSERT macros return without a value and so cannot be used in a function that
            // returns one. The failure is recorded and a default Value handed back.
            ADD_FAILURE() << "connect failed";
            return Value();
        }
        std::string text = std::string(R"({"request_id":"r1","protocol_version":15,"token":")") + kRepairToken + "\"," +
                           command + "}";
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        std::string answer = krelo::testing::read_all(fd);
        ::close(fd);
        auto v = p::json::parse(answer);
        EXPECT_TRUE(v.has_value()) << answer;
        return v ? *v : Value();
    }

    ScopedSupportDir dir;
    // Lives in the test process and is shared with the server thread, which is what lets a lease
    // taken directly here be seen by requests over the socket.
    LocalDaemon daemon{machine(), kRepairToken, kRepairStartedAt};
    fs::path socket_path;
    std::thread server;
    std::atomic<bool> done{false};
    std::atomic<bool> listening{false};
    std::string setup_error;
};

// Gives an empty string when the answer has no error object, so a comparison with an expected code
// fails instead of dereferencing null.
std::string error_code(const Value& answer) {
    const Value* error = answer.find("error");
    return error && error->is_object() ? error->find("code")->as_string() : "";
}

TEST_F(InProcessSocket, StatusAndRepairSeeTheHeldLease) {
    const std::string dry = R"("command":"repair","source":"codex","dry_run":true)";
    const std::string wet = R"("command":"repair","source":"codex","dry_run":false)";
    {
        // Taken on the test's thread while the requests are answered on the server's, so the
        // refusals below show that the lock belongs to the daemon and not to a thread.
        auto lease = daemon.acquire_repair_lock_authorized(p::SourceKind::Codex);
        ASSERT_TRUE(lease.has_value());
        Value status = request(R"("command":"status")");
        ASSERT_TRUE(status.find("ok") && status.find("ok")->as_bool());
        EXPECT_EQ(status.find("payload")->find("daemon")->as_string(), "repair_locked");
        EXPECT_EQ(daemon.acquire_repair_lock_authorized(p::SourceKind::Pi).error().kind(),
                  LocalApiErrorKind::RepairLocked);
        for (const auto& command : {dry, wet}) {
            Value answer = request(command);
            EXPECT_FALSE(answer.find("ok")->as_bool());
            EXPECT_EQ(error_code(answer), "repair_locked");
            // The refusal is marked retryable, and the same dry command does succeed once the
            // lease is gone.
            EXPECT_TRUE(answer.find("error")->find("retryable")->as_bool());
        }
    }
    Value status = request(R"("command":"status")");
    EXPECT_EQ(status.find("payload")->find("daemon")->as_string(), "running");

    Value plan = request(dry);
    ASSERT_TRUE(plan.find("ok")->as_bool()) << p::json::to_compact(plan);
    const Value* payload = plan.find("payload");
    // The id is built from the source's wire name, so codex gives repair_codex here and pi gives
    // repair_pi at the end.
    EXPECT_EQ(payload->find("plan_id")->as_string(), "repair_codex");
    EXPECT_TRUE(payload->find("dry_run")->as_bool());
    EXPECT_EQ(payload->find("status")->as_string(), "proposed");
    EXPECT_EQ(payload->find("created_at")->as_string(), kRepairStartedAt);
    EXPECT_EQ(payload->find("actions")->as_array().size(), 3u);

    // Carried out, the plan keeps its write_config action and the lock is
    // free again afterwards.
    Value repaired = request(wet);
    ASSERT_TRUE(repaired.find("ok")->as_bool()) << p::json::to_compact(repaired);
    EXPECT_EQ(repaired.find("payload")->find("status")->as_string(), "succeeded");
    // A proposal lists three actions; the answer to a repair that was carried out lists one.
    EXPECT_EQ(repaired.find("payload")->find("actions")->as_array().size(), 1u);
    EXPECT_TRUE(lock_is_free(daemon));

    Value pi = request(R"("command":"repair","source":"pi","dry_run":true)");
    ASSERT_TRUE(pi.find("ok")->as_bool());
    EXPECT_EQ(pi.find("payload")->find("plan_id")->as_string(), "repair_pi");
}

}  // namespace
