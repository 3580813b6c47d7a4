/*
 * Runs the install action for one source from start to end and builds the result objects it
 * reports. run_install_source_action opens a session, registers and stores the device, patches the
 * source's config under the source lock, probes the relay port and sends a verification marker.
 * SessionEvents reports the steps and picks up the device id once registration has supplied it.
 * Two kinds of failure leave the function: an unexpected LocalApiError when an exchange, save,
 * lock or patch fails, and a "failed" outcome with a result object when the action was understood
 * but could not be completed.
 */
#include "krelo-service/sources/install_source_action.h"

#include <cstdio>
#include <mutex>

#include "krelo-core/account_store.h"
#include "krelo-core/loopback_probe.h"
#include "krelo-core/token_store.h"
#include "krelo-service/backend/one_shot_sync.h"
#include "krelo-service/health/relay_device_credentials.h"
#include "krelo-service/health/relay_endpoint.h"
#include "krelo-service/health/source_descriptors.h"
#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/sources/config_backups.h"
#include "krelo-service/sources/config_state.h"
#include "krelo-service/sources/install_exchanges.h"
#include "krelo-service/sources/telemetry_env.h"
#include "krelo-service/sources/verification_marker.h"
#include "krelo-service/state/setup_run_lock.h"
#include "krelo-service/state/source_lock.h"

namespace krelo::service {
namespace {

using protocol::SourceKind;
using protocol::json::Object;
using protocol::json::Value;

SetupActionOutcome outcome(std::string status, std::string message, Value result) {
    return SetupActionOutcome{std::move(status), std::move(message), std::move(result)};
}

// Fills every {} of the text with the display name.
std::string with_name(std::string_view text, std::string_view name) {
    std::string out;
    // With the name "Codex", "Registering local {} telemetry device" becomes "Registering local
    // Codex telemetry device". The extra ++i steps over the closing brace. The name is appended
    // without being scanned, so a "{}" inside it would stay as it is. At the last character substr
    // yields a view of one character, which cannot match.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, 2) == "{}") {
            out += name;
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Stores the two halves that load_snapshot_device_credentials later gives back together: the
// binding and the device secret. Both saves happen under the binding lock, so other code that
// takes this lock does not see a new binding beside an old secret. Either failure gives the same
// state_poisoned error.
std::expected<void, LocalApiError> save_relay_device(const TelemetryDeviceRegisterApiResponse& registered,
                                                     const SetupRunCredentials& credentials,
                                                     const protocol::MachineIdentity& machine) {
    core::LocalDeviceBinding binding;
    binding.device_id = registered.device.id;
    // The machine id is taken from the first place that has one: the backend's answer, then the
    // setup run's connection, then this machine's own identity. If the answer has none and the
    // connection says "m1", "m1" is stored even when the local identity says "m2".
    binding.machine_id = registered.device.machine_id
                             ? *registered.device.machine_id
                             : credentials.connection.machine_id.value_or(machine.machine_id);
    binding.sources = registered.device.sources;
    std::lock_guard lock(setup_run_binding_lock());
    if (!core::FileDeviceStore().save(binding)) return std::unexpected(LocalApiError::state_poisoned());
    if (!core::KeychainSecretStore(core::kRelayDeviceSecretAccount).save(registered.device_secret))
        return std::unexpected(LocalApiError::state_poisoned());
    return {};
}

// The events of one install session, each with the source text in its metadata.
class SessionEvents {
public:
    // Only the source is copied. The base URL is a view and the session a reference, so both must
    // outlive this object; in run_install_source_action the session is a local declared earlier
    // and is therefore destroyed later.
    SessionEvents(std::string_view base_url, const InstallSessionApiResponse& session, std::string_view source)
        : base_url_(base_url), session_(session), source_(source) {}

    std::expected<void, LocalApiError> record(std::string event_type, std::string status, std::string message,
                                              Object metadata = {}) const {
        // The source is appended last and sorted_object then orders the keys, so callers can list
        // their metadata in whatever order they like. They should not add a "source" key
        // themselves, as it would then be there twice.
        metadata.emplace_back("source", Value(source_));
        InstallSessionEvent event{std::move(event_type), std::move(status), std::move(message),
                                  sorted_object(std::move(metadata)), device_id_};
        return record_install_session_event(base_url_, session_.install_session_id, session_.install_session_token,
                                            event);
    }
    // Events recorded before this call carry no device id; those recorded after it do.
    void set_device(std::string id) { device_id_ = std::move(id); }

private:
    std::string_view base_url_;
    const InstallSessionApiResponse& session_;
    std::string source_;
    std::optional<std::string> device_id_;
};

// Returns from the enclosing function when an event cannot be recorded, so a lost event ends the
// action even if the step it reports has succeeded. It can be used only where the return type
// accepts an unexpected LocalApiError. The do/while makes it a single statement, and the commas in
// the metadata braces do not split the macro argument because they lie inside the parentheses of
// record().
#define KRELO_TRY_EVENT(call)                                           \
    do {                                                                \
        if (auto recorded = (call); !recorded) return std::unexpected(std::move(recorded).error()); \
    } while (false)

}  // namespace

// The message appears in the result only when the relay is not running, as error_message; in the
// other case it is left out and reaches the caller through the outcome alone.
Value install_source_action_result(std::string_view install_session_id, std::string_view device_id,
                                   std::string_view source, bool relay_running, std::uint16_t relay_port,
                                   std::string_view message, bool config_patched) {
    Object r{{"install_session_id", Value(install_session_id)},
             {"device_id", Value(device_id)},
             {"source", Value(source)},
             {"local_changes", Value("installed")},
             {"config_patched", Value(config_patched)},
             {"relay_running", Value(relay_running)},
             {"relay_port", Value(unsigned{relay_port})},
             {"relay_source", Value(source)}};
    if (!relay_running) {
        r.emplace_back("error_code", Value("relay_unavailable"));
        r.emplace_back("error_message", Value(message));
    }
    return sorted_object(std::move(r));
}

namespace {

// Common shape of the two endings that succeed without touching a config. They differ in
// relay_required: false for a plain registration, true when the patch was switched off, since that
// source would still need the relay.
Value not_relayed_result(std::string_view install_session_id, std::string_view device_id, std::string_view source,
                         std::string_view local_changes, bool relay_required, std::string_view message) {
    return sorted_object({{"install_session_id", Value(install_session_id)},
                          {"device_id", Value(device_id)},
                          {"source", Value(source)},
                          {"local_changes", Value(local_changes)},
                          {"config_patched", Value(false)},
                          {"relay_required", Value(relay_required)},
                          {"message", Value(message)}});
}

}  // namespace

Value install_source_registration_result(std::string_view install_session_id, std::string_view device_id,
                                         std::string_view source, std::string_view message) {
    return not_relayed_result(install_session_id, device_id, source, "registered", false, message);
}

Value install_source_patch_disabled_result(std::string_view install_session_id, std::string_view device_id,
                                           std::string_view source, std::string_view message) {
    return not_relayed_result(install_session_id, device_id, source, "patch_disabled", true, message);
}

// The order of the steps matters: the session must exist before events can be sent, the device
// must be stored before the action is reported as registered, and the config is written before the
// relay is probed. An early return leaves the earlier steps in place.
std::expected<SetupActionOutcome, LocalApiError> run_install_source_action(
    const LocalDaemon& daemon, std::string_view base_url, SetupRunCredentials& credentials,
    const SetupRunActionApiResponse& action, const protocol::MachineIdentity& machine) {
    // This check comes before the first request, so no session is opened for an action without a
    // source.
    if (!action.source) {
        const std::string message = "Install source action did not include a source";
        return outcome("failed", message,
                       sorted_object({{"error_code", Value("source_missing")}, {"error_message", Value(message)}}));
    }
    const std::string& source = *action.source;

    // The session is opened before the source text is checked, so the result for an unsupported
    // source can still name its session. The credentials may be changed by this call; later uses
    // see the refreshed ones.
    auto session = create_install_session(base_url, credentials, action, machine);
    if (!session) return std::unexpected(std::move(session).error());
    const std::string& session_id = session->install_session_id;

    const std::optional<SourceKind> kind = setup_action_source_kind(std::string_view(source));
    if (!kind) {
        const std::string message = "Unsupported local source: " + source;
        return outcome("failed", message,
                       sorted_object({{"install_session_id", Value(session_id)},
                                      {"source", Value(source)},
                                      {"error_code", Value("source_unsupported")},
                                      {"error_message", Value(message)}}));
    }
    const std::string name = source_display_name(*kind);
    SessionEvents events(base_url, *session, source);

    KRELO_TRY_EVENT(events.record("device.registration.started", "running",
                                  with_name("Registering local {} telemetry device", name)));
    auto registered = register_telemetry_device(base_url, *session, machine);
    if (!registered) return std::unexpected(std::move(registered).error());
    // Saving comes before the "completed" event, so the backend is not told of a finished
    // registration whose secret was lost on this side.
    if (auto saved = save_relay_device(*registered, credentials, machine); !saved)
        return std::unexpected(std::move(saved).error());
    const std::string device_id = registered->device.id;
    events.set_device(device_id);
    // Requested only after the save, so a sync that reads the stored device finds the new one.
    request_snapshot_sync_after_device_registration(daemon);
    KRELO_TRY_EVENT(events.record("device.registration.completed", "succeeded",
                                  with_name("Registered local {} telemetry device", name)));
    KRELO_TRY_EVENT(events.record("secure_store.saved", "succeeded", "Saved local relay device secret",
                                  {{"store", Value("keychain")}}));

    // Pi has no config to patch, so it ends here as a success without taking the source lock or
    // probing the relay. The device is registered and stored by now, as for the other kinds.
    if (*kind == SourceKind::Pi) {
        KRELO_TRY_EVENT(events.record("config.patch.skipped", "succeeded",
                                      with_name("{} does not require local OTLP config patching", name),
                                      {{"reason", Value("not_required")}}));
        const std::string message = with_name("{} local session import prepared", name);
        return outcome("succeeded", message, install_source_registration_result(session_id, device_id, source, message));
    }
    // The switch is looked at after registration, so a source with patching disabled still gets a
    // stored device. Skipping counts as success, and the result says "patch_disabled" with
    // relay_required true.
    if (source_patch_disabled(*kind)) {
        KRELO_TRY_EVENT(events.record("config.patch.skipped", "succeeded",
                                      with_name("{} telemetry config patching is disabled by environment", name),
                                      {{"reason", Value("disabled_by_env")}}));
        const std::string message = with_name("{} telemetry config patching skipped by environment", name);
        return outcome("succeeded", message,
                       install_source_patch_disabled_result(session_id, device_id, source, message));
    }

    // The port is read once and used for the config, the probe and the result, so the port that is
    // tested is the one the source was pointed at.
    const std::uint16_t relay_port = local_relay_port_for_daemon(daemon);
    const std::string relay_base = local_relay_base_url(relay_port);
    // Declared outside the block so that the result survives the release of the lock. Events are
    // network requests and are sent after the block, so they do not hold up others waiting for
    // this source.
    std::expected<ConfigPatchOutcome, LocalApiError> patched;
    {
        // The patch is one change of the source's files among those of
        // telemetry control and repairs: they come before it or after it.
        auto held = daemon.acquire_source_lock(*kind);
        if (!held) return std::unexpected(std::move(held).error());
        source_lock_point(SourceLockPoint::InstallPatching, *kind);
        // Pi has already returned, so a kind other than Codex is Claude Code here. Another kind
        // with a config of its own would need its own branch, or it would be given the Claude Code
        // files.
        patched = *kind == SourceKind::Codex ? patch_codex_config_with_relay_base(relay_base)
                                             : patch_claude_code_relay_files(machine.machine_id, relay_base);
    }
    if (!patched) return std::unexpected(std::move(patched).error());
    // An unchanged config is no error: a repeated install reports "config.unchanged" and goes on
    // to the probe and the marker like a first one.
    const bool changed = patched->changed;
    KRELO_TRY_EVENT(events.record(
        changed ? "config.patched" : "config.unchanged", "succeeded",
        with_name(changed ? "Patched {} telemetry settings" : "{} telemetry settings already up to date", name),
        {{"settings", Value(*kind == SourceKind::Codex ? "codex_config" : "claude_settings")},
         {"changed", Value(changed)},
         {"created", Value(patched->created)},
         {"backup_created", Value(patched->backup_created)},
         {"backup_scope", Value("source_config")},
         {"restore_operation", Value("uninstall_restore")}}));

    // Probed after the patch, so a missing relay yields a "failed" outcome while the config stays
    // written. config_patched carries the changed flag, so a rerun that found the config up to
    // date reports false. The failure is reported in the outcome, without an event.
    if (!loopback_listener_available(relay_port)) {
        const std::string message = name + " telemetry " + (changed ? "config was written" : "config is unchanged") +
                                    ", but the local OTLP relay is not listening";
        return outcome("failed", message,
                       install_source_action_result(session_id, device_id, source, false, relay_port, message, changed));
    }
    KRELO_TRY_EVENT(events.record("relay.started", "succeeded", with_name("{} local OTLP relay is listening", name),
                                  {{"port", Value(unsigned{relay_port})}}));

    // On success the value is the marker's id, which goes into the event. The run id used here
    // comes from the credentials, which create_install_session may have replaced.
    auto marker = emit_setup_run_verification_marker(base_url, *kind, credentials.connection.setup_run_id,
                                                     machine.machine_id);
    if (marker) {
        KRELO_TRY_EVENT(events.record("verification.succeeded", "succeeded",
                                      "Sent synthetic telemetry verification marker", {{"marker_id", Value(*marker)}}));
        const std::string message = with_name("{} telemetry setup installed", name);
        return outcome("succeeded", message,
                       install_source_action_result(session_id, device_id, source, true, relay_port, message, changed));
    }
    // The event carries the marker's own error text, while the result below holds a fixed
    // sentence; the details are therefore found in the session events.
    KRELO_TRY_EVENT(events.record("verification.failed", "failed", "Synthetic telemetry verification marker failed",
                                  {{"error_code", Value("verification_marker_failed")},
                                   {"error_message", Value(marker.error().to_string())}}));
    const std::string message = with_name("{} telemetry config was written, but verification marker failed", name);
    return outcome("failed", message,
                   sorted_object({{"install_session_id", Value(session_id)},
                                  {"device_id", Value(device_id)},
                                  {"source", Value(source)},
                                  {"local_changes", Value("installed")},
                                  {"config_patched", Value(true)},
                                  {"relay_running", Value(true)},
                                  {"relay_port", Value(unsigned{relay_port})},
                                  {"relay_source", Value(source)},
                                  {"error_code", Value("verification_marker_failed")},
                                  {"error_message", Value("Synthetic telemetry verification marker failed")}}));
}

#undef KRELO_TRY_EVENT

// Does the same load as issue_source_relay_token, so true means that function would have found its
// credentials at this moment.
bool relay_device_is_provisioned() { return load_snapshot_device_credentials().has_value(); }

bool loopback_listener_available(std::uint16_t port) {
    // A single attempt without a retry: a relay that starts listening after the 100 ms have passed
    // still counts as unavailable for this run.
    return core::loopback_port_accepts(port, std::chrono::milliseconds(100));
}

}  // namespace krelo::service
