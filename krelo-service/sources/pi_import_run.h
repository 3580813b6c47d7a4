// Pi's session files (one JSON Lines file per conversation below
// ~/.pi/agent/sessions) and their upload as one import run, tagged with one
// model route's billing attributes, so the backend can import a route's usage
// before it is asked whether matching telemetry arrived.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "krelo-service/sources/pi_routes.h"
#include "krelo-service/state/local_api_error.h"
#include "protocol/json/value.h"

namespace krelo::service {

using PiSessionFiles = std::set<std::filesystem::path>;  // ordered component by component

// Every regular file ending in ".jsonl" at any depth below the sessions
// directory, links followed; a directory reached twice (a link cycle) is
// walked once. Empty when the directory is missing or unreadable.
PiSessionFiles pi_session_files();
void collect_pi_session_files(const std::filesystem::path& path, PiSessionFiles& files);

// Field names and file names with line feeds, carriage returns and double
// quotes written "_".
std::string sanitize_multipart_param(std::string_view text);

// The multipart/form-data body: the route's present text fields
// (billing_provider, model_provider, billing_channel, auth_mode,
// gateway_provider, subscription_product), one "files" part per file
// ("application/x-ndjson"), the closing delimiter; CRLF line ends.
// LocalOperationFailed with the system's text alone when a file cannot be read.
std::expected<std::string, LocalApiError> pi_import_run_body(std::string_view boundary, const PiRoute& route,
                                                            const std::vector<std::filesystem::path>& files);

// "krelo-pi-route-" and the epoch milliseconds.
std::string pi_import_run_boundary(std::int64_t epoch_ms);

// POST {base}/api/v1/pi/import-runs with the relay token; the answer as JSON.
std::expected<protocol::json::Value, LocalApiError> upload_pi_import_run(
    std::string_view base_url, std::string_view relay_token, const PiRoute& route,
    const std::vector<std::filesystem::path>& files);

}  // namespace krelo::service
