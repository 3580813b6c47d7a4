/*
 * Loads, renews and forgets the setup-run token together with the connection binding it belongs
 * to. A call starts from the stored token or, failing that, from a refresh that trades the relay
 * device's id and secret for a new one; the retry wrappers in the header use the same refresh when
 * the backend rejects a token. Refreshing and clearing both change the token store and the
 * connection store, so each takes the binding lock to keep the pair consistent.
 */
#include "krelo-service/backend/setup_run_credentials.h"

#include "krelo-core/http_client.h"
#include "krelo-core/token_store.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/health/relay_device_credentials.h"
#include "krelo-service/state/setup_run_lock.h"
#include "protocol/json/value.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

namespace text = protocol::text;
using protocol::json::Value;

std::unexpected<LocalApiError> fail(LocalApiErrorKind kind) { return std::unexpected(LocalApiError(kind)); }

core::KeychainSecretStore setup_run_token_store() { return core::KeychainSecretStore(core::kSetupRunTokenAccount); }

}  // namespace

std::string setup_run_url(std::string_view base_url, std::string_view setup_run_id, std::string_view tail) {
    return backend_url(base_url, "/api/v1/setup-runs/" + core::encode_path_segment(setup_run_id) + std::string(tail));
}

// A 403 whose excerpt reads "Setup Run Companion Token Expired" counts, since the text is
// lower-cased first; a 403 without an excerpt does not, and neither does an error without backend
// details.
bool is_setup_run_token_auth_error(const LocalApiError& error) {
    if (error.kind() != LocalApiErrorKind::Backend || !error.backend_details()) return false;
    const BackendErrorDetails& d = *error.backend_details();
    if (d.status == 401) return true;
    if (!d.body_excerpt) return false;
    std::string excerpt = text::ascii_lower(*d.body_excerpt);
    return excerpt.find("setup run companion token expired") != std::string::npos ||
           excerpt.find("setup run companion token is invalid") != std::string::npos;
}

std::expected<SetupRunCredentials, LocalApiError> setup_run_token_for_connection(
    const std::optional<std::string>& base_url, const core::LocalConnectionBinding& connection) {
    auto token = setup_run_token_store().load();
    // Any load failure leads here, so this function may make a network call and replace the stored
    // binding. A token that does load is returned without a look at its expiry; a stale one shows
    // up when the backend rejects it.
    if (!token) return refresh_setup_run_token_via_device_secret(base_url, connection);
    return SetupRunCredentials{std::move(*token), connection};
}

std::expected<SetupRunCredentials, LocalApiError> refresh_setup_run_token_via_device_secret(
    const std::optional<std::string>& base_url, const core::LocalConnectionBinding& connection) {
    auto base = validated_api_base_url(base_url);
    if (!base) return std::unexpected(std::move(base).error());
    auto device = load_snapshot_device_credentials();
    if (!device) {
        // The two kinds must stay distinct: call_setup_run_with_refresh falls back to the call's
        // own first error on SetupRunConnectionMissing, but returns StatePoisoned as the result.
        bool unreadable = device.error().is(RelayDeviceCredentialsError::BindingUnreadable);
        return fail(unreadable ? LocalApiErrorKind::StatePoisoned : LocalApiErrorKind::SetupRunConnectionMissing);
    }

    const std::string url = setup_run_url(*base, connection.setup_run_id, "/local-client/refresh");
    Value body = Value::object();  // keys in sorted order
    body.push("device_id", device->binding.device_id);
    body.push("device_secret", device->device_secret);
    // No setup-run token header is passed: the device secret in the body is the credential, so a
    // refresh does not depend on the token being replaced.
    auto refreshed = backend_request_for<SetupRunRefreshResponse>(url, protocol::json::to_compact(body), {});
    if (!refreshed) return std::unexpected(std::move(refreshed).error());

    // The answer may move the binding to another run: " r2 " is stored as "r2", while an absent or
    // blank id keeps the current one. The expiry is taken from the answer in both cases.
    core::LocalConnectionBinding updated = connection;
    if (refreshed->setup_run_id && !text::is_blank(*refreshed->setup_run_id))
        updated.setup_run_id = std::string(text::trim(*refreshed->setup_run_id));
    updated.setup_run_token_expires_at = refreshed->expires_at;
    {
        std::lock_guard lock(setup_run_binding_lock());
        // The token goes first, so when this save fails the function returns before
        // connection.json is touched.
        if (!setup_run_token_store().save(refreshed->setup_run_token)) return fail(LocalApiErrorKind::StatePoisoned);
        // The new token stays stored even when the binding cannot be saved.
        if (!core::FileConnectionStore().save(updated)) return fail(LocalApiErrorKind::StatePoisoned);
    }
    return SetupRunCredentials{std::move(refreshed->setup_run_token), std::move(updated)};
}

std::expected<void, LocalApiError> refresh_setup_run_token_for_persisted_connection() {
    auto stored = core::FileConnectionStore().load();
    // The outer result says whether the file could be read, the inner optional whether it holds a
    // binding; each case has its own error.
    if (!stored) return fail(LocalApiErrorKind::StatePoisoned);
    if (!*stored) return fail(LocalApiErrorKind::SetupRunConnectionMissing);
    auto refreshed = refresh_setup_run_token_via_device_secret((*stored)->api_base_url, **stored);
    if (!refreshed) return std::unexpected(std::move(refreshed).error());
    return {};
}

std::expected<void, LocalApiError> clear_setup_run_connection_if_current(const LocalDaemon& daemon,
                                                                         const core::LocalConnectionBinding& connection,
                                                                         std::string_view token) {
    // Taken before the load so that a refresh cannot store a new binding between the comparison
    // and the reset.
    std::lock_guard lock(setup_run_binding_lock());
    core::FileConnectionStore store;
    auto stored = store.load();
    if (!stored) return fail(LocalApiErrorKind::StatePoisoned);
    // When run "r1" is being cleared but the file already names "r2", both the file and the token
    // are left alone. The same run id under another base URL does not match either.
    if (*stored && (*stored)->setup_run_id == connection.setup_run_id &&
        (*stored)->api_base_url == connection.api_base_url) {
        if (!store.reset()) return fail(LocalApiErrorKind::StatePoisoned);
        // A token a refresh has replaced meanwhile belongs to the new binding.
        auto held = setup_run_token_store().load();
        if (held && *held == token) (void)setup_run_token_store().delete_secret();
    }
    // Reached even when the file held another binding or none, because the daemon state keeps its
    // own and does its own matching. The binding lock is still held here, so the state's mutex
    // comes second.
    auto cleared = daemon.clear_setup_run_for_authorized_client_if_matches(connection.setup_run_id,
                                                                           connection.api_base_url);
    if (!cleared) return std::unexpected(std::move(cleared).error());
    return {};
}

std::expected<SetupRunDisconnectResponse, LocalApiError> disconnect_setup_run_local_client(
    std::string_view base_url, const core::LocalConnectionBinding& connection, std::string_view token) {
    const std::string url = setup_run_url(base_url, connection.setup_run_id, "/local-client/disconnect");
    Value body = Value::object();
    body.push("reason", "logout");
    return backend_request_for<SetupRunDisconnectResponse>(url, protocol::json::to_compact(body),
                                                           {{kSetupRunTokenHeader, std::string(token)}});
}

std::expected<SetupRunDisconnectResponse, LocalApiError> disconnect_setup_run_with_refresh(
    std::string_view base_url, const core::LocalConnectionBinding& connection, std::string_view token) {
    // A local copy that the wrapper takes as const: renewed credentials are stored by the refresh
    // but not handed back to this caller.
    SetupRunCredentials given{std::string(token), connection};
    // The lambda reads the run id and token from c, not from the outer parameters, or the retry
    // would repeat the rejected token.
    return call_setup_run_with_refresh_on_401(std::string(base_url), given, [&](const SetupRunCredentials& c) {
        return disconnect_setup_run_local_client(base_url, c.connection, c.token);
    });
}

}  // namespace krelo::service
