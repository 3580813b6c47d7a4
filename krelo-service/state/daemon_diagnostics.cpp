// The local diagnostics bundle: a snapshot of runtime, versions, LaunchAgent
// installation, repair capabilities and secret-store presence that is safe to
// hand to support. Building it reads local facts only; every fact that cannot
// be learned becomes a value in the bundle, never a failure.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "krelo-core/lifecycle.h"
#include "krelo-core/local_service.h"
#include "krelo-core/status.h"
#include "krelo-core/token_store.h"
#include "krelo-service/state/caller_auth.h"
#include "krelo-service/lifecycle/service_owner.h"
#include "krelo-service/state/daemon_state.h"
#include "krelo-service/health/diagnostics_report.h"
#include "krelo-service/lifecycle/macos_service.h"

namespace krelo::service {
namespace {

namespace fs = std::filesystem;
using protocol::InstallOwner;
using protocol::RedactedValue;
using Items = std::map<std::string, RedactedValue>;

// Fixed texts of the bundle format; they do not follow the release version.
constexpr std::string_view kBundleCliVersion = "0.1.0";
// Compared with what the status reports, for version_mismatch; they do not fill the version fields
// themselves.
constexpr std::string_view kExpectedDaemonVersion = "0.1.0";
constexpr std::uint16_t kExpectedProtocolVersion = 15;
// Stands in when an owner has no repair command, so the field is never empty for lack of one.
constexpr std::string_view kNoInspectionRepair = "inspect LaunchAgent owner";

// The secret-store accounts whose presence is counted; values are never kept.
constexpr std::array<const char*, 3> kCountedSecretAccounts{core::kControlTokenAccount, core::kSetupRunTokenAccount,
                                                            core::kRelayDeviceSecretAccount};

std::string repair_command_for(InstallOwner owner) {
    return install_owner_repair_command(owner).value_or(std::string(kNoInspectionRepair));
}

// Any error of the metadata query counts as absent.
bool anything_exists_at(const fs::path& path) {
    // With the error code passed in, a failed query gives false instead of throwing out of the
    // bundle.
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

// Each listed account adds at most one, so the result runs from 0 to 3. A secret that cannot be
// loaded is simply not counted.
std::size_t present_secret_count() {
    std::size_t count = 0;
    for (const char* account : kCountedSecretAccounts)
        if (core::KeychainSecretStore(account).load()) ++count;  // the value is dropped here
    return count;
}

// Copies each text, so the list does not depend on the views it was given.
RedactedValue text_list(std::initializer_list<std::string_view> texts) {
    RedactedValue::List list;
    for (auto t : texts) list.emplace_back(std::string(t));
    return list;
}

// The status is fixed: a fact that could not be learned shows up as a value such as "unknown"
// inside the section, not as a failed section.
protocol::DiagnosticsSection succeeded(std::string name, Items items) {
    return protocol::DiagnosticsSection{std::move(name), protocol::EventStatus::Succeeded, std::move(items)};
}

// A fixed declaration of what the bundle withholds and what it keeps. It is not computed from the
// sections, so a field added, renamed or newly masked below has to be entered here by hand.
protocol::RedactionReport diagnostics_redaction_report() {
    using protocol::RedactionCategory;
    using protocol::RedactionSurface;
    protocol::RedactionReport r;
    r.policy_version = 1;
    r.covered_surfaces = {RedactionSurface::Diagnostics, RedactionSurface::SupportOutput,
                          RedactionSurface::AgentOutput, RedactionSurface::SetupError,
                          RedactionSurface::CommandOutput};
    r.redacted_categories = {RedactionCategory::LocalPath,         RedactionCategory::SecretToken,
                             RedactionCategory::AccountIdentifier, RedactionCategory::MachineIdentifier,
                             RedactionCategory::RawPrompt,         RedactionCategory::CommandOutput};
    // These are the two fields whose values are replaced by placeholder text when the sections are
    // built. Names take the form section, dot, key.
    r.redacted_fields = {"installation.launch_agent_path", "security.auth_header"};
    r.preserved_fields = {"bundle_id",
                          "machine_id",
                          "created_at",
                          "runtime.daemon_state",
                          "runtime.daemon_running",
                          "runtime.socket_reachable",
                          "runtime.xpc_reachable",
                          "runtime.source_count",
                          "versions.cli_version",
                          "versions.daemon_version",
                          "versions.protocol_version",
                          "installation.launch_agent_loaded",
                          "installation.launch_agent_path_drift",
                          "installation.stale_registrations",
                          "repair.safe_repair_actions",
                          "repair.repair_backup_metadata",
                          "security.keychain_item_count"};
    return r;
}

}  // namespace

// Entry point for callers that still hold an uncompared token. Callers whose right is already
// settled use diagnostics_stub_authorized directly.
std::expected<protocol::DiagnosticsBundle, LocalApiError> LocalDaemon::diagnostics_stub(std::string_view token) const {
    // A mismatch collects nothing: no status, no child process, no secret read.
    if (!control_tokens_match(token, control_token_))
        return std::unexpected(LocalApiError(LocalApiErrorKind::Unauthorized));
    return diagnostics_stub_authorized();
}

std::expected<protocol::DiagnosticsBundle, LocalApiError> LocalDaemon::diagnostics_stub_authorized() const {
    // The only read of the shared state; everything after runs without the lock.
    auto status = status_for_authorized_client();
    // The one error this method returns. Past this point each unknown fact has a fallback value.
    if (!status) return std::unexpected(std::move(status).error());

    auto home = core::local_lifecycle_home_dir();
    const bool loaded = core::launchd_service_loaded(core::launchd_target());
    // The daemon's own executable, used both to inspect the LaunchAgent and to name the daemon's
    // owner. If it is unknown, the owner becomes Unknown.
    std::optional<fs::path> executable = process_executable_path(static_cast<std::int32_t>(::getpid()));

    // Stays empty when the home directory is unknown. The owner fields then read as Unknown and
    // owner_drift as false.
    std::optional<LaunchAgentOwnerState> owners;
    // Drift means the service is loaded but its plist was not found. Without a home directory
    // there is nowhere to look, so a loaded service counts as drifted; a service that is not
    // loaded never does.
    bool path_drift = loaded;
    if (home) {
        owners = inspect_installed_launch_agent(*home, executable);
        path_drift = loaded && !anything_exists_at(owners->plist_path);
    }

    const auto keychain_items = static_cast<std::int64_t>(present_secret_count());
    // Either difference is enough: protocol 15 with daemon version "0.1.1" is a mismatch, and so
    // is protocol 16 with "0.1.0".
    const bool version_mismatch =
        !(status->protocol_version == kExpectedProtocolVersion && status->daemon_version == kExpectedDaemonVersion);
    // Holds the launchd target when the path has drifted, otherwise nothing, so it agrees with
    // launch_agent_path_drift.
    RedactedValue::List stale;
    if (path_drift) stale.emplace_back(core::launchd_target());

    const InstallOwner daemon_owner =
        executable ? core::install_owner_for_path(*executable) : InstallOwner::Unknown;
    // The loaded owner comes first because it describes the registration in effect. The plist's
    // owner is used when the loaded one is Unknown, and Unknown remains when nothing could be
    // inspected.
    const InstallOwner repair_owner = !owners                                     ? InstallOwner::Unknown
                                      : owners->loaded_owner != InstallOwner::Unknown ? owners->loaded_owner
                                                                                    : owners->plist_owner;

    // socket_reachable is a constant, not a probe, and xpc_reachable repeats the launchd answer
    // obtained above. Items is a map, so the order written here does not set the order of the
    // keys.
    Items runtime{
        {"daemon_state", std::string(protocol::text_form(status->daemon))},
        {"daemon_running", status->daemon == protocol::DaemonRuntimeState::Running},
        {"socket_reachable", true},
        {"xpc_reachable", loaded},
        {"source_count", static_cast<std::int64_t>(status->sources.size())},
    };
    // app_version has no source in this method and is given as "unknown". The daemon and protocol
    // versions are those from the status.
    Items versions{
        {"app_version", "unknown"},
        {"cli_version", std::string(kBundleCliVersion)},
        {"daemon_version", status->daemon_version},
        {"protocol_version", static_cast<std::int64_t>(status->protocol_version)},
        {"build_id", core::compiled_build_id()},
        {"version_mismatch", version_mismatch},
    };
    Items installation{
        {"launch_agent_loaded", loaded},
        // The path itself would reveal the user's home directory.
        {"launch_agent_path", home ? "[path]" : "unknown"},
        {"launch_agent_path_drift", path_drift},
        {"daemon_owner", std::string(owner_label(daemon_owner))},
        {"plist_owner", std::string(owner_label(owners ? owners->plist_owner : InstallOwner::Unknown))},
        {"loaded_owner", std::string(owner_label(owners ? owners->loaded_owner : InstallOwner::Unknown))},
        {"owner_drift", owners ? owners->owner_drift : false},
        {"repair_command", repair_command_for(repair_owner)},
        {"stale_registrations", std::move(stale)},
        {"manifest_hash_status", "unknown"},
        {"manifest_hash_mismatch", false},
    };
    // Fixed values: nothing on the machine is examined for this section, and no repair is run by
    // building it.
    Items repair{
        {"safe_repair_actions",
         text_list({"repair_source_config", "collect_diagnostics", "uninstall_plan", "uninstall_execute_confirmed"})},
        {"repair_backup_metadata", RedactedValue::Map{{"cloud_credentials_untouched", true},
                                                      {"required", true},
                                                      {"restore_available", false},
                                                      {"restore_operation", "uninstall_restore"}}},
    };
    // The count is all that leaves the secret store. The header text is a constant, so no real
    // header is read to produce it.
    Items security{
        {"keychain_item_count", keychain_items},
        {"auth_header", "[REDACTED]"},
    };

    protocol::DiagnosticsBundle bundle;
    // The id is derived from the status time, which is also used for created_at, so both refer to
    // the same moment.
    bundle.bundle_id = diagnostics_bundle_id(status->generated_at);
    // The machine id is passed on unmasked and is therefore listed among the preserved fields.
    bundle.machine_id = status->machine.machine_id;
    bundle.created_at = status->generated_at;
    bundle.upload = diagnostics_local_only_upload_report();
    bundle.redaction = diagnostics_redaction_report();
    // The sections appear in the order they are added. Their names are the prefixes used in the
    // redaction report, so renaming one means changing the field names there too.
    bundle.sections.push_back(succeeded("runtime", std::move(runtime)));
    bundle.sections.push_back(succeeded("versions", std::move(versions)));
    bundle.sections.push_back(succeeded("installation", std::move(installation)));
    bundle.sections.push_back(succeeded("repair", std::move(repair)));
    bundle.sections.push_back(succeeded("security", std::move(security)));
    return bundle;
}

}  // namespace krelo::service
