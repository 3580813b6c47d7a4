// Asking the backend whether a source's telemetry arrived: one GET of the
// setup run's verification state since a given time, a poll every 2 seconds
// for about 110 seconds until fresh records are reported, one setup-run token
// refresh around a whole wait, and the builders every verification path uses
// for its SourceVerificationResult (the backend-error mapping and the result
// of a failed smoke prompt among them).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "krelo-core/account_store.h"
#include "krelo-service/backend/setup_run_credentials.h"
#include "krelo-service/sources/smoke_prompt.h"
#include "krelo-service/state/local_api_error.h"
#include "protocol/codec.h"
#include "protocol/repair.h"
#include "protocol/shared_enums.h"
#include "protocol/source_config.h"

namespace krelo::service {

struct SetupRunVerificationResponse {
    bool verified = false;
    std::uint64_t records_seen = 0;
    std::optional<std::string> last_record_id;
    std::optional<std::string> last_received_at;
    std::string smoke_after;  // as the backend reports it
    friend bool operator==(const SetupRunVerificationResponse&, const SetupRunVerificationResponse&) = default;
};

// Narrows the query to one Pi model route.
struct SetupRunVerificationFilters {
    std::optional<std::string> model;
    std::optional<std::string> model_provider;
    std::optional<std::string> billing_provider;
};

struct VerificationWaitTiming {
    std::chrono::milliseconds poll_interval = std::chrono::seconds(2);
    std::chrono::milliseconds limit = std::chrono::seconds(110);  // checked after each unverified answer
};

// The bounds of a verification's smoke prompt and backend wait; tests shorten them.
struct VerificationBounds {
    SmokeBounds smoke;
    VerificationWaitTiming wait;
};

inline constexpr std::chrono::milliseconds kVerificationRequestTimeout = std::chrono::seconds(120);

// GET /api/v1/setup-runs/{run}/local-client/verification?source=…&smoke_after=…
// (then model, model_provider, billing_provider when given) with the
// setup-run token; one request.
std::expected<SetupRunVerificationResponse, LocalApiError> get_setup_run_verification_with_base(
    std::string_view base_url, std::string_view setup_run_id, std::string_view token, protocol::SourceKind source,
    std::string_view smoke_after, const std::optional<SetupRunVerificationFilters>& filters);

// Polls until an answer is verified or the limit has passed (the last
// answer), or a request fails. A token error leads to one refresh (which
// replaces the caller's credentials) and one more whole wait.
std::expected<SetupRunVerificationResponse, LocalApiError> wait_for_setup_run_verification_with_refresh_mut(
    std::string_view base_url, SetupRunCredentials& credentials, protocol::SourceKind source,
    std::string_view smoke_after, const std::optional<SetupRunVerificationFilters>& filters,
    const VerificationWaitTiming& timing = {});

// The same on copies: a refresh is not handed back (it is stored already).
std::expected<SetupRunVerificationResponse, LocalApiError> wait_for_verification_with_refresh(
    std::string_view base_url, const core::LocalConnectionBinding& connection, std::string_view token,
    protocol::SourceKind source, std::string_view smoke_after, const VerificationWaitTiming& timing = {});

protocol::SourceVerificationResult verification_result_with_config(
    protocol::SourceKind source, protocol::SourceConfigState config, protocol::SourceVerificationStatus status,
    bool verified, std::uint64_t records_seen, std::optional<std::string> last_record_id,
    std::optional<std::string> last_received_at, std::optional<std::string> smoke_after, std::string code,
    std::string detail);

// The first matching rule: no setup-run connection, a 401 that says
// "expired", any other 401, a 404, another rejection, anything else.
protocol::SourceVerificationResult verification_result_for_backend_error_with_config(
    protocol::SourceKind source, protocol::SourceConfigState config, std::optional<std::string> smoke_after,
    const LocalApiError& error);

// "warning" for a usage limit, else "failed"; the smoke's code and message.
protocol::SourceVerificationResult smoke_failure_verification_result_with_config(
    protocol::SourceKind source, protocol::SourceConfigState config, const SmokeResult& smoke,
    std::optional<std::string> smoke_after);

}  // namespace krelo::service

KRELO_RECORD(krelo::service::SetupRunVerificationResponse);
