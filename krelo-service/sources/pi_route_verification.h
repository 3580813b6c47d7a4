// Pi verified route by route: each provider/model route Pi's settings name
// (or the default route) must show that its usage reaches the backend and is
// attributed to it. An ordinary route gets a live smoke prompt through `pi`,
// the session files the run created are uploaded as an import run, and the
// backend is asked for matching telemetry. A route billed to a subscription
// through a rotating OAuth token is never live-probed: it is checked against
// usage already seen in the last six hours. The route results fold into one
// result for source pi. Nothing here fails: every problem is a route result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krelo-core/account_store.h"
#include "krelo-service/backend/setup_run_credentials.h"
#include "krelo-service/sources/pi_routes.h"
#include "krelo-service/sources/smoke_prompt.h"
#include "krelo-service/sources/verification_wait.h"
#include "krelo-service/state/local_api_error.h"
#include "protocol/repair.h"

namespace krelo::service {

// Provider and model both exactly "default".
bool is_default_pi_route(const PiRoute& route);
PiRoute default_pi_route();
// "default route", or "provider / model".
std::string pi_route_label(const PiRoute& route);
// auth_mode "oauth" with billing_channel "subscription".
bool is_rotating_oauth_pi_route(const PiRoute& route);

// The `pi` arguments of a live check.
std::vector<std::string> pi_smoke_arguments(const PiRoute& route);

// "now minus six hours" as "%Y-%m-%dT%H:%M:%SZ", computed in process.
std::string pi_passive_window_start();

// On copies of the binding and token; a refresh is not handed back.
protocol::SourceVerificationResult run_pi_route_verification(std::string_view base_url,
                                                             const core::LocalConnectionBinding& connection,
                                                             std::string_view token,
                                                             const VerificationBounds& bounds = {});
// The credentials are passed through every route, so a token refreshed for
// one serves the next.
protocol::SourceVerificationResult run_pi_route_verification_with_credentials(std::string_view base_url,
                                                                              SetupRunCredentials& credentials,
                                                                              const VerificationBounds& bounds = {});
protocol::SourceRouteVerificationResult run_one_pi_route_verification(std::string_view base_url,
                                                                      SetupRunCredentials& credentials,
                                                                      const PiRoute& route,
                                                                      const VerificationBounds& bounds = {});

// A passive route's result: "warning" when a re-sign-in is needed, else verified.
protocol::SourceRouteVerificationResult pi_route_passive_result(
    const PiRoute& route, bool reauth_required, bool verified, std::uint64_t records_seen,
    std::optional<std::string> last_record_id, std::optional<std::string> last_received_at, std::string smoke_after,
    std::optional<std::string> error_code, std::string message_text, bool local_session_observed);

// A backend error after a live smoke (`smoke` given) or in a passive check.
protocol::SourceRouteVerificationResult pi_route_result_from_backend_error(const PiRoute& route,
                                                                           const std::optional<SmokeResult>& smoke,
                                                                           std::optional<std::string> smoke_after,
                                                                           const LocalApiError& error,
                                                                           bool passive_session_observed = false);

// The aggregate for source pi (route results in route order).
protocol::SourceVerificationResult fold_pi_route_results(std::vector<protocol::SourceRouteVerificationResult> routes);

}  // namespace krelo::service
