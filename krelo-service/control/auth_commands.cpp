// The sign-out command: disconnect at the backend unless asked for a local
// reset only, then remove every local binding and secret and reset the state.
#include <variant>

#include "krelo-core/account_store.h"
#include "krelo-core/token_store.h"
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

// Removes the binding files; what was removed before a failure stays removed.
std::expected<void, LocalApiError> reset_local_bindings() {
    auto poisoned = [] { return std::unexpected(LocalApiError(LocalApiErrorKind::StatePoisoned)); };
    if (!core::FileAccountStore().reset()) return poisoned();
    {
        std::lock_guard lock(setup_run_binding_lock());
        if (!core::FileConnectionStore().reset()) return poisoned();
        if (!core::FileDeviceStore().reset()) return poisoned();
    }
    // An absent or undeletable secret must not stop the sign-out.
    (void)core::KeychainSecretStore(kSetupRunTokenAccount).delete_secret();
    (void)core::KeychainSecretStore(kRelayDeviceSecretAccount).delete_secret();
    return {};
}

}  // namespace

CommandResult auth_reset_command(const CommandContext& context) {
    const auto* command = std::get_if<protocol::command::AuthReset>(&context.request.command);
    const bool local_only = command != nullptr && command->local_only;
    if (!local_only) {
        auto connection = context.daemon.connection_for_authorized_client();
        if (!connection) return std::unexpected(std::move(connection).error());
        if (!*connection) return std::unexpected(logout_needs_connection());
        // Only whether the token can be loaded matters here; its value is not used.
        if (!core::KeychainSecretStore(kSetupRunTokenAccount).load()) return std::unexpected(logout_needs_connection());
        // The backend disconnect is not part of this build. Answering an error
        // before anything local changes keeps the cloud and local state alike.
        return std::unexpected(LocalApiError::local_operation_failed(
            "cloud sign-out is not available in this build; use --local-only to clear local state"));
    }
    if (auto reset = reset_local_bindings(); !reset) return std::unexpected(std::move(reset).error());
    auto answer = context.daemon.reset_account_for_authorized_client();
    if (!answer) return std::unexpected(std::move(answer).error());
    answer->local_only = true;
    answer->cloud_disconnected = false;
    answer->setup_run_id.reset();
    answer->disconnected_at.reset();
    answer->message = protocol::stable_message(
        "local_disconnect_complete", "Local Krelo credentials were cleared without changing cloud state.");
    return protocol::to_value(*answer);
}

}  // namespace krelo::service
