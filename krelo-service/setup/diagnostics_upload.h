// Sending the local diagnostics bundle to Krelo support, authorised either
// by a support claim the user got from support (no sign-in needed) or by the
// setup run of a signed-in machine.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "krelo-service/state/local_api_error.h"
#include "protocol/diagnostics.h"

namespace krelo::service {

struct SupportClaimAuth {
    std::string claim;  // normalised; sent only in X-Krelo-Support-Claim
};
struct SetupRunUploadAuth {
    std::string setup_run_id;
    std::string token;  // sent only in X-Krelo-Setup-Run-Token
};
using DiagnosticsUploadAuth = std::variant<SupportClaimAuth, SetupRunUploadAuth>;

// None stays none; trimmed; empty: "diagnostics support claim cannot be
// empty"; over 128 bytes or holding a control character (it travels in a
// request header): "diagnostics support claim is invalid".
std::expected<std::optional<std::string>, LocalApiError> normalize_support_claim(
    const std::optional<std::string>& claim);

// POSTs the bundle (its own report still the local-only one) with the
// approval summary and the client; the uploaded report, with the daemon's
// current time when the backend gives none.
std::expected<protocol::DiagnosticsUploadReport, LocalApiError> upload_diagnostics_bundle(
    const std::string& base_url, const protocol::DiagnosticsBundle& bundle, const DiagnosticsUploadAuth& auth);

}  // namespace krelo::service
