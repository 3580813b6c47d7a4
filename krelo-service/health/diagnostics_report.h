// The upload report of a diagnostics bundle that stays on this machine, and
// the bundle's id.
#pragma once

#include <string>
#include <string_view>

#include "protocol/diagnostics.h"

namespace krelo::service {

protocol::DiagnosticsUploadReport diagnostics_local_only_upload_report();
// Keeps ASCII letters and digits in order; everything else is dropped.
std::string ascii_alphanumeric_only(std::string_view text);
// "diag_" and the letters and digits of the time, or "diag_local".
std::string diagnostics_bundle_id(std::string_view generated_at);

}  // namespace krelo::service
