// The "telemetry_control" command: the companion app, or a page in the
// user's browser through the relay's /control route, switches an agent's
// telemetry to an ingest key of its own, switches it off, or asks for its
// status. Its authorisation is the short-lived control token the backend
// issued for exactly one source and one action: checked here for shape,
// claims and expiry, then validated by the backend, before any key or file
// is touched. Enabling ends with a verification marker sent to the
// organisation's OTLP endpoint with the new key. Codex and Claude Code only.
// Enable and disable change the source's files and key under the source's
// lock, taken only once the backend has accepted the token, so a refused
// token never waits for it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "krelo-service/sources/detection.h"
#include "krelo-service/state/daemon_state.h"
#include "krelo-service/state/local_api_error.h"
#include "protocol/codec.h"
#include "protocol/control_replies.h"
#include "protocol/control_request.h"

namespace krelo::service {

struct BackendControlTokenValidationResponse {
    std::optional<std::string> organization_id;
    friend bool operator==(const BackendControlTokenValidationResponse&,
                           const BackendControlTokenValidationResponse&) = default;
};

std::expected<protocol::ControlResult, LocalApiError> run_telemetry_control(
    const LocalDaemon& daemon, const protocol::command::TelemetryControl& command,
    const DetectionBounds& detection = {});

// The backend base URL of the command: KRELO_API_BASE_URL when set (refused
// unless trusted), else a request base URL that is one of the built-in ones
// or continues one with "/", else the built-in default.
std::expected<std::string, LocalApiError> telemetry_control_base_url(const std::optional<std::string>& requested);

// The token's own checks: three "."-separated segments, the middle one
// unpadded base64url of a JSON object whose `type` is "apps_control", whose
// `source` and `action` are the command's, and whose integer `exp` lies after
// `now_seconds`. The reason for a refusal (never the token), or none.
std::optional<std::string> control_token_refusal(std::string_view token, protocol::SourceKind source,
                                                 protocol::TelemetryControlAction action, std::uint64_t now_seconds);

// InvalidRequest "{field} is required for telemetry control" unless present and not blank.
std::expected<void, LocalApiError> require_non_empty_field(const std::optional<std::string>& value,
                                                           std::string_view field);

// "http://" + host, then the end, ":" or "/".
bool has_loopback_http_origin(std::string_view url, std::string_view host);

// The marker for the new key, POSTed to the endpoint's /v1/metrics with
// "X-API-Key" and "X-Krelo-Verification: true"; only a built-in backend
// origin or plain http on localhost or 127.0.0.1 is accepted.
std::expected<std::string, LocalApiError> emit_api_key_verification_marker(
    std::string_view otlp_endpoint, std::string_view ingest_key, protocol::SourceKind source, std::string_view key_id,
    const std::optional<std::string>& organization_id);

}  // namespace krelo::service

KRELO_RECORD(krelo::service::BackendControlTokenValidationResponse);
