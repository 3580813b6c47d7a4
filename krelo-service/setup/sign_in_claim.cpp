/*
 * Opens a browser sign-in claim at the backend and later turns the approved claim into stored
 * credentials. Starting leaves a pending claim with its nonce in the daemon state; completing
 * sends that nonce and the claim token back, checks the answer, and then writes the keychain, the
 * files and the daemon state. Resuming looks the claim up by its code and falls back to an already
 * completed one. Backend calls run outside the binding lock, while the changes to pending or
 * stored state run under it.
 */
#include "krelo-service/setup/sign_in_claim.h"

#include <mutex>
#include <optional>

#include "krelo-core/account_store.h"
#include "krelo-core/http_client.h"
#include "krelo-core/token_store.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/setup/setup_bodies.h"
#include "krelo-service/setup/setup_claim_records.h"
#include "krelo-service/state/setup_run_lock.h"
#include "protocol/json/writer.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

using protocol::json::Value;

inline constexpr const char* kSetupClaimTokenHeader = "X-Krelo-Setup-Claim-Token";
// What a refused relay device names as its endpoint: never the claim code.
inline constexpr const char* kCompletionEndpointLabel = "/api/v1/setup-claims/[claim]/local-client/complete";

std::unexpected<LocalApiError> fail(LocalApiErrorKind kind) { return std::unexpected(LocalApiError(kind)); }

// Keeps an existing query intact: "/claim?c=1" with nonce "n" becomes "/claim?c=1&nonce=n", and
// "/claim" becomes "/claim?nonce=n". The nonce is appended unencoded, so it must hold only
// characters valid in a query.
std::string claim_url_with_nonce(const std::string& claim_url, const std::string& nonce) {
    return claim_url + (claim_url.find('?') != std::string::npos ? "&" : "?") + "nonce=" + nonce;
}

// Clients hand the claim URL to the desktop's opener, so only a web address
// is accepted from the backend.
bool is_web_url(std::string_view url) {
    std::string lower = protocol::text::ascii_lower(url.substr(0, 8));
    return lower.starts_with("https://") || lower.starts_with("http://");
}

// Shapes a local refusal like an unexpected backend response. The excerpt is a fixed text from the
// caller, not the real body, which would carry tokens.
LocalApiError relay_device_refused(std::string excerpt) {
    BackendErrorDetails d;
    d.kind = BackendErrorKind::ResponseUnexpected;
    d.body_excerpt = std::move(excerpt);
    d.endpoint = kCompletionEndpointLabel;
    return LocalApiError::backend(std::move(d));
}

// The device binding to store, none when the answer carries no relay device,
// or the refusal of partial or incomplete credentials.
std::expected<std::optional<core::LocalDeviceBinding>, LocalApiError> relay_device_binding(
    const SetupClaimCompleteResponse& answer) {
    const bool device = answer.relay_device.has_value();
    const bool secret = answer.relay_device_secret.has_value();
    if (!device && !secret) return std::nullopt;
    // Past the previous test at least one is present, so unequal flags mean exactly one is. Below
    // this line both optionals hold a value and may be dereferenced.
    if (device != secret)
        return std::unexpected(relay_device_refused("claim completion returned partial relay-device credentials"));
    // A device without sources or with a blank secret is refused, although the record reader
    // accepts both.
    if (answer.relay_device->sources.empty() || protocol::text::is_blank(*answer.relay_device_secret))
        return std::unexpected(relay_device_refused("claim completion returned incomplete relay-device credentials"));
    core::LocalDeviceBinding binding;
    binding.device_id = answer.relay_device->id;
    // The device's own machine id wins: "m1" on the device and "m2" on the answer stores "m1".
    // Without the first, "m2" is stored; without either, the field stays empty.
    binding.machine_id = answer.relay_device->machine_id ? answer.relay_device->machine_id : answer.machine_id;
    binding.sources = answer.relay_device->sources;
    return binding;
}

protocol::LocalAccountBinding connected_account(const SetupClaimCompleteResponse& answer) {
    protocol::LocalAccountBinding account;
    account.state = protocol::LocalAccountState::Connected;
    account.user = protocol::LocalAccountUser{answer.user.id, answer.user.email, answer.user.display_name};
    account.organization = protocol::LocalAccountOrganization{answer.organization.id, answer.organization.name};
    account.connected_at = answer.connected_at;
    // A new binding counts as refreshed at the moment it was connected.
    account.last_refreshed_at = answer.connected_at;
    account.message = protocol::stable_message("connected", "This Mac is connected to Krelo.");
    return account;
}

}  // namespace

std::expected<protocol::AuthStartResponse, LocalApiError> start_sign_in_claim(const LocalDaemon& daemon,
                                                                             const protocol::MachineIdentity& machine) {
    // Created before the request, so a failure here leaves no claim open at the backend.
    auto nonce = core::generate_control_token();
    if (!nonce) return fail(LocalApiErrorKind::StatePoisoned);

    const std::string url = api_url("/api/v1/setup-claims");
    Value body = machine_body(machine, "macos");
    body.push("client_nonce", Value(*nonce));
    body.push("metadata", setup_client_metadata(machine));
    auto created = backend_request_for<SetupClaimCreateResponse>(url, protocol::json::to_sorted(body), {});
    if (!created) return std::unexpected(std::move(created).error());
    // Checked before the claim reaches the daemon state, so a refused URL never becomes pending.
    if (!is_web_url(created->claim_url))
        return std::unexpected(backend_response_unexpected(url, "claim_url is not an http(s) URL"));

    PendingAuthClaim claim;
    claim.claim_code = std::move(created->claim_code);
    claim.claim_token = std::move(created->claim_token);
    // Must come before the next line, which moves the nonce away. The browser URL and the pending
    // claim have to carry the same nonce, because the completion sends the stored one.
    claim.claim_url = claim_url_with_nonce(created->claim_url, *nonce);
    claim.nonce = std::move(*nonce);
    claim.expires_at = std::move(created->expires_at);
    // A completion checks the pending claim, writes the credentials and then
    // commits the state under this lock: a new claim must not come between.
    std::lock_guard lock(setup_run_binding_lock());
    return daemon.begin_auth_with_claim(std::move(claim));
}

// Works from a copy or snapshot of the pending claim held by the caller, so that claim may have
// been replaced by the time the backend answers. That is why check_auth_completion tests code and
// nonce again under the lock.
std::expected<protocol::AuthCompleteResponse, LocalApiError> complete_pending_auth_claim(
    const LocalDaemon& daemon, const protocol::MachineIdentity& machine, const PendingAuthClaim& claim) {
    const std::string url =
        api_url("/api/v1/setup-claims/" + core::encode_path_segment(claim.claim_code) + "/local-client/complete");
    core::FileDeviceStore device_store;
    auto device = device_store.load();
    // A failed load stops here, while a successful load without a device goes on and leaves the
    // relay-device members out of the body.
    if (!device) return fail(LocalApiErrorKind::StatePoisoned);

    Value body = machine_body(machine, "macos");
    body.push("nonce", Value(claim.nonce));
    // Tells the backend which relay device and sources this machine already has.
    if (*device) {
        Value sources = Value::array();
        for (const auto& s : (*device)->sources) sources.as_array().emplace_back(s);
        body.push("relay_device_id", Value((*device)->device_id));
        body.push("relay_device_sources", std::move(sources));
    }
    auto answer = backend_request_for<SetupClaimCompleteResponse>(url, protocol::json::to_sorted(body),
                                                                  {{kSetupClaimTokenHeader, claim.claim_token}});
    if (!answer) return std::unexpected(std::move(answer).error());

    std::lock_guard lock(setup_run_binding_lock());
    // Every check before the first write, so that a refused completion (a
    // second completion, another account, partial credentials, an untrusted
    // base) leaves the credentials of the bound account as they were.
    auto relay_device = relay_device_binding(*answer);
    if (!relay_device) return std::unexpected(std::move(relay_device).error());
    protocol::LocalAccountBinding account = connected_account(*answer);
    // Resolved here although it is needed only for the connection at the end, so that a rejected
    // base stops the completion before anything is written.
    auto base = validated_api_base_url(std::nullopt);
    if (!base) return std::unexpected(std::move(base).error());
    if (auto allowed = daemon.check_auth_completion(claim.claim_code, claim.nonce, account); !allowed)
        return std::unexpected(std::move(allowed).error());

    // From here on the steps write, in this order: run token, device and secret, daemon state,
    // account file, connection file. The first failure returns at once, so the state is not
    // committed unless the credentials before it were saved.
    if (!core::KeychainSecretStore(core::kSetupRunTokenAccount).save(answer->setup_run_token))
        return fail(LocalApiErrorKind::StatePoisoned);
    // Without a new device in the answer, the stored device and its secret are left untouched.
    // With one, relay_device_binding has made sure that the secret is present.
    if (*relay_device) {
        if (!device_store.save(**relay_device)) return fail(LocalApiErrorKind::StatePoisoned);
        if (!core::KeychainSecretStore(core::kRelayDeviceSecretAccount).save(*answer->relay_device_secret))
            return fail(LocalApiErrorKind::StatePoisoned);
    }
    // Takes the same account value that was checked above and is saved to the account file next,
    // so all three agree.
    auto completed = daemon.complete_auth_with_account(claim.claim_code, claim.nonce, account, answer->setup_run_id,
                                                       answer->setup_run_token_expires_at, answer->machine_id);
    if (!completed) return std::unexpected(std::move(completed).error());
    if (!core::FileAccountStore().save(account)) return fail(LocalApiErrorKind::StatePoisoned);

    core::LocalConnectionBinding connection;
    connection.setup_run_id = answer->setup_run_id;
    connection.setup_run_token_expires_at = answer->setup_run_token_expires_at;
    connection.machine_id = answer->machine_id;
    connection.claim_code = claim.claim_code;
    connection.api_base_url = std::move(*base);
    if (!core::FileConnectionStore().save(connection)) return fail(LocalApiErrorKind::StatePoisoned);
    return completed;
}

// Tries the pending claim first and the completed one second. The second lookup makes a repeated
// request get its answer again after the claim has already been finished.
std::expected<protocol::AuthCompleteResponse, LocalApiError> resume_auth_claim(
    const LocalDaemon& daemon, const protocol::MachineIdentity& machine, std::string_view claim_code) {
    auto pending = daemon.pending_auth_claim_for_resume(claim_code);
    // A completion that another request finished meanwhile finds no pending
    // claim either and is answered like any completed claim.
    auto outcome = pending ? complete_pending_auth_claim(daemon, machine, *pending)
                           : std::expected<protocol::AuthCompleteResponse, LocalApiError>(
                                 std::unexpected(std::move(pending).error()));
    // Only a missing pending claim leads on to the completed one. A backend refusal or a storage
    // failure is returned unchanged, so it is not hidden behind an older success.
    if (outcome || outcome.error().kind() != LocalApiErrorKind::NoPendingAuthClaim) return outcome;
    auto completed = daemon.completed_auth_claim_for_resume(claim_code);
    if (!completed) return std::unexpected(std::move(completed).error());
    // The lookup worked but knows no completed claim with this code, so the client gets the same
    // error as for a claim that is not pending.
    if (!*completed) return fail(LocalApiErrorKind::NoPendingAuthClaim);
    return std::move(**completed);
}

}  // namespace krelo::service
