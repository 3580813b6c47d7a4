// Whether a source's telemetry is set up on this machine: a telemetry key in
// the key store, else relay device credentials (binding and secret) that list
// the source. Computed here, above the folders that may not reach the key
// store, and handed down to the state operations before they take the lock.
#pragma once

#include <optional>

#include "krelo-service/health/source_health.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

// Absent for pi; a key-store error counts as no key, credentials that do not
// load count as not listing the source.
std::optional<bool> telemetry_configured_for_source(protocol::SourceKind source);

// Both answers at once; the relay device credentials are loaded at most once.
TelemetryConfiguration current_telemetry_configuration();

}  // namespace krelo::service
