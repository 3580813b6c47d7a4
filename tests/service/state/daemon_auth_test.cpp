// The sign-in claim and the account binding in the shared daemon state.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "core/core_fixture.h"
#include "krelo-core/account_store.h"
#include "krelo-service/state/daemon_state.h"
#include "protocol/codec.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;
namespace p = krelo::protocol;
using krelo::core::LocalConnectionBinding;
using krelo::service::LocalApiErrorKind;
using krelo::service::LocalDaemon;
using krelo::service::PendingAuthClaim;

// Every daemon from fresh() gets this start time, and beginning a sign-in copies it into
// last_refreshed_at. Expectations can therefore name a fixed text without replacing the clock.
constexpr const char* kStartedAt = "2026-03-01T08:00:00Z";

p::LocalAccountBinding connected(const std::string& user_id) {
    p::LocalAccountBinding b;
    b.state = p::LocalAccountState::Connected;
    b.user = p::LocalAccountUser{user_id, user_id + "@example.test", std::nullopt};
    b.organization = p::LocalAccountOrganization{"org_1", "Org"};
    b.connected_at = "2026-01-01T00:00:00Z";
    b.last_refreshed_at = "2026-02-01T00:00:00Z";
    return b;
}

// The token is "ctk_" plus the code, so a search for "ctk_" in any output finds it whatever the
// code was. The nonce also ends up in the claim URL, which ties the URL to one claim.
PendingAuthClaim claim(const std::string& code, const std::string& nonce) {
    return PendingAuthClaim{code, "ctk_" + code, nonce, "https://app.example.test/claim?nonce=" + nonce,
                            "2026-03-01T08:10:00Z"};
}

// The base URL differs from the one SetUp puts in the environment, so a comparison shows which of
// the two a binding holds. Passing no code gives a connection that cannot be matched to any claim.
LocalConnectionBinding connection(const std::string& run, std::optional<std::string> code) {
    LocalConnectionBinding c;
    c.setup_run_id = run;
    c.setup_run_token_expires_at = "2026-04-01T00:00:00Z";
    c.machine_id = "krm_0123456789abcdef0123456789abcdef";
    c.claim_code = std::move(code);
    c.api_base_url = "https://api.example.test";
    return c;
}

// The error kind of a failed result; none for a success, so a wrong success
// fails the comparison instead of reading an absent error.
template <class R>
std::optional<LocalApiErrorKind> failure(const R& result) {
    if (result) return std::nullopt;
    return result.error().kind();
}

class DaemonAuth : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", support().string());
        env.set("HOME", (dir.path() / "home").string());
        env.set("KRELO_API_BASE_URL", " https://api.default.test/ ");
    }
    fs::path support() const { return dir.path() / "support"; }
    // The daemon starts with no account, no connection and no sources directory. Tests add what
    // they need with the with_... calls, and a table row that changes the state builds its own
    // daemon so that rows cannot affect each other.
    LocalDaemon fresh() const {
        p::MachineIdentity machine;
        machine.machine_id = "krm_0123456789abcdef0123456789abcdef";
        machine.installation_id = "kri_0123456789abcdef0123456789abcdef";
        return LocalDaemon(machine, "tok", kStartedAt);
    }
    p::LocalAccountBinding account(const LocalDaemon& d) const { return d.account_for_trusted_client().value(); }
    // The temporary guard lives until the end of the return statement, so the claim is copied
    // while the state is locked and the caller holds no lock afterwards.
    std::optional<PendingAuthClaim> pending(const LocalDaemon& d) const {
        return (*d.state().lock())->pending_auth_claim;
    }
    // Reads memory alone. connection_for_authorized_client would fall back to connection.json and
    // keep what it finds there, which would hide whether a connection was really held.
    std::optional<LocalConnectionBinding> held_connection(const LocalDaemon& d) const {
        return (*d.state().lock())->connection;
    }

    krelo::test::TempDir dir;
    krelo::test::EnvGuard env;
};

// A second sign-in replaces the first one instead of queueing behind it, while the known user,
// organization and connected_at survive both.
TEST_F(DaemonAuth, StartingASignInKeepsWhoIsKnownAndOnlyTheNewestClaim) {
    LocalDaemon d = fresh();
    d.with_account(connected("usr_1"));
    auto first = d.begin_auth_with_claim(claim("CODE-1", "n1")).value();
    auto second = d.begin_auth_with_claim(claim("CODE-2", "n2")).value();

    EXPECT_EQ(second.claim_code, "CODE-2");
    EXPECT_EQ(second.nonce, "n2");
    EXPECT_EQ(second.claim_url, "https://app.example.test/claim?nonce=n2");
    EXPECT_EQ(second.expires_at, "2026-03-01T08:10:00Z");
    // Three fields differ from the binding before the sign-in: state, last_refreshed_at and
    // message. The second start finds them already set, which is why both answers carry the same
    // account.
    p::LocalAccountBinding want = connected("usr_1");
    want.state = p::LocalAccountState::ClaimPending;
    want.last_refreshed_at = kStartedAt;  // the start time, not the current time
    want.message = p::StableMessage{"claim_pending", "Waiting for browser sign-in to finish."};
    EXPECT_EQ(second.account, want);
    EXPECT_EQ(first.account, want);
    EXPECT_EQ(account(d), want);
    // The claim token goes back to the backend only.
    EXPECT_THAT(p::to_compact_json(second), Not(HasSubstr("ctk_")));

    // The old code now gives a mismatch and not "no pending claim", because a claim is still
    // there, just another one. Completing with the old code is refused too, although its account
    // is the stored user.
    EXPECT_EQ(pending(d), claim("CODE-2", "n2"));
    EXPECT_EQ(failure(d.pending_auth_claim("CODE-1", "n1")), LocalApiErrorKind::AuthClaimMismatch);
    EXPECT_EQ(failure(d.complete_auth_with_account("CODE-1", "n1", connected("usr_1"), "run_1", "x", std::nullopt)),
              LocalApiErrorKind::AuthClaimMismatch);
}

// Code and nonce are compared byte for byte, with no trimming and no case folding. "nonce-x " with
// its extra byte is as wrong as a completely different nonce.
TEST_F(DaemonAuth, ClaimLookupsCompareExactly) {
    struct Case {
        const char* name;
        // Chooses the lookup. The resume form takes the code alone, so the nonce in such a row is
        // never passed on.
        bool resume;
        const char* code;
        const char* nonce;
        std::optional<LocalApiErrorKind> error;
    };
    const Case cases[] = {
        {"code and nonce", false, "AB-12", "nonce-x", std::nullopt},
        {"nonce differs only in case", false, "AB-12", "NONCE-X", LocalApiErrorKind::AuthClaimMismatch},
        {"nonce with a trailing space", false, "AB-12", "nonce-x ", LocalApiErrorKind::AuthClaimMismatch},
        {"code differs only in case", false, "ab-12", "nonce-x", LocalApiErrorKind::AuthClaimMismatch},
        {"code is a prefix", false, "AB-1", "nonce-x", LocalApiErrorKind::AuthClaimMismatch},
        {"resume ignores the nonce", true, "AB-12", "whatever", std::nullopt},
        {"resume with the code in another case", true, "ab-12", "nonce-x", LocalApiErrorKind::AuthClaimMismatch},
        {"resume with an empty code", true, "", "", LocalApiErrorKind::AuthClaimMismatch},
    };
    LocalDaemon d = fresh();
    // Runs before any claim exists, because the error kind depends on it: without a claim both
    // lookups answer NoPendingAuthClaim, and with one a wrong code answers AuthClaimMismatch.
    for (bool resume : {false, true}) {
        auto none = resume ? d.pending_auth_claim_for_resume("AB-12") : d.pending_auth_claim("AB-12", "nonce-x");
        EXPECT_EQ(failure(none), LocalApiErrorKind::NoPendingAuthClaim);
    }
    ASSERT_TRUE(d.begin_auth_with_claim(claim("AB-12", "nonce-x")));
    // Taken after the sign-in started, so it already holds the ClaimPending state. All rows share
    // this one daemon, which works because a lookup leaves the claim in place for the next row.
    const p::LocalAccountBinding before = account(d);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = c.resume ? d.pending_auth_claim_for_resume(c.code) : d.pending_auth_claim(c.code, c.nonce);
        if (c.error) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(failure(got), *c.error);
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, claim("AB-12", "nonce-x"));
        }
        // Looking a claim up never uses it up or changes the binding.
        EXPECT_EQ(pending(d), claim("AB-12", "nonce-x"));
        EXPECT_EQ(account(d), before);
    }
}

// The different-account test needs a user id on both sides. If either is absent the completion
// goes through, and ids are compared with their case, so "usr_1" and "USR_1" are two accounts.
TEST_F(DaemonAuth, CompletionBindsTheAccountUnlessItIsAnotherOne) {
    struct Case {
        const char* name;
        std::optional<std::string> stored_user;  // none: the state has no user
        std::optional<std::string> new_user;     // none: the completion brings no user
        bool reset_required;
    };
    const Case cases[] = {
        {"no user yet", std::nullopt, "usr_2", false},
        {"the same user", "usr_1", "usr_1", false},
        {"a completion without a user", "usr_1", std::nullopt, false},
        {"another user", "usr_1", "usr_2", true},
        {"user ids differing in case", "usr_1", "USR_1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalDaemon d = fresh();
        if (c.stored_user) d.with_account(connected(*c.stored_user));
        // A connection from an earlier run shows both outcomes: a refused completion must leave
        // "run_old" in place, and a successful one must replace it.
        const auto old_connection = connection("run_old", std::nullopt);
        d.with_connection(old_connection);
        ASSERT_TRUE(d.begin_auth_with_claim(claim("CODE", "n")));
        // Without a new user this binding has just a state and a connected_at. It still replaces
        // the stored one whole, so in that row "usr_1" is gone afterwards and is not merged in.
        p::LocalAccountBinding incoming;
        incoming.state = p::LocalAccountState::Connected;
        if (c.new_user) incoming = connected(*c.new_user);
        // Differs from the January value that connected() sets, so even for the same user the new
        // binding can be told from the stored one.
        incoming.connected_at = "2026-03-01T08:05:00Z";
        // Read after the sign-in began, so it has the ClaimPending state and the start time as
        // last_refreshed_at.
        const p::LocalAccountBinding before = account(d);

        auto done = d.complete_auth_with_account("CODE", "n", incoming, "run_1", "2026-03-02T00:00:00Z",
                                                 std::string("krm_x"));
        if (c.reset_required) {
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(failure(done), LocalApiErrorKind::AccountResetRequired);
            // This refusal does write to the state: it sets ResetRequired and a message. The
            // stored user stays "usr_1"; the refused account leaves no trace in the binding.
            p::LocalAccountBinding want = before;
            want.state = p::LocalAccountState::ResetRequired;
            want.message = p::StableMessage{"account_reset_required",
                                            "This Mac is connected to a different Krelo account."};
            EXPECT_EQ(account(d), want);
            EXPECT_EQ(d.status_for_authorized_client().value().account, want);
            // The claim and the old connection must outlive the refusal, otherwise the retry below
            // would fail with NoPendingAuthClaim.
            EXPECT_EQ(pending(d), claim("CODE", "n"));
            EXPECT_EQ(held_connection(d), old_connection);
            // The same claim completed with the first user's account goes through.
            incoming = connected(*c.stored_user);
            // ResetRequired does not block a retry, since the ids "usr_1" and "usr_1" match again.
            // The result goes into the same variable, so the retry is held to the success checks
            // that follow.
            done = d.complete_auth_with_account("CODE", "n", incoming, "run_1", "2026-03-02T00:00:00Z",
                                                std::string("krm_x"));
        }
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(done->account, incoming);
        EXPECT_EQ(done->setup_run_id, "run_1");
        EXPECT_EQ(done->setup_run_token_expires_at, "2026-03-02T00:00:00Z");
        EXPECT_EQ(done->machine_id, "krm_x");
        EXPECT_EQ(account(d), incoming);  // replaced whole, in the state the caller built
        // A success uses the claim up. Its code lives on in the connection, where
        // completed_auth_claim_for_resume looks for it.
        EXPECT_FALSE(pending(d).has_value());
        auto bound = held_connection(d);
        ASSERT_TRUE(bound.has_value());
        EXPECT_EQ(bound->setup_run_id, "run_1");
        EXPECT_EQ(bound->claim_code, "CODE");
        EXPECT_EQ(bound->machine_id, "krm_x");
        // The configured default, trimmed and without its "/", whatever the claim used.
        EXPECT_EQ(bound->api_base_url, "https://api.default.test");
        // Nothing is written here; the backend client stores the files.
        EXPECT_FALSE(fs::exists(support() / "connection.json"));
        EXPECT_FALSE(fs::exists(support() / "account.json"));
    }
}

// These are the refusals caused by the claim itself. Unlike a completion for another account, they
// leave the binding as it was, without a ResetRequired state.
TEST_F(DaemonAuth, FailedCompletionsChangeNothing) {
    LocalDaemon d = fresh();
    d.with_account(connected("usr_1"));
    // "usr_2" is not the stored user, yet the answer is about the absent claim and the binding
    // stays Connected. The claim is therefore checked before the account.
    EXPECT_EQ(failure(d.complete_auth_with_account("CODE", "n", connected("usr_2"), "r", "e", std::nullopt)),
              LocalApiErrorKind::NoPendingAuthClaim);
    EXPECT_EQ(account(d), connected("usr_1"));
    ASSERT_TRUE(d.begin_auth_with_claim(claim("CODE", "n")));
    const auto before = account(d);
    // A wrong nonce is refused before the different-account test.
    EXPECT_EQ(failure(d.complete_auth_with_account("CODE", "N", connected("usr_2"), "r", "e", std::nullopt)),
              LocalApiErrorKind::AuthClaimMismatch);
    EXPECT_EQ(account(d), before);
    EXPECT_EQ(pending(d), claim("CODE", "n"));
    EXPECT_FALSE(held_connection(d).has_value());
}

// A client that lost the answer to its completion can ask again by code. The answer is rebuilt
// from the account and the held connection, because the pending claim is gone by then.
TEST_F(DaemonAuth, ACompletedClaimIsAnsweredAgainOnlyWhenConnectedWithItsCode) {
    struct Case {
        const char* name;
        p::LocalAccountState state;
        // The connection handed to the daemon; without a value none is held. Its claim_code is
        // what the asked code is compared with, including case.
        std::optional<LocalConnectionBinding> held;
        const char* asked;
        bool answered;
    };
    const Case cases[] = {
        {"connected with that code", p::LocalAccountState::Connected, connection("run_1", "CODE"), "CODE", true},
        {"another code", p::LocalAccountState::Connected, connection("run_1", "CODE"), "code", false},
        {"still claim pending", p::LocalAccountState::ClaimPending, connection("run_1", "CODE"), "CODE", false},
        {"reset required", p::LocalAccountState::ResetRequired, connection("run_1", "CODE"), "CODE", false},
        {"connection without a claim code", p::LocalAccountState::Connected, connection("run_1", std::nullopt),
         "CODE", false},
        {"no connection", p::LocalAccountState::Connected, std::nullopt, "CODE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalDaemon d = fresh();
        auto bound = connected("usr_1");
        bound.state = c.state;
        d.with_account(bound).with_connection(c.held);
        auto got = d.completed_auth_claim_for_resume(c.asked);
        // There are two layers here. The outer result says the call worked, and the inner optional
        // says whether there was something to answer, so a code that does not match is an empty
        // success and not an error.
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->has_value(), c.answered);
        if (c.answered) {
            EXPECT_EQ((*got)->account, bound);
            EXPECT_EQ((*got)->setup_run_id, "run_1");
            EXPECT_EQ((*got)->setup_run_token_expires_at, c.held->setup_run_token_expires_at);
            EXPECT_EQ((*got)->machine_id, c.held->machine_id);
        }
        // The lookup only reads: a row in ClaimPending or ResetRequired keeps that state.
        EXPECT_EQ(account(d), bound);
    }
}

// A sign-in can be complete in effect while the binding still says ClaimPending. Recovery needs
// both a known user and a connection; if one is absent, the claim is left to finish normally.
TEST_F(DaemonAuth, APendingClaimLeftByAStoredCompletionIsRecovered) {
    struct Case {
        const char* name;
        bool connected_before;  // the claim started from a connected binding (user known)
        bool with_connection;
        bool recovered;
    };
    const Case cases[] = {
        {"claim pending with a user and a connection", true, true, true},
        {"no connection", true, false, false},
        {"no user", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalDaemon d = fresh();
        // The account has to be set before the sign-in starts, because the user in the pending
        // binding is carried over from it. Without this step the pending binding has no user.
        if (c.connected_before) d.with_account(connected("usr_1"));
        if (c.with_connection) d.with_connection(connection("run_1", "CODE"));
        ASSERT_TRUE(d.begin_auth_with_claim(claim("CODE", "n")));
        const auto before = account(d);
        // The call succeeds whether or not it recovered anything, so the rows are told apart by
        // the binding and the claim.
        ASSERT_TRUE(d.clear_recoverable_pending_auth_for_authorized_client());
        if (!c.recovered) {
            EXPECT_EQ(account(d), before);
            EXPECT_TRUE(pending(d).has_value());
            continue;
        }
        auto want = connected("usr_1");
        // Recovery does not bring back the refresh time from before the sign-in. The value written
        // when the sign-in began stays.
        want.last_refreshed_at = kStartedAt;
        EXPECT_EQ(account(d), want);  // connected again, without a message
        EXPECT_FALSE(pending(d).has_value());
    }
    // A connected binding is left alone.
    LocalDaemon d = fresh();
    // Here a user and a connection are present but no sign-in is pending. last_refreshed_at keeps
    // its February value, which shows that the binding was not rewritten.
    d.with_account(connected("usr_1")).with_connection(connection("run_1", "CODE"));
    ASSERT_TRUE(d.clear_recoverable_pending_auth_for_authorized_client());
    EXPECT_EQ(account(d), connected("usr_1"));
}

// The reset is run on a state with something in each place it must empty: account, connection,
// pending claim, sources, first-seen times, reconciliation flags and two state files.
TEST_F(DaemonAuth, ResetEmptiesTheBindingAndThePerSourceFiles) {
    const fs::path sources = support() / "sources";
    p::SourceHealth codex;
    codex.source = p::SourceKind::Codex;
    codex.state = p::SourceState::Healthy;
    krelo::core::LocalSourceState stored;
    stored.first_seen_at = "2026-01-02T03:04:05Z";
    stored.last_health = codex;
    krelo::test::write_text(sources / "codex-state.json", p::to_pretty_json(stored));
    krelo::core::LocalSourceState pi_state;
    // This record has a first-seen time but no stored health. Its file has to go as well.
    pi_state.first_seen_at = "2026-01-05T00:00:00Z";
    krelo::test::write_text(sources / "pi-state.json", p::to_pretty_json(pi_state));
    // claude_code has no file: nothing to remove is not a failure.

    LocalDaemon d = fresh();
    d.with_account(connected("usr_1")).with_connection(connection("run_1", "CODE")).with_source_state_dir(sources, {});
    // Another account's completion leaves "reset_required" with the claim pending.
    ASSERT_TRUE(d.begin_auth_with_claim(claim("CODE", "n")));
    // The refusal matters for what follows: the account that the reset reports as removed must be
    // the one in ResetRequired, with its message, not the earlier Connected one.
    ASSERT_FALSE(d.complete_auth_with_account("CODE", "n", connected("usr_2"), "run_2", "e", std::nullopt));
    (*d.state().lock())->reconciliation_enabled["codex"] = true;
    // Proves that the sources were listed beforehand, so the empty lists after the reset are its
    // own work.
    ASSERT_FALSE(d.status_for_authorized_client().value().sources.empty());

    ::testing::internal::CaptureStderr();
    auto reset = d.reset_account_for_authorized_client();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reset.has_value());
    // Failures to clear a state file are printed to stderr. Nothing may appear here, even though
    // one source has no file.
    EXPECT_EQ(printed, "");
    EXPECT_EQ(reset->message, (p::StableMessage{"disconnected", "This Mac is disconnected from Krelo."}));
    EXPECT_EQ(reset->account, p::LocalAccountBinding{});
    // The removed account is the binding exactly as it stood just before the reset, so it is
    // rebuilt with the start time and the message it had picked up.
    auto removed = connected("usr_1");
    removed.state = p::LocalAccountState::ResetRequired;
    removed.last_refreshed_at = kStartedAt;
    removed.message = p::StableMessage{"account_reset_required", "This Mac is connected to a different Krelo account."};
    EXPECT_EQ(reset->removed_account, removed);
    // The result describes a local disconnect. No setup run is named, although "run_1" was held a
    // moment ago.
    EXPECT_TRUE(reset->local_only);
    EXPECT_FALSE(reset->cloud_disconnected);
    EXPECT_FALSE(reset->setup_run_id.has_value());
    EXPECT_FALSE(reset->disconnected_at.has_value());

    EXPECT_FALSE(fs::exists(sources / "codex-state.json"));
    EXPECT_FALSE(fs::exists(sources / "pi-state.json"));
    {
        // The block ends the guard's life before the daemon is asked for its status, which reads
        // the same state.
        auto guard = d.state().lock();
        const auto& s = **guard;
        EXPECT_EQ(s.account, p::LocalAccountBinding{});
        EXPECT_FALSE(s.connection.has_value());
        EXPECT_FALSE(s.pending_auth_claim.has_value());
        EXPECT_TRUE(s.sources.empty());
        EXPECT_TRUE(s.source_first_seen.empty());
        EXPECT_TRUE(s.reconciliation_enabled.empty());
    }
    EXPECT_TRUE(d.status_for_authorized_client().value().sources.empty());

    // A second reset has nothing to remove and no removed account.
    auto again = d.reset_account_for_authorized_client();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->removed_account.has_value());
}

// The file lies where the daemon would look if it had been given the directory. Since it was not,
// the reset must neither guess the path nor print a complaint.
TEST_F(DaemonAuth, ResetWithoutASourcesDirectoryTouchesNoFile) {
    const fs::path sources = support() / "sources";
    krelo::test::write_text(sources / "codex-state.json", "{\"first_seen_at\":\"2026-01-02T03:04:05Z\"}");
    LocalDaemon d = fresh();  // start-up never set the directory
    ::testing::internal::CaptureStderr();
    auto reset = d.reset_account_for_authorized_client();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(reset.has_value());
    EXPECT_FALSE(reset->removed_account.has_value());  // it was not connected
    EXPECT_TRUE(fs::exists(sources / "codex-state.json"));
    EXPECT_TRUE(d.status_for_authorized_client().value().sources.empty());
}

// Clearing parses a state file before removing it, so text that is not JSON makes that source fail
// and its file stays. The sources after it are still handled.
TEST_F(DaemonAuth, AStateFileThatCannotBeClearedIsReportedAndTheResetGoesOn) {
    const fs::path sources = support() / "sources";
    krelo::test::write_text(sources / "codex-state.json", "{ not json");
    // Both fields are null, but the file can be parsed, and that is enough for it to be removed.
    krelo::test::write_text(sources / "pi-state.json", "{\"first_seen_at\":null,\"last_health\":null}");
    LocalDaemon d = fresh();
    d.with_account(connected("usr_1")).with_source_state_dir(sources, {});
    ::testing::internal::CaptureStderr();
    auto reset = d.reset_account_for_authorized_client();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reset.has_value());
    // rfind with position 0 tests for a prefix, which leaves the rest of the message open. The
    // single line break below shows that no other source was reported.
    EXPECT_EQ(printed.rfind("failed to clear first-seen for codex: parse source state ", 0), 0u) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    EXPECT_EQ(printed.back(), '\n');
    EXPECT_TRUE(fs::exists(sources / "codex-state.json"));
    EXPECT_FALSE(fs::exists(sources / "pi-state.json"));
    EXPECT_EQ(account(d), p::LocalAccountBinding{});
}

// The steps build on each other with one daemon: no file, a broken file, a good file, and then a
// bound connection that takes the place of the one read.
TEST_F(DaemonAuth, TheConnectionComesFromMemoryElseFromItsFile) {
    const fs::path file = support() / "connection.json";
    LocalDaemon d = fresh();
    // With nothing in memory and no file the call succeeds with an empty value.
    EXPECT_EQ(d.connection_for_authorized_client().value(), std::nullopt);

    krelo::test::write_text(file, "{\"setup_run_id\": ");
    // An unreadable file is answered with the StatePoisoned kind, but the state itself is still
    // usable: the same daemon reads the corrected file below. Nothing is kept from the failed
    // read, so the next call goes to the file again.
    EXPECT_EQ(failure(d.connection_for_authorized_client()), LocalApiErrorKind::StatePoisoned);
    EXPECT_FALSE(held_connection(d).has_value());

    const auto stored = connection("run_file", "CODE");
    krelo::test::write_text(file, p::to_pretty_json(stored));
    EXPECT_EQ(d.connection_for_authorized_client().value(), stored);
    // Kept in memory from then on: the file no longer matters.
    fs::remove(file);
    EXPECT_EQ(d.connection_for_authorized_client().value(), stored);

    const auto bound = connection("run_bound", std::nullopt);
    ASSERT_TRUE(d.bind_setup_run_for_authorized_client(bound));
    EXPECT_EQ(d.connection_for_authorized_client().value(), bound);
}

// The caller names the run it means to clear, so a run bound in the meantime is not lost. The base
// URL is compared as plain text: a final "/" or another case makes it a different one.
TEST_F(DaemonAuth, TheSetupRunIsClearedOnlyWhenBothTextsMatch) {
    struct Case {
        const char* name;
        const char* run;
        const char* base;
        bool cleared;
    };
    const Case cases[] = {
        {"both equal", "run_1", "https://api.example.test", true},
        {"base URL with a trailing slash", "run_1", "https://api.example.test/", false},
        {"base URL in another case", "run_1", "https://API.example.test", false},
        {"another setup run", "run_2", "https://api.example.test", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalDaemon d = fresh();
        ASSERT_TRUE(d.bind_setup_run_for_authorized_client(connection("run_1", "CODE")));
        // A mismatch is a successful call that returns false, and the connection stays. The daemon
        // without any connection further down gives the same answer.
        EXPECT_EQ(d.clear_setup_run_for_authorized_client_if_matches(c.run, c.base).value(), c.cleared);
        EXPECT_EQ(held_connection(d).has_value(), !c.cleared);
    }
    EXPECT_FALSE(fresh().clear_setup_run_for_authorized_client_if_matches("run_1", "https://api.example.test").value());
}

TEST_F(DaemonAuth, APoisonedStateRefusesEverySignInOperation) {
    LocalDaemon d = fresh();
    d.with_account(connected("usr_1")).with_connection(connection("run_1", "CODE"));
    // Account, connection and claim are filled in first, so that calls such as the completion or
    // the clearing would find matching data. What stops them is then the poisoned state.
    ASSERT_TRUE(d.begin_auth_with_claim(claim("CODE", "n")));
    try {
        // The exception destroys the guard while the stack unwinds, and that marks the state as
        // poisoned. A guard released normally would not do so.
        auto guard = d.state().lock();
        throw std::runtime_error("a holder unwinds part-way");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(d.state().is_poisoned());
    // The lambdas keep a reference to the daemon and run later in the loop, each reducing its
    // result to the error kind so that calls with different result types fit one table.
    const std::vector<std::pair<const char*, std::function<std::optional<LocalApiErrorKind>()>>> operations = {
        {"begin", [&] { return failure(d.begin_auth_with_claim(claim("C2", "n2"))); }},
        {"pending", [&] { return failure(d.pending_auth_claim("CODE", "n")); }},
        {"complete",
         [&] { return failure(d.complete_auth_with_account("CODE", "n", connected("usr_1"), "r", "e", std::nullopt)); }},
        {"resume", [&] { return failure(d.pending_auth_claim_for_resume("CODE")); }},
        {"completed resume", [&] { return failure(d.completed_auth_claim_for_resume("CODE")); }},
        {"recover", [&] { return failure(d.clear_recoverable_pending_auth_for_authorized_client()); }},
        {"reset", [&] { return failure(d.reset_account_for_authorized_client()); }},
        {"connection", [&] { return failure(d.connection_for_authorized_client()); }},
        {"bind", [&] { return failure(d.bind_setup_run_for_authorized_client(connection("r", "c"))); }},
        {"clear",
         [&] { return failure(d.clear_setup_run_for_authorized_client_if_matches("run_1", "https://api.example.test")); }},
    };
    for (const auto& [name, run] : operations) EXPECT_EQ(run(), LocalApiErrorKind::StatePoisoned) << name;
}

}  // namespace
