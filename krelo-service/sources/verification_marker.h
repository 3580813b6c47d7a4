// The synthetic verification marker: one OTLP/JSON metric
// "krelo.verification.smoke" tagged with a marker id the backend can find
// again, proving that it accepts telemetry for a source. The install action
// sends it to the backend's own OTLP metrics path with a relay token;
// telemetry control sends the same body, with other attributes, to an
// organisation's endpoint with an ingest key.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "krelo-service/state/local_api_error.h"
#include "protocol/json/value.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

// "m3-{source}-{epoch milliseconds}".
std::string verification_marker_id(protocol::SourceKind source, std::int64_t epoch_ms);

// The metrics export request; optional attributes are left out when absent
// and copied unchanged when given.
protocol::json::Value verification_marker_body(protocol::SourceKind source, const std::optional<std::string>& setup_run_id,
                                               const std::optional<std::string>& machine_id,
                                               std::string_view marker_id, const std::optional<std::string>& key_id,
                                               const std::optional<std::string>& organization_id);

// A relay token for the source, then one marker POSTed to {base}/v1/metrics
// with "Authorization: Bearer …" and "X-Krelo-Verification: true". The marker
// id, or the first error (nothing is posted without a token).
std::expected<std::string, LocalApiError> emit_setup_run_verification_marker(
    std::string_view base_url, protocol::SourceKind source, const std::optional<std::string>& setup_run_id,
    const std::optional<std::string>& machine_id);

}  // namespace krelo::service
