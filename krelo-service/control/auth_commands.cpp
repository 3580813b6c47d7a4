// The sign-out command: disconnect at the backend unless asked for a local
// reset only, then remove every local binding and secret and reset the state.
#include <mutex>
#include <optional>
#include <variant>

#include "krelo-core/account_store.h"
#include "krelo-core/token_store.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/backend/setup_run_credentials.h"
#include "krelo-service/control/state_commands.h"
#include "krelo-service/state/setup_run_lock.h"

namespace krelo::service {
namespace {

using core::kRelayDeviceSecretAccount;
using core::kSetupRunTokenAccount;

LocalApiError logout_needs_connection() {
    return LocalApiError::invalid_request(
        "logout requires an active Krelo cloud connection; use --local-only only to clear local state without "
        "updating Krelo");
}

// Removes the binding files and the secrets; what was removed before a
// failure stays removed. The caller holds the setup-run binding lock.
std::expected<void, LocalApiError> reset_local_bindings() {
    auto poisoned = [] { return std::unexpected(LocalApiError::state_poisoned()); };
    if (!core::FileAccountStore().reset()) return poisoned();
    if (!core::FileConnectionStore().reset()) return poisoned();
    if (!core::FileDeviceStore().reset()) return poisoned();
    // An absent or undeletable secret must not stop the sign-out.
    (void)core::KeychainSecretStore(kSetupRunTokenAccount).delete_secret();
    (void)core::KeychainSecretStore(kRelayDeviceSecretAccount).delete_secret();
    return {};
}

// The local half of the sign-out: files, secrets, then the state, as one
// step under the setup-run binding lock, so that a completion's writes and
// its commit of the state land wholly before or wholly after it.
std::expected<protocol::AuthResetResponse, LocalApiError> reset_locally(const LocalDaemon& daemon) {
    std::lock_guard lock(setup_run_binding_lock());
    if (auto reset = reset_local_bindings(); !reset) return std::unexpected(std::move(reset).error());
    return daemon.reset_account_for_authorized_client();
}

// Leaves the backend's setup run first; any failure there leaves every local
// binding and secret in place.
std::expected<SetupRunDisconnectResponse, LocalApiError> disconnect_in_the_cloud(const LocalDaemon& daemon) {
    auto connection = daemon.connection_for_authorized_client();
    if (!connection) return std::unexpected(std::move(connection).error());
    if (!*connection) return std::unexpected(logout_needs_connection());
    auto token = core::KeychainSecretStore(kSetupRunTokenAccount).load();
    if (!token) return std::unexpected(logout_needs_connection());
    auto base = validated_api_base_url((*connection)->api_base_url);
    if (!base) return std::unexpected(std::move(base).error());
    return disconnect_setup_run_with_refresh(*base, **connection, *token);
}

}  // namespace

CommandResult auth_reset_command(const CommandContext& context) {
    const auto* command = std::get_if<protocol::command::AuthReset>(&context.request.command);
    const bool local_only = command != nullptr && command->local_only;
    std::optional<SetupRunDisconnectResponse> disconnected;
    if (!local_only) {
        auto answer = disconnect_in_the_cloud(context.daemon);
        if (!answer) return std::unexpected(std::move(answer).error());
        disconnected = std::move(*answer);
    }
    auto answer = reset_locally(context.daemon);
    if (!answer) return std::unexpected(std::move(answer).error());
    answer->local_only = local_only;
    answer->cloud_disconnected = disconnected.has_value();
    answer->setup_run_id = disconnected ? std::optional(disconnected->setup_run_id) : std::nullopt;
    answer->disconnected_at = disconnected ? std::optional(disconnected->disconnected_at) : std::nullopt;
    answer->message = local_only
                          ? protocol::stable_message("local_disconnect_complete",
                                                     "Local Krelo credentials were cleared without changing cloud state.")
                          : protocol::stable_message("cloud_disconnect_complete", "This Mac was disconnected from Krelo.");
    return protocol::to_value(*answer);
}

}  // namespace krelo::service
