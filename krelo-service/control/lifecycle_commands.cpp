/*
 * Answers the update check and the two uninstall commands by gathering local facts and handing
 * them to the core and lifecycle functions. The plan and the execution start from the same
 * lifecycle home, and a home that can't be found ends either command with local_operation_failed.
 * Execution then keeps a fixed order: the local uninstall runs under the uninstall root, the
 * telemetry keys are swept into the same result, and the daemon is marked stopped. The uninstall
 * root is process-wide state behind a mutex.
 */
#include "krelo-service/control/lifecycle_commands.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "krelo-core/clock.h"
#include "krelo-core/lifecycle.h"
#include "krelo-core/local_service.h"
#include "krelo-core/status.h"
#include "krelo-core/uninstall.h"
#include "krelo-service/sources/keychain.h"
#include "krelo-service/lifecycle/service_owner.h"
#include "krelo-service/lifecycle/update_check.h"
#include "protocol/codec.h"

namespace krelo::service {
namespace {

// Keeps unset apart from set but empty: an unset variable gives nullopt, an empty one gives an
// empty string.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::expected<std::filesystem::path, LocalApiError> lifecycle_home() {
    auto home = core::local_lifecycle_home_dir();
    if (!home) return std::unexpected(LocalApiError::local_operation_failed(home.error().message()));
    return *home;
}

std::mutex root_mutex;
std::filesystem::path& uninstall_root() {
    static std::filesystem::path root;
    return root;
}

// Returns a copy made under the lock, so the uninstall works on a stable path and the mutex isn't
// held while it runs.
std::filesystem::path root_prefix() {
    std::lock_guard lock(root_mutex);
    return uninstall_root();
}

template <class T>
CommandResult answer(const T& record) {
    return protocol::to_value(record);
}

// Clears the running flag that later status answers report; the process
// and its listeners go on serving.
std::expected<void, LocalApiError> mark_stopped(const CommandContext& context) {
    // The daemon checks a token caller by the token itself; stop_for_trusted_client takes no
    // credentials, so other callers must pass require_authorized_local_client first.
    if (context.auth.kind == LocalClientAuth::Kind::Token) return context.daemon.stop(context.auth.token);
    if (auto ok = require_authorized_local_client(context.daemon, context.auth); !ok) return ok;
    return context.daemon.stop_for_trusted_client();
}

}  // namespace

void set_uninstall_root(std::filesystem::path root) {
    std::lock_guard lock(root_mutex);
    uninstall_root() = std::move(root);
}

CommandResult update_check_command(const CommandContext&) {
    UpdateCheckInputs inputs;
    inputs.current_version = core::compiled_release_version();
    inputs.build_channel = core::compiled_release_channel();
    inputs.build_id = core::compiled_build_id();
    // An executable path that can't be found becomes an empty path, so the check still runs.
    inputs.install_owner = core::install_owner_for_path(running_executable().value_or(std::filesystem::path()));
    inputs.checked_at = core::now_rfc3339();
    inputs.channel_env = env_text("KRELO_RELEASE_CHANNEL");
    inputs.manifest_url_env = env_text("KRELO_RELEASE_MANIFEST_URL");
    return answer(run_update_check(inputs));
}

CommandResult uninstall_plan_command(const CommandContext&) {
    auto home = lifecycle_home();
    if (!home) return std::unexpected(std::move(home).error());
    return answer(core::plan_local_uninstall(*home));
}

CommandResult uninstall_execute_command(const CommandContext& context) {
    // The request reader has already refused a missing or mistyped `confirm`.
    const auto* command = std::get_if<protocol::command::UninstallExecute>(&context.request.command);
    if (command == nullptr || !command->confirm)
        return std::unexpected(LocalApiError::invalid_request("uninstall_execute requires confirm=true"));
    auto home = lifecycle_home();
    if (!home) return std::unexpected(std::move(home).error());

    // The caller stops the companion and this daemon itself once it has the answer.
    auto result = core::execute_local_uninstall(*home, false, false, root_prefix());
    // Comes after the uninstall because it appends to that result and may overwrite its status.
    sweep_telemetry_keys_for_uninstall(result);
    if (auto stopped = mark_stopped(context); !stopped) return std::unexpected(std::move(stopped).error());
    return answer(result);
}

void sweep_telemetry_keys_for_uninstall(protocol::UninstallExecutionResult& result) {
    auto swept = TelemetryKeyStore::production().sweep_all();
    // What the uninstall already recorded stays in the result; the status is replaced and one
    // failed operation is added.
    if (auto* error = std::get_if<TelemetryKeychainError>(&swept)) {
        result.status = "uninstall_incomplete";
        result.failed_operations.push_back("remove telemetry keychain items: " + error->display());
        return;
    }
    auto& sweep = std::get<TelemetryKeySweepResult>(swept);
    for (const auto& ref : sweep.removed) result.removed_paths.push_back(ref.label());
    for (const auto& ref : sweep.missing) result.missing_paths.push_back(ref.label());
    for (const auto& group : sweep.unindexed_removed) result.removed_paths.push_back("keychain://" + group);
    // Errors reported by a sweep that did finish become warnings and leave the status as it was.
    for (auto& warning : sweep.errors) result.warnings.push_back(std::move(warning));
}

}  // namespace krelo::service
