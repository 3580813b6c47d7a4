// The backend's answers to the setup run's token refresh and disconnect, and
// to a diagnostics upload. Read strictly: a missing required key, a known key
// twice or a value of the wrong type fails; unknown keys are ignored; an
// absent or null optional is absent; nothing is trimmed.
#pragma once

#include <optional>
#include <string>

#include "protocol/codec.h"

namespace krelo::service {

// POST /api/v1/setup-runs/{id}/local-client/refresh
struct SetupRunRefreshResponse {
    std::optional<std::string> setup_run_id;
    std::string setup_run_token;  // a secret: never logged
    std::string expires_at;
    friend bool operator==(const SetupRunRefreshResponse&, const SetupRunRefreshResponse&) = default;
};

// POST /api/v1/setup-runs/{id}/local-client/disconnect
struct SetupRunDisconnectResponse {
    std::string setup_run_id;
    std::string run_status;
    bool client_disconnected = false;
    std::string disconnected_at;
    friend bool operator==(const SetupRunDisconnectResponse&, const SetupRunDisconnectResponse&) = default;
};

// POST /api/v1/diagnostics/support-bundles or /api/v1/setup-runs/{id}/local-client/diagnostics
struct DiagnosticsUploadResponse {
    std::optional<std::string> upload_id;
    std::optional<std::string> uploaded_at;
    friend bool operator==(const DiagnosticsUploadResponse&, const DiagnosticsUploadResponse&) = default;
};

}  // namespace krelo::service

KRELO_RECORD(krelo::service::SetupRunRefreshResponse);
KRELO_RECORD(krelo::service::SetupRunDisconnectResponse);
KRELO_RECORD(krelo::service::DiagnosticsUploadResponse);
