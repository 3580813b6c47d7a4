// The sign-in claim and the account binding held in the daemon state. The
// backend side of a sign-in lives in the backend client; these operations only
// move the state in memory (and remove the per-source files on a reset).
#include <cstdio>

#include "krelo-core/account_store.h"
#include "krelo-service/state/caller_auth.h"
#include "krelo-service/state/daemon_state.h"

namespace krelo::service {
namespace {

LocalApiError error(LocalApiErrorKind kind) { return LocalApiError(kind); }

// Exact byte equality; the constant-time compare keeps the secret nonce and
// claim code from leaking through timing.
bool same_secret(std::string_view a, std::string_view b) { return control_tokens_match(a, b); }

// A null nonce skips the nonce comparison, for the resume path. A wrong code and a wrong nonce
// give the same error, so the caller cannot tell which one differed.
std::expected<void, LocalApiError> check_claim(const DaemonState& s, std::string_view claim_code,
                                               const std::string_view* nonce) {
    if (!s.pending_auth_claim) return std::unexpected(error(LocalApiErrorKind::NoPendingAuthClaim));
    const PendingAuthClaim& claim = *s.pending_auth_claim;
    if (!same_secret(claim.claim_code, claim_code) || (nonce != nullptr && !same_secret(claim.nonce, *nonce)))
        return std::unexpected(error(LocalApiErrorKind::AuthClaimMismatch));
    return {};
}

// A binding without a user on either side never counts as another account.
std::expected<void, LocalApiError> check_completion(DaemonState& s, std::string_view claim_code,
                                                    std::string_view nonce,
                                                    const protocol::LocalAccountBinding& account) {
    // The claim is checked first, so a caller with the wrong code or nonce cannot push the account
    // into ResetRequired below.
    if (auto ok = check_claim(s, claim_code, &nonce); !ok) return ok;
    // With user "a" bound, completing for "b" is refused, while completing for "a" again passes
    // and refreshes the binding.
    if (s.account.user && account.user && s.account.user->id != account.user->id) {
        // This write also happens when the call comes through check_auth_completion, so that check
        // is not read-only. The pending claim and the old user stay as they were.
        s.account.state = protocol::LocalAccountState::ResetRequired;
        s.account.message =
            protocol::stable_message("account_reset_required", "This Mac is connected to a different Krelo account.");
        return std::unexpected(error(LocalApiErrorKind::AccountResetRequired));
    }
    return {};
}

}  // namespace

// Starts a sign-in by storing the claim and marking the account ClaimPending. There is room for
// one claim, so a second start replaces the first, whose code then fails with AuthClaimMismatch.
std::expected<protocol::AuthStartResponse, LocalApiError> LocalDaemon::begin_auth_with_claim(
    PendingAuthClaim claim) const {
    auto guard = state_->lock();
    if (!guard) return std::unexpected(error(LocalApiErrorKind::StatePoisoned));
    DaemonState& s = **guard;
    protocol::AuthStartResponse answer;
    // The answer takes its copies here because the claim is moved into the state afterwards.
    answer.claim_code = claim.claim_code;
    answer.claim_url = claim.claim_url;
    answer.nonce = claim.nonce;
    answer.expires_at = claim.expires_at;
    s.pending_auth_claim = std::move(claim);
    // The user, organisation and first connection survive a new sign-in, so a
    // re-sign-in of the same account keeps what is known of it.
    s.account.last_refreshed_at = s.started_at;
    s.account.message = protocol::stable_message("claim_pending", "Waiting for browser sign-in to finish.");
    s.account.state = protocol::LocalAccountState::ClaimPending;
    // Copied after the state and message are set, so the client sees ClaimPending together with
    // any user kept from before.
    answer.account = s.account;
    return answer;
}

// Hands out a copy and leaves the claim pending. The lock ends with this call, so the claim may be
// replaced before the caller completes it; complete_auth_with_account therefore checks it again.
std::expected<PendingAuthClaim, LocalApiError> LocalDaemon::pending_auth_claim(std::string_view claim_code,
                                                                               std::string_view nonce) const {
    auto guard = state_->lock();
    if (!guard) return std::unexpected(error(LocalApiErrorKind::StatePoisoned));
    const DaemonState& s = **guard;
    if (auto ok = check_claim(s, claim_code, &nonce); !ok) return std::unexpected(std::move(ok).error());
    return *s.pending_auth_claim;
}

// Turns the pending claim into a connection and an account under one lock, so no other holder of
// the lock sees one without the other. On any error the claim stays pending.
std::expected<protocol::AuthCompleteResponse, LocalApiError> LocalDaemon::complete_auth_with_account(
    std::string_view claim_code, std::string_view nonce, protocol::LocalAccountBinding account,
    std::string setup_run_id, std::string setup_run_token_expires_at, std::optional<std::string> machine_id) const {
    auto guard = state_->lock();
    if (!guard) return std::unexpected(error(LocalApiErrorKind::StatePoisoned));
    DaemonState& s = **guard;
    if (auto ok = check_completion(s, claim_code, nonce, account); !ok) return std::unexpected(std::move(ok).error());
    // A claim completes once: repeating the call gives NoPendingAuthClaim, and the client has to
    // use completed_auth_claim_for_resume instead.
    s.pending_auth_claim.reset();
    core::LocalConnectionBinding connection;
    // The run id, expiry and machine id are copied here because the answer takes the originals by
    // move further down.
    connection.setup_run_id = setup_run_id;
    connection.setup_run_token_expires_at = setup_run_token_expires_at;
    connection.machine_id = machine_id;
    // Kept so that completed_auth_claim_for_resume can recognise the same sign-in after the
    // pending claim is gone.
    connection.claim_code = std::string(claim_code);
    // The base URL the daemon talks to from now on, not the one the claim used.
    connection.api_base_url = core::default_connection_api_base_url();
    s.connection = std::move(connection);
    // The account state comes from the caller as it is; a later resume finds this sign-in only if
    // that state is Connected.
    s.account = std::move(account);

    protocol::AuthCompleteResponse answer;
    answer.account = s.account;
    answer.setup_run_id = std::move(setup_run_id);
    answer.setup_run_token_expires_at = std::move(setup_run_token_expires_at);
    answer.machine_id = std::move(machine_id);
    return answer;
}

// Runs the test of complete_auth_with_account without consuming the claim. The result holds only
// while the lock does, so the completion repeats it.
std::expected<void, LocalApiError> LocalDaemon::check_auth_completion(
    std::string_view claim_code, std::string_view nonce, const protocol::LocalAccountBinding& account) const {
    auto guard = state_->lock();
    if (!guard) return std::unexpected(error(LocalApiErrorKind::StatePoisoned));
    return check_completion(**guard, claim_code, nonce, account);
}

// The returned claim includes the nonce, which lets the client go on to the calls that require
// both values.
std::expected<PendingAuthClaim, LocalApiError> LocalDaemon::pending_auth_claim_for_resume(
    std::string_view claim_code) const {
    auto guard = state_->lock();
    if (!guard) return std::unexpected(error(LocalApiErrorKind::StatePoisoned));
    const DaemonState& s = **guard;
    // A client that lost track of the claim no longer holds its nonce.
    if (auto ok = check_claim(s, claim_code, nullptr); !ok) return std::unexpected(std::move(ok).error());
    return *s.pending_auth_claim;
}

// An empty optional means that no finished sign-in matches this code, which is an ordinary answer;
// an error means the state could not be locked.
std::expected<std::optional<protocol::AuthCompleteResponse>, LocalApiError>
LocalDaemon::completed_auth_claim_for_resume(std::string_view claim_code) const {
    auto guard = state_->lock();
    if (!guard) return std::unexpected(error(LocalApiErrorKind::StatePoisoned));
    const DaemonState& s = **guard;
    // A connection set by bind_setup_run_for_authorized_client may carry no claim code, so its
    // presence is tested before the comparison.
    if (!s.connection || !s.connection->claim_code || !same_secret(*s.connection->claim_code, claim_code) ||
        s.account.state != protocol::LocalAccountState::Connected)
        return std::optional<protocol::AuthCompleteResponse>();
    protocol::AuthCompleteResponse answer;
    answer.account = s.account;
    answer.setup_run_id = s.connection->setup_run_id;
    answer.setup_run_token_expires_at = s.connection->setup_run_token_expires_at;
    answer.machine_id = s.connection->machine_id;
    return answer;
}

std::expected<void, LocalApiError> LocalDaemon::clear_recoverable_pending_auth_for_authorized_client() const {
    auto guard = state_->lock();
    if (!guard) return std::unexpected(error(LocalApiErrorKind::StatePoisoned));
    DaemonState& s = **guard;
    // A completion whose files were stored but whose claim stayed pending.
    if (s.account.state != protocol::LocalAccountState::ClaimPending || !s.connection || !s.account.user) return {};
    // Reached only with a connection and a user already present. begin_auth_with_claim keeps both,
    // so a re-sign-in that was started and not finished also ends here: its claim is dropped and
    // the account returns to Connected. A first sign-in has neither and is left pending.
    s.pending_auth_claim.reset();
    s.account.state = protocol::LocalAccountState::Connected;
    s.account.last_refreshed_at = s.started_at;
    s.account.message.reset();
    return {};
}

std::expected<protocol::AuthResetResponse, LocalApiError> LocalDaemon::reset_account_for_authorized_client() const {
    auto guard = state_->lock();
    if (!guard) return std::unexpected(error(LocalApiErrorKind::StatePoisoned));
    DaemonState& s = **guard;
    protocol::AuthResetResponse answer;
    // Taken before the account is overwritten, and left unset if nothing was connected.
    if (s.account.state != protocol::LocalAccountState::NotConnected) answer.removed_account = s.account;
    s.account = protocol::LocalAccountBinding{};
    s.connection.reset();
    s.pending_auth_claim.reset();
    s.sources.clear();
    // Without a state directory the reset touches memory alone.
    if (s.source_state_dir) {
        for (auto source : protocol::kAllSources) {
            std::string wire(protocol::wire_name(source));
            core::FileSourceStateStore store(*s.source_state_dir / core::source_state_file_name(wire));
            // A file that cannot be cleared is logged and the loop goes on, so one bad source does
            // not leave the account half reset.
            if (auto removed = store.reset(); !removed)
                std::fprintf(stderr, "failed to clear first-seen for %s: %s\n", wire.c_str(),
                             removed.error().message().c_str());
        }
    }
    // Both belong to the removed account's sources and are cleared along with the source list, so
    // new health records do not start from the old values.
    s.source_first_seen.clear();
    s.reconciliation_enabled.clear();
    answer.message = protocol::stable_message("disconnected", "This Mac is disconnected from Krelo.");
    answer.account = s.account;
    // Nothing here contacts the backend, and these two flags tell the client so.
    answer.local_only = true;
    answer.cloud_disconnected = false;
    return answer;
}

std::expected<std::optional<core::LocalConnectionBinding>, LocalApiError>
LocalDaemon::connection_for_authorized_client() const {
    auto guard = state_->lock();
    if (!guard) return std::unexpected(error(LocalApiErrorKind::StatePoisoned));
    DaemonState& s = **guard;
    // A connection in memory wins over the stored one. The store is read only while memory has
    // none, so after a reset or a matching clear the next call reads it again. The methods that
    // look at the connection directly do not trigger this load.
    if (s.connection) return s.connection;
    auto loaded = core::FileConnectionStore().load();
    // The store's message names the file only; callers see "internal".
    if (!loaded) return std::unexpected(error(LocalApiErrorKind::StatePoisoned));
    s.connection = std::move(*loaded);
    return s.connection;
}

// Replaces whatever connection is held, without comparing, and writes nothing to the store.
std::expected<void, LocalApiError> LocalDaemon::bind_setup_run_for_authorized_client(
    core::LocalConnectionBinding binding) const {
    auto guard = state_->lock();
    if (!guard) return std::unexpected(error(LocalApiErrorKind::StatePoisoned));
    (*guard)->connection = std::move(binding);
    return {};
}

// Clears the connection only if both the run and the base URL are the caller's. If the caller
// names run "r1" while "r2" is bound, the answer is false and "r2" stays. False is not an error,
// and it also covers having no connection.
std::expected<bool, LocalApiError> LocalDaemon::clear_setup_run_for_authorized_client_if_matches(
    std::string_view setup_run_id, std::string_view api_base_url) const {
    auto guard = state_->lock();
    if (!guard) return std::unexpected(error(LocalApiErrorKind::StatePoisoned));
    DaemonState& s = **guard;
    // Exact texts: a connection another client has since replaced stays.
    if (!s.connection || s.connection->setup_run_id != setup_run_id || s.connection->api_base_url != api_base_url)
        return false;
    s.connection.reset();
    return true;
}

}  // namespace krelo::service
