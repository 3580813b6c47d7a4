/*
 * Polls the backend for a source's telemetry and turns answers, backend errors and failed smoke
 * prompts into one result type. Both wait functions lead to `one_wait`, which repeats the single
 * GET; the retry after a token error sits outside that loop, so a refreshed token starts a new
 * wait with its own limit. An unverified answer is a value, not an error: callers have to test
 * `verified` as well as the expected. The result builders further down do no I/O and all end in
 * `verification_result_with_config`.
 */
#include "krelo-service/sources/verification_wait.h"

#include <thread>

#include "krelo-core/http_client.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/backend/query_params.h"
#include "protocol/record_codec.h"
#include "protocol/text.h"

template <>
struct krelo::protocol::Record<krelo::service::SetupRunVerificationResponse> {
    using T = krelo::service::SetupRunVerificationResponse;
    static constexpr std::string_view name = "SetupRunVerificationResponse";
    // The array form carries no names, so the order here is what gives each element its meaning:
    // element 0 is `verified`, element 4 is `smoke_after`. Reordering the entries would change how
    // such an answer is read.
    static constexpr auto fields =
        std::tuple{field("verified", &T::verified, Write::Always, Read::Required),
                   field("records_seen", &T::records_seen, Write::Always, Read::Required),
                   field("last_record_id", &T::last_record_id, Write::NullWhenAbsent, Read::Optional),
                   field("last_received_at", &T::last_received_at, Write::NullWhenAbsent, Read::Optional),
                   field("smoke_after", &T::smoke_after, Write::Always, Read::Required)};
};

// The backend may answer with an object or an array of the five values.
KRELO_RECORD_CODEC_OR_SEQUENCE(krelo::service::SetupRunVerificationResponse);

namespace krelo::service {
namespace {

using protocol::SourceVerificationResult;
using protocol::SourceVerificationStatus;
using Status = SourceVerificationStatus;

using Answer = std::expected<SetupRunVerificationResponse, LocalApiError>;

// The first request goes out at once, so even a zero limit yields one answer. With the default
// timing and instant answers, requests start at about 0, 2, 4 … 110 seconds, roughly 56 in all.
// The limit does not interrupt a request in flight, so a slow last request can carry the wait past
// it.
Answer one_wait(std::string_view base_url, const SetupRunCredentials& credentials, protocol::SourceKind source,
                std::string_view smoke_after, const std::optional<SetupRunVerificationFilters>& filters,
                const VerificationWaitTiming& timing) {
    // The steady clock keeps the limit correct when the system time is changed during the wait.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto answer = get_setup_run_verification_with_base(base_url, credentials.connection.setup_run_id,
                                                           credentials.token, source, smoke_after, filters);
        // An error is returned without another poll, which lets the refresh wrapper around this
        // loop see a rejected token straight away. The test for an error has to come first, since
        // `answer->verified` needs a value.
        if (!answer || answer->verified) return answer;
        // Testing after the request and before the sleep hands back the newest answer with its
        // record counts, and avoids a last sleep that no request would follow.
        if (std::chrono::steady_clock::now() - start >= timing.limit) return answer;
        std::this_thread::sleep_for(timing.poll_interval);
    }
}

// The common shape of a result for which there is no backend answer: not verified, zero records,
// no last record.
SourceVerificationResult failed_result(protocol::SourceKind source, protocol::SourceConfigState config, Status status,
                                       std::optional<std::string> smoke_after, std::string code, std::string detail) {
    return verification_result_with_config(source, std::move(config), status, false, 0, std::nullopt, std::nullopt,
                                           std::move(smoke_after), std::move(code), std::move(detail));
}

}  // namespace

Answer get_setup_run_verification_with_base(std::string_view base_url, std::string_view setup_run_id,
                                            std::string_view token, protocol::SourceKind source,
                                            std::string_view smoke_after,
                                            const std::optional<SetupRunVerificationFilters>& filters) {
    QueryParams query{{"source", std::string(protocol::wire_name(source))}, {"smoke_after", std::string(smoke_after)}};
    // Each filter is independent of the others, so a query may carry the model without either
    // provider.
    if (filters) {
        if (filters->model) query.emplace_back("model", *filters->model);
        if (filters->model_provider) query.emplace_back("model_provider", *filters->model_provider);
        if (filters->billing_provider) query.emplace_back("billing_provider", *filters->billing_provider);
    }
    const std::string url =
        url_with_query_params(setup_run_url(base_url, setup_run_id, "/local-client/verification"), query);
    // The token goes in a header and so stays out of the URL. The timeout applies to this one
    // request and is separate from the polling limit of the wait around it.
    return backend_request_for<SetupRunVerificationResponse>(
        url, std::nullopt, {{kSetupRunTokenHeader, std::string(token)}}, kVerificationRequestTimeout);
}

Answer wait_for_setup_run_verification_with_refresh_mut(std::string_view base_url, SetupRunCredentials& credentials,
                                                        protocol::SourceKind source, std::string_view smoke_after,
                                                        const std::optional<SetupRunVerificationFilters>& filters,
                                                        const VerificationWaitTiming& timing) {
    // The lambda must use `c` and not the outer `credentials`, because `c` is what the wrapper
    // supplies for each attempt. `smoke_after` stays the same across both attempts, so records
    // that arrived during the first wait still count in the second. A token rejected 100 seconds
    // into a default wait is followed by up to 110 more seconds of polling.
    return call_setup_run_with_refresh(std::string(base_url), credentials, [&](const SetupRunCredentials& c) {
        return one_wait(base_url, c, source, smoke_after, filters, timing);
    });
}

Answer wait_for_verification_with_refresh(std::string_view base_url, const core::LocalConnectionBinding& connection,
                                          std::string_view token, protocol::SourceKind source,
                                          std::string_view smoke_after, const VerificationWaitTiming& timing) {
    // The fields are filled by position, token first and connection second.
    SetupRunCredentials copy{std::string(token), connection};
    return wait_for_setup_run_verification_with_refresh_mut(base_url, copy, source, smoke_after, std::nullopt, timing);
}

// Three neighbouring parameters are optional strings, so the compiler accepts them in a wrong
// order: last record id, last received time, then smoke time. The smoke time is the backend's own
// value when it answered, and the locally taken one when the smoke or the request failed.
SourceVerificationResult verification_result_with_config(protocol::SourceKind source, protocol::SourceConfigState config,
                                                         Status status, bool verified, std::uint64_t records_seen,
                                                         std::optional<std::string> last_record_id,
                                                         std::optional<std::string> last_received_at,
                                                         std::optional<std::string> smoke_after, std::string code,
                                                         std::string detail) {
    SourceVerificationResult r;
    r.source = source;
    r.config = std::move(config);
    r.status = status;
    r.verified = verified;
    r.records_seen = records_seen;
    r.last_record_id = std::move(last_record_id);
    r.last_received_at = std::move(last_received_at);
    r.smoke_after = std::move(smoke_after);
    r.message = {std::move(code), std::move(detail)};
    return r;
}

SourceVerificationResult verification_result_for_backend_error_with_config(protocol::SourceKind source,
                                                                           protocol::SourceConfigState config,
                                                                           std::optional<std::string> smoke_after,
                                                                           const LocalApiError& error) {
    // The lambda moves `config` and `smoke_after` out of the parameters, so it may run once per
    // call. Each branch below returns its result directly, which keeps to that.
    auto result = [&](Status status, const char* code, const char* detail) {
        return failed_result(source, std::move(config), status, std::move(smoke_after), code, detail);
    };
    constexpr const char* kExpired =
        "Your Krelo session has expired. Use Sign in in the Krelo app, then try verifying again.";
    if (error.kind() == LocalApiErrorKind::SetupRunConnectionMissing)
        return result(Status::ReconnectRequired, "setup_run_connection_missing",
                      "This Mac needs a fresh Krelo sign-in. Use Sign in in the Krelo app, then try verifying again.");
    const auto& details = error.backend_details();
    // The details are optional and are tested before use. A backend error without them falls
    // through to the "unavailable" result at the end.
    if (error.kind() == LocalApiErrorKind::Backend && details) {
        if (details->status == 401) {
            // Lowercasing lets an excerpt such as "Token Expired" match. Without an excerpt the
            // code is `setup_run_token_invalid`; the user sees the same text for both codes.
            bool expired = details->body_excerpt &&
                           protocol::text::ascii_lower(*details->body_excerpt).find("expired") != std::string::npos;
            return result(Status::ReconnectRequired, expired ? "setup_run_token_expired" : "setup_run_token_invalid",
                          kExpired);
        }
        if (details->status == 404)
            return result(Status::ReconnectRequired, "setup_run_missing",
                          "We can't find an active Krelo session for this Mac. Use Sign in in the Krelo app, then try "
                          "verifying again.");
        // This test follows the 401 and 404 tests so that those statuses keep their own codes
        // whatever kind they carry. A rejected 403, for example, ends here.
        if (details->kind == BackendErrorKind::Rejected)
            return result(Status::Failed, "verification_service_rejected",
                          "Krelo couldn't verify this source. Use Sign in in the Krelo app to refresh your session, "
                          "then try again.");
    }
    return result(Status::Failed, "verification_service_unavailable",
                  "Could not reach Krelo verification. Check your network and retry.");
}

SourceVerificationResult smoke_failure_verification_result_with_config(protocol::SourceKind source,
                                                                        protocol::SourceConfigState config,
                                                                        const SmokeResult& smoke,
                                                                        std::optional<std::string> smoke_after) {
    // An absent error code compares unequal to the literal and so gives Failed. The choice matters
    // to the setup action, which reports a Warning result as a succeeded action.
    const bool usage = smoke.error_code == "usage_limited";
    return failed_result(source, std::move(config), usage ? Status::Warning : Status::Failed, std::move(smoke_after),
                         smoke.error_code.value_or(""), smoke.message);
}

}  // namespace krelo::service
