// The backend exchanges of installing a source: opening an install session
// for a queued setup action, reporting its steps as events, registering this
// machine as a telemetry relay device, and trading the stored device
// credentials for a relay token of one source. Every request is one POST of a
// compact JSON object (keys sorted) with "Accept: application/json" and a
// 15-second bound; ids in a path are percent-encoded as one segment. Tokens
// and secrets travel only in the headers and bodies named here.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krelo-service/backend/backend_http.h"
#include "krelo-service/backend/setup_run_credentials.h"
#include "krelo-service/state/local_api_error.h"
#include "protocol/codec.h"
#include "protocol/daemon_status.h"
#include "protocol/json/value.h"
#include "krelo-service/backend/setup_run_api_records.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

struct InstallSessionApiResponse {
    std::string install_session_id;
    std::string install_session_token;  // a secret
    friend bool operator==(const InstallSessionApiResponse&, const InstallSessionApiResponse&) = default;
};

struct TelemetryDeviceApiResponse {
    std::string id;
    std::optional<std::string> machine_id;
    std::vector<std::string> sources;  // absent: empty; null is an error
    friend bool operator==(const TelemetryDeviceApiResponse&, const TelemetryDeviceApiResponse&) = default;
};

struct TelemetryDeviceRegisterApiResponse {
    TelemetryDeviceApiResponse device;
    std::string device_secret;  // a secret
    friend bool operator==(const TelemetryDeviceRegisterApiResponse&, const TelemetryDeviceRegisterApiResponse&) =
        default;
};

struct RelayTokenApiResponse {
    std::string token;  // a bearer credential
    friend bool operator==(const RelayTokenApiResponse&, const RelayTokenApiResponse&) = default;
};

struct InstallSessionEvent {
    std::string event_type;  // "device.registration.started", …
    std::string status;      // "running", "succeeded", "failed"
    std::string message;
    std::optional<protocol::json::Value> metadata;
    std::optional<std::string> device_id;
};

// POST /api/v1/setup-runs/{run}/local-client/install-sessions with the
// setup-run token. A token error leads to one refresh and one more request;
// the refreshed credentials replace the caller's.
std::expected<InstallSessionApiResponse, LocalApiError> create_install_session(
    std::string_view base_url, SetupRunCredentials& credentials, const SetupRunActionApiResponse& action,
    const protocol::MachineIdentity& machine);

// POST /api/v1/telemetry/devices/install-sessions/{session}/events with the
// session token; any JSON answer is success.
std::expected<void, LocalApiError> record_install_session_event(std::string_view base_url,
                                                                std::string_view session_id,
                                                                std::string_view session_token,
                                                                const InstallSessionEvent& event);

// POST /api/v1/telemetry/devices/register, authorised by the session in the body.
std::expected<TelemetryDeviceRegisterApiResponse, LocalApiError> register_telemetry_device(
    std::string_view base_url, const InstallSessionApiResponse& session, const protocol::MachineIdentity& machine);

// POST /api/v1/telemetry/devices/{device}/relay-token with the device secret,
// the credentials loaded afresh (LocalOperationFailed with their error's
// text when they cannot be).
std::expected<std::string, LocalApiError> issue_source_relay_token(std::string_view base_url,
                                                                   protocol::SourceKind source);

}  // namespace krelo::service

KRELO_RECORD(krelo::service::InstallSessionApiResponse);
KRELO_RECORD(krelo::service::TelemetryDeviceApiResponse);
KRELO_RECORD(krelo::service::TelemetryDeviceRegisterApiResponse);
KRELO_RECORD(krelo::service::RelayTokenApiResponse);
