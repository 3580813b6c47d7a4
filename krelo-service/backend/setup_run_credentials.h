// Setup-run credentials: the setup-run token with the connection binding it
// belongs to, its renewal with the relay device's own credentials when the
// backend rejects it, the forgetting of a finished run, and the disconnect of
// this machine from its run at sign-out.
//
// Writes of the token, connection.json and device.json happen under
// setup_run_binding_lock() (state/setup_run_lock.h), which is never held
// across a network call; its lock order is first, the DaemonState mutex second.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "krelo-core/account_store.h"
#include "krelo-service/backend/setup_run_records.h"
#include "krelo-service/state/daemon_state.h"
#include "krelo-service/state/local_api_error.h"

namespace krelo::service {

inline constexpr const char* kSetupRunTokenHeader = "X-Krelo-Setup-Run-Token";

// What every setup-run call is handed; it lives for one control request.
struct SetupRunCredentials {
    std::string token;  // sent in X-Krelo-Setup-Run-Token only; never logged
    core::LocalConnectionBinding connection;
};

// base (trailing "/" removed) + "/api/v1/setup-runs/" + the id as one path
// segment + `tail` (for example "/local-client/refresh").
std::string setup_run_url(std::string_view base_url, std::string_view setup_run_id, std::string_view tail);

// True when the backend rejected the setup-run token: a Backend error with
// status 401, or whose excerpt (ASCII lower-cased) says the companion token
// expired or is invalid.
bool is_setup_run_token_auth_error(const LocalApiError& error);

// The stored token with a copy of the binding; when the token cannot be
// loaded, what a refresh for the same base URL and binding gives.
std::expected<SetupRunCredentials, LocalApiError> setup_run_token_for_connection(
    const std::optional<std::string>& base_url, const core::LocalConnectionBinding& connection);

// A fresh token for the binding's run, obtained with the relay device's id
// and secret and stored with the updated binding. The base URL is checked as
// the override of validated_api_base_url. Errors: NetworkUnavailable, the
// mapped backend failure, StatePoisoned (device.json unreadable, a save
// failed), SetupRunConnectionMissing (no device binding or no device secret).
std::expected<SetupRunCredentials, LocalApiError> refresh_setup_run_token_via_device_secret(
    const std::optional<std::string>& base_url, const core::LocalConnectionBinding& connection);

// The refresh for connection.json's binding and its own base URL (the health
// upload's). SetupRunConnectionMissing without one, StatePoisoned when unreadable.
std::expected<void, LocalApiError> refresh_setup_run_token_for_persisted_connection();

// Forgets a finished setup run: connection.json and (when it is still the one
// used) the token, when the stored binding names the same run and base URL;
// then the daemon state's matching binding.
std::expected<void, LocalApiError> clear_setup_run_connection_if_current(const LocalDaemon& daemon,
                                                                         const core::LocalConnectionBinding& connection,
                                                                         std::string_view token);

// One disconnect request ({"reason":"logout"}); the base URL is not checked here.
std::expected<SetupRunDisconnectResponse, LocalApiError> disconnect_setup_run_local_client(
    std::string_view base_url, const core::LocalConnectionBinding& connection, std::string_view token);

// The disconnect with at most one refresh (on a 401 only) and one retry.
std::expected<SetupRunDisconnectResponse, LocalApiError> disconnect_setup_run_with_refresh(
    std::string_view base_url, const core::LocalConnectionBinding& connection, std::string_view token);

// The rule every setup-run call follows around its one request: on a token
// error, refresh once and call once more with the new credentials, which
// replace the caller's. When no relay device is registered the call's own
// first error stands; any other refresh failure is the result.
template <class Call>
auto call_setup_run_with_refresh(const std::optional<std::string>& base_url, SetupRunCredentials& credentials,
                                 Call&& call) -> std::invoke_result_t<Call&, const SetupRunCredentials&> {
    auto first = call(std::as_const(credentials));
    if (first || !is_setup_run_token_auth_error(first.error())) return first;
    auto refreshed = refresh_setup_run_token_via_device_secret(base_url, credentials.connection);
    if (!refreshed) {
        if (refreshed.error().kind() == LocalApiErrorKind::SetupRunConnectionMissing) return first;
        return std::unexpected(std::move(refreshed).error());
    }
    credentials = std::move(*refreshed);
    return call(std::as_const(credentials));
}

// The narrower form of the disconnect and the agent read queries: only a
// 401 leads to the refresh, every refresh failure is the result, and the new
// credentials serve the one retry only.
template <class Call>
auto call_setup_run_with_refresh_on_401(const std::optional<std::string>& base_url,
                                        const SetupRunCredentials& credentials, Call&& call)
    -> std::invoke_result_t<Call&, const SetupRunCredentials&> {
    auto first = call(credentials);
    if (first) return first;
    const auto& details = first.error().backend_details();
    if (first.error().kind() != LocalApiErrorKind::Backend || !details || details->status != 401) return first;
    auto refreshed = refresh_setup_run_token_via_device_secret(base_url, credentials.connection);
    if (!refreshed) return std::unexpected(std::move(refreshed).error());
    return call(std::as_const(*refreshed));
}

}  // namespace krelo::service
