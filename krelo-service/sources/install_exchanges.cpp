/*
 * Sends the POST requests that open an install session, report its events, register this machine
 * and fetch a relay token, and maps the JSON answers onto plain structs through the Record field
 * lists. The calls build on one another: create_install_session yields the id and token that the
 * event and register calls need, and registering yields a device id and secret.
 * issue_source_relay_token takes no session but reads the stored device credentials, so these must
 * have been saved first. Failures come back as LocalApiError, and the functions keep no state of
 * their own between calls.
 */
#include "krelo-service/sources/install_exchanges.h"

#include "krelo-core/http_client.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/health/relay_device_credentials.h"
#include "protocol/record_codec.h"

// Both fields are required on reading because later calls need the pair: the id goes into the
// event path and the register body, the token into the event header and the same body.
template <>
struct krelo::protocol::Record<krelo::service::InstallSessionApiResponse> {
    using T = krelo::service::InstallSessionApiResponse;
    static constexpr std::string_view name = "InstallSessionApiResponse";
    static constexpr auto fields = std::tuple{
        field("install_session_id", &T::install_session_id, Write::Always, Read::Required),
        field("install_session_token", &T::install_session_token, Write::Always, Read::Required)};
};

// Only the id is required here. A missing machine_id is filled in by save_relay_device from what
// the service already knows, and missing sources read as an empty list.
template <>
struct krelo::protocol::Record<krelo::service::TelemetryDeviceApiResponse> {
    using T = krelo::service::TelemetryDeviceApiResponse;
    static constexpr std::string_view name = "TelemetryDeviceApiResponse";
    static constexpr auto fields =
        std::tuple{field("id", &T::id, Write::Always, Read::Required),
                   field("machine_id", &T::machine_id, Write::NullWhenAbsent, Read::Optional),
                   field("sources", &T::sources, Write::Always, Read::Defaulted)};
};

template <>
struct krelo::protocol::Record<krelo::service::TelemetryDeviceRegisterApiResponse> {
    using T = krelo::service::TelemetryDeviceRegisterApiResponse;
    static constexpr std::string_view name = "TelemetryDeviceRegisterApiResponse";
    static constexpr auto fields = std::tuple{field("device", &T::device, Write::Always, Read::Required),
                                              field("device_secret", &T::device_secret, Write::Always, Read::Required)};
};

template <>
struct krelo::protocol::Record<krelo::service::RelayTokenApiResponse> {
    using T = krelo::service::RelayTokenApiResponse;
    static constexpr std::string_view name = "RelayTokenApiResponse";
    static constexpr auto fields = std::tuple{field("token", &T::token, Write::Always, Read::Required)};
};

KRELO_RECORD_CODEC(krelo::service::InstallSessionApiResponse);
KRELO_RECORD_CODEC(krelo::service::TelemetryDeviceApiResponse);
KRELO_RECORD_CODEC(krelo::service::TelemetryDeviceRegisterApiResponse);
KRELO_RECORD_CODEC(krelo::service::RelayTokenApiResponse);

namespace krelo::service {
namespace {

using protocol::json::Value;

std::string platform_text(const protocol::MachineIdentity& machine) {
    return std::string(protocol::wire_name(machine.os));
}

// An absent text becomes a default-constructed Value, so the body keeps the key instead of leaving
// it out.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

}  // namespace

std::expected<InstallSessionApiResponse, LocalApiError> create_install_session(
    std::string_view base_url, SetupRunCredentials& credentials, const SetupRunActionApiResponse& action,
    const protocol::MachineIdentity& machine) {
    Value body = Value::object();  // keys pushed in sorted order
    body.push("action_id", action.id);
    body.push("architecture", machine.arch);
    body.push("client_name", "krelo-service");
    body.push("machine_name", machine.display_name);
    body.push("platform", platform_text(machine));
    body.push("setup_origin", "companion_setup_run");
    // run_install_source_action returns before this call when the action has no source, so the
    // empty fallback only matters to a caller that does not check.
    body.push("source", action.source.value_or(""));
    // The lambda can run twice, so it takes the run id and token from its argument c: the second
    // request must carry the refreshed token, not the rejected one. The body holds nothing from
    // the credentials and is built once for both attempts.
    return call_setup_run_with_refresh(std::string(base_url), credentials, [&](const SetupRunCredentials& c) {
        const std::string url = setup_run_url(base_url, c.connection.setup_run_id, "/local-client/install-sessions");
        return backend_request_for<InstallSessionApiResponse>(url, protocol::json::to_compact(body),
                                                              {{kSetupRunTokenHeader, c.token}});
    });
}

std::expected<void, LocalApiError> record_install_session_event(std::string_view base_url,
                                                                std::string_view session_id,
                                                                std::string_view session_token,
                                                                const InstallSessionEvent& event) {
    Value body = Value::object();
    // No device id exists until registration has succeeded, so the first event of an install is
    // sent without one.
    body.push("device_id", optional_text(event.device_id));
    body.push("event_type", event.event_type);
    body.push("message", event.message);
    body.push("metadata", event.metadata.value_or(Value()));
    body.push("status", event.status);
    const std::string url = backend_url(
        base_url, "/api/v1/telemetry/devices/install-sessions/" + core::encode_path_segment(session_id) + "/events");
    // Only failure matters here: the content of a successful answer is dropped.
    auto answer = backend_post_json_with_timeout(url, body, {{"X-Krelo-Install-Session-Token", std::string(session_token)}},
                                                 kBackendRequestTimeout);
    if (!answer) return std::unexpected(std::move(answer).error());
    return {};
}

std::expected<TelemetryDeviceRegisterApiResponse, LocalApiError> register_telemetry_device(
    std::string_view base_url, const InstallSessionApiResponse& session, const protocol::MachineIdentity& machine) {
    // The session id and token travel in the body and the header list stays empty, unlike the
    // event call, which sends the token as a header.
    Value body = Value::object();
    body.push("client_name", "krelo-service");
    body.push("client_version", machine.local_platform_version);
    body.push("hardware_uuid", optional_text(machine.hardware_uuid));
    body.push("install_session_id", session.install_session_id);
    body.push("install_session_token", session.install_session_token);
    body.push("machine_id", machine.machine_id);
    body.push("machine_name", machine.display_name);
    body.push("platform", platform_text(machine));
    return backend_request_for<TelemetryDeviceRegisterApiResponse>(
        backend_url(base_url, "/api/v1/telemetry/devices/register"), protocol::json::to_compact(body), {});
}

std::expected<std::string, LocalApiError> issue_source_relay_token(std::string_view base_url,
                                                                   protocol::SourceKind source) {
    // Loading on each call means the request uses the device stored at that moment, so a
    // registration made since the last call is picked up. Path, payload and secret header come
    // from this one load and thus belong to the same device.
    auto credentials = load_snapshot_device_credentials();
    // A load error is local, so it is turned into a LocalApiError before a request is made.
    if (!credentials) return std::unexpected(LocalApiError::local_operation_failed(credentials.error().message()));
    const std::string url = backend_url(
        base_url, "/api/v1/telemetry/devices/" + core::encode_path_segment(credentials->binding.device_id) +
                      "/relay-token");
    auto answer = backend_request_for<RelayTokenApiResponse>(
        url, protocol::json::to_compact(relay_token_request_payload(credentials->binding, protocol::wire_name(source))),
        {{"X-Krelo-Device-Secret", credentials->device_secret}});
    if (!answer) return std::unexpected(std::move(answer).error());
    return std::move(answer->token);
}

}  // namespace krelo::service
