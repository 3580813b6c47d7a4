/*
 * Checks whether each Pi model route has recent telemetry at the backend and folds the answers
 * into one result for the source. run_pi_route_verification copies the credentials, the routes are
 * checked one after another, and fold_pi_route_results sums up. A route that signs in by
 * subscription OAuth takes the passive path, which asks only about recent usage; the others run
 * the pi command first and then wait for its telemetry. Both paths upload any new or recent
 * session files before asking the backend. Credentials are passed by reference from route to
 * route, so a change made during one check is seen by the next.
 */
#include "krelo-service/sources/pi_route_verification.h"

#include <sys/stat.h>

#include <cstdio>
#include <iterator>

#include "krelo-core/calendar.h"
#include "krelo-core/clock.h"
#include "krelo-service/sources/install_exchanges.h"
#include "krelo-service/sources/pi_import_run.h"

namespace krelo::service {
namespace {

namespace fs = std::filesystem;
using protocol::SourceKind;
using protocol::SourceRouteVerificationResult;
using protocol::SourceVerificationResult;
using Status = protocol::SourceVerificationStatus;

// Shared by the file cutoff and the backend window so that both cover the same 21,600 seconds.
constexpr std::int64_t kPassiveWindowSeconds = 6 * 60 * 60;

// The route's own fields and its identity hints, as every route result starts.
SourceRouteVerificationResult route_result(const PiRoute& route) {
    SourceRouteVerificationResult r;
    // The default route's "default" names are placeholders, so provider and model stay unset for
    // it.
    if (!is_default_pi_route(route)) {
        r.provider = route.provider;
        r.model = route.model;
    }
    r.model_provider = route.model_provider;
    r.billing_provider = route.billing_provider;
    r.billing_channel = route.billing_channel;
    r.auth_mode = route.auth_mode;
    r.gateway_provider = route.gateway_provider;
    r.subscription_product = route.subscription_product;
    r.source_category = route.source_category;
    if (auto auth = pi_agent_auth()) {
        PiRouteHints hints = pi_route_identity_hints(auth, route);
        r.account_identifier_hash = std::move(hints.account_identifier_hash);
        r.organization_identifier_hash = std::move(hints.organization_identifier_hash);
        r.credential_fingerprint_hash = std::move(hints.credential_fingerprint_hash);
        r.billing_identity_evidence = std::move(hints.billing_identity_evidence);
        r.billing_identity_confidence = hints.billing_identity_confidence;
    }
    return r;
}

void set_live_smoke(SourceRouteVerificationResult& r, const SmokeResult& smoke) {
    r.command_found = smoke.command_found;
    r.command_succeeded = smoke.command_succeeded;
    r.exit_status = smoke.exit_status;
    r.duration_ms = smoke.duration_ms;
    r.diagnostic = smoke.diagnostic;
    r.local_session_observed = smoke.local_session_observed;
}

// No command is run on the passive path: found is set and succeeded is not, with no exit status
// and a zero duration, so readers must judge such a route by verified, not by command_succeeded.
void set_passive_smoke(SourceRouteVerificationResult& r, bool local_session_observed) {
    r.command_found = true;
    r.command_succeeded = false;
    r.exit_status = std::nullopt;
    r.duration_ms = 0;
    r.diagnostic = std::nullopt;
    r.local_session_observed = local_session_observed;
}

// verified follows the status here, so a caller that needs another value must set it after this
// call, as pi_route_passive_result and pi_route_result_from_backend_error do.
void set_outcome(SourceRouteVerificationResult& r, Status status, std::string code, std::optional<std::string> error_code,
                 std::string text) {
    r.status = status;
    r.verified = status == Status::Verified;
    r.error_code = std::move(error_code);
    r.message = {std::move(code), std::move(text)};
}

// Called before the verdict is looked at, so an unverified live route still reports the count and
// last record the backend returned.
void set_answer(SourceRouteVerificationResult& r, const SetupRunVerificationResponse& answer) {
    r.records_seen = answer.records_seen;
    r.last_record_id = answer.last_record_id;
    r.last_received_at = answer.last_received_at;
}

// The default route gets no filters, since its placeholder model name would otherwise be sent as a
// real one; other routes narrow by model, model provider and billing provider, not by
// route.provider.
std::optional<SetupRunVerificationFilters> route_filters(const PiRoute& route) {
    if (is_default_pi_route(route)) return std::nullopt;
    return SetupRunVerificationFilters{route.model, route.model_provider, route.billing_provider};
}

// Upload problems never change a route's outcome; one line says what happened.
void upload_sessions(std::string_view base_url, const PiRoute& route, const std::vector<fs::path>& files,
                     std::string_view failure_prefix) {
    // A token failure is carried into the same expected as an upload failure, so a single branch
    // below reports both, and the session files are not read without a token.
    auto token = issue_source_relay_token(base_url, SourceKind::Pi);
    std::expected<protocol::json::Value, LocalApiError> uploaded =
        token ? upload_pi_import_run(base_url, *token, route, files)
              : std::expected<protocol::json::Value, LocalApiError>(std::unexpected(token.error()));
    if (!uploaded)
        std::fprintf(stderr, "%.*s%s\n", static_cast<int>(failure_prefix.size()), failure_prefix.data(),
                     uploaded.error().to_string().c_str());
}

std::string records_text(std::uint64_t n) { return std::to_string(n); }

SourceRouteVerificationResult live_check(std::string_view base_url, SetupRunCredentials& credentials,
                                         const PiRoute& route, const VerificationBounds& bounds) {
    // The file snapshot and the start time are both taken before the command runs; taken later,
    // its new files would look old and its telemetry could fall before the window.
    const PiSessionFiles before = pi_session_files();
    const std::string smoke_start = core::now_rfc3339();
    const std::string label = pi_route_label(route);
    std::optional<SmokeResult> ran =
        run_bounded_command("pi", pi_smoke_arguments(route), "Pi", true, before.size(), bounds.smoke);
    SourceRouteVerificationResult r = route_result(route);
    if (!ran) {
        // The daemon is ending: no smoke outcome. The result is never
        // recorded or sent (both refuse once the daemon is ending).
        set_outcome(r, Status::Failed, "service_ending", "service_ending",
                    "Pi route " + label + " was not verified: the service is ending.");
        r.smoke_after = smoke_start;
        return r;
    }
    const SmokeResult& smoke = *ran;
    set_live_smoke(r, smoke);
    // A failed command ends the check here: nothing is uploaded and the backend is not asked, so
    // records_seen keeps its initial value.
    if (!smoke.command_succeeded) {
        std::string code = smoke.error_code.value_or("smoke_command_failed");
        set_outcome(r, Status::Failed, code, code, "Pi route " + label + " failed smoke: " + smoke.message);
        r.smoke_after = smoke_start;
        return r;
    }
    std::vector<fs::path> created;
    const PiSessionFiles after = pi_session_files();
    // Both sets are ordered the same way, as set_difference requires. With before {a, b} and after
    // {a, b, c} only c is uploaded; a session appended to an existing file is not counted as
    // created.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(created));
    if (!created.empty()) upload_sessions(base_url, route, created, "Pi route smoke session import failed: ");

    auto answer = wait_for_setup_run_verification_with_refresh_mut(base_url, credentials, SourceKind::Pi, smoke_start,
                                                                   route_filters(route), bounds.wait);
    if (!answer) return pi_route_result_from_backend_error(route, smoke, smoke_start, answer.error());
    set_answer(r, *answer);
    r.smoke_after = answer->smoke_after;
    if (answer->verified) {
        set_outcome(r, Status::Verified, "verified", std::nullopt,
                    "Saw " + records_text(answer->records_seen) + " recent Pi telemetry records for " + label + ".");
    } else {
        // An unknown local_session_observed counts as false. The two codes tell a session that was
        // written but not matched from one that was not seen.
        std::string code = smoke.local_session_observed.value_or(false) ? "pi_session_created_not_uploaded"
                                                                        : "pi_no_local_session_created";
        set_outcome(r, Status::NoFreshTelemetry, code, code,
                    "Pi route " + label + " completed smoke, but Krelo did not receive matching telemetry.");
    }
    return r;
}

std::vector<fs::path> recent_session_files(const PiSessionFiles& files) {
    // Nanoseconds are cut to whole seconds to compare with st_mtim.tv_sec. At 1,700,000,000 the
    // cutoff is 1,699,978,400, and a file modified at exactly that second counts as recent.
    std::int64_t cutoff = core::now_epoch_nanos() / 1'000'000'000 - kPassiveWindowSeconds;
    if (cutoff < 0) cutoff = 0;
    std::vector<fs::path> recent;
    for (const fs::path& file : files) {
        struct stat st{};
        if (::stat(file.c_str(), &st) != 0) continue;
        if (st.st_mtim.tv_sec >= cutoff) recent.push_back(file);
    }
    return recent;
}

SourceRouteVerificationResult passive_check(std::string_view base_url, SetupRunCredentials& credentials,
                                            const PiRoute& route) {
    // Fixed before the upload so the time spent uploading does not move the window.
    const std::string window_start = pi_passive_window_start();
    const std::string label = pi_route_label(route);
    const PiSessionFiles files = pi_session_files();
    if (auto recent = recent_session_files(files); !recent.empty())
        upload_sessions(base_url, route, recent, "Pi passive route session import failed (non-fatal): ");
    // Tells whether there is a session file at all, however old; the six-hour cutoff only limits
    // what is uploaded.
    const bool observed = !files.empty();
    const auto filters = route_filters(route);
    // The lambda takes the credentials as a parameter rather than capturing them, so a repeated
    // call after a refresh can use the new token.
    auto answer = call_setup_run_with_refresh(std::string(base_url), credentials, [&](const SetupRunCredentials& c) {
        return get_setup_run_verification_with_base(base_url, c.connection.setup_run_id, c.token, SourceKind::Pi,
                                                    window_start, filters);
    });
    if (!answer) return pi_route_result_from_backend_error(route, std::nullopt, window_start, answer.error(), observed);
    if (answer->verified)
        return pi_route_passive_result(route, false, true, answer->records_seen, answer->last_record_id,
                                       answer->last_received_at, window_start, std::nullopt,
                                       "Saw " + records_text(answer->records_seen) + " recent Pi telemetry record(s) for " +
                                           label +
                                           " (verified from observed usage; no live smoke for this rotating-OAuth "
                                           "route).",
                                       observed);
    // An answer without a match is reported as a warning asking for sign-in, with zero records and
    // no last record whatever the answer held.
    return pi_route_passive_result(route, true, false, 0, std::nullopt, std::nullopt, window_start,
                                   "pi_oauth_reauth_required",
                                   "Pi route " + label +
                                       " needs a provider re-sign-in: no recent telemetry, and Krelo can't live-probe a "
                                       "rotating-OAuth route. Run `krelo fix --app pi` for recovery steps.",
                                   observed);
}

}  // namespace

bool is_default_pi_route(const PiRoute& route) { return route.provider == "default" && route.model == "default"; }

PiRoute default_pi_route() {
    PiRoute r;
    r.provider = "default";
    r.model = "default";
    r.source_category = "unknown";
    return r;
}

std::string pi_route_label(const PiRoute& route) {
    return is_default_pi_route(route) ? "default route" : route.provider + " / " + route.model;
}

// Both fields must match; an absent one compares unequal, so OAuth on another channel, or with no
// channel given, goes to live_check.
bool is_rotating_oauth_pi_route(const PiRoute& route) {
    return route.auth_mode == "oauth" && route.billing_channel == "subscription";
}

std::vector<std::string> pi_smoke_arguments(const PiRoute& route) {
    std::vector<std::string> args{"--no-builtin-tools", "--no-context-files", "--print"};
    if (!is_default_pi_route(route)) {
        args.insert(args.end(), {"--provider", route.provider, "--model", route.model});
        if (route.thinking_level) args.insert(args.end(), {"--thinking", *route.thinking_level});
    }
    // The prompt comes last, after the options. With provider p, model m and no thinking level the
    // list ends in --provider p --model m and the prompt.
    args.emplace_back(kSmokePrompt);
    return args;
}

std::string pi_passive_window_start() {
    return core::format_rfc3339(core::instant_from_epoch_ms(core::now_epoch_ms() - kPassiveWindowSeconds * 1000));
}

SourceRouteVerificationResult pi_route_passive_result(const PiRoute& route, bool reauth_required, bool verified,
                                                      std::uint64_t records_seen,
                                                      std::optional<std::string> last_record_id,
                                                      std::optional<std::string> last_received_at,
                                                      std::string smoke_after, std::optional<std::string> error_code,
                                                      std::string message_text, bool local_session_observed) {
    SourceRouteVerificationResult r = route_result(route);
    set_passive_smoke(r, local_session_observed);
    // Copied before error_code is moved in the next statement; without an error the message code
    // is "verified".
    std::string code = error_code.value_or("verified");
    set_outcome(r, reauth_required ? Status::Warning : Status::Verified, std::move(code), std::move(error_code),
                std::move(message_text));
    // Replaces the value set_outcome derived from the status, so the order of these two matters.
    r.verified = verified;
    r.records_seen = records_seen;
    r.last_record_id = std::move(last_record_id);
    r.last_received_at = std::move(last_received_at);
    r.smoke_after = std::move(smoke_after);
    return r;
}

SourceRouteVerificationResult pi_route_result_from_backend_error(const PiRoute& route,
                                                                 const std::optional<SmokeResult>& smoke,
                                                                 std::optional<std::string> smoke_after,
                                                                 const LocalApiError& error,
                                                                 bool passive_session_observed) {
    // Uses smoke_after while it still holds its value; it is moved into the result only at the
    // end.
    SourceVerificationResult mapped =
        verification_result_for_backend_error_with_config(SourceKind::Pi, {}, smoke_after, error);
    SourceRouteVerificationResult r = route_result(route);
    if (smoke) set_live_smoke(r, *smoke);
    else set_passive_smoke(r, passive_session_observed);
    set_outcome(r, mapped.status, mapped.message.code, mapped.message.code,
                "Pi route " + pi_route_label(route) + " could not be verified: " + mapped.message.text);
    r.verified = false;
    r.smoke_after = std::move(smoke_after);
    return r;
}

SourceRouteVerificationResult run_one_pi_route_verification(std::string_view base_url,
                                                            SetupRunCredentials& credentials, const PiRoute& route,
                                                            const VerificationBounds& bounds) {
    if (is_rotating_oauth_pi_route(route)) return passive_check(base_url, credentials, route);
    return live_check(base_url, credentials, route, bounds);
}

// Counts verified routes as v and unverified ones that need sign-in as r, then picks the status
// from v, r and n. With n = 3: v = 3 is Verified; v = 0, r = 3 is the sign-in warning; v = 0, r =
// 0 is Failed; a mix such as v = 2, r = 1 or v = 0, r = 1 is a general warning. out.verified needs
// just one verified route, so it can be true with status Warning.
SourceVerificationResult fold_pi_route_results(std::vector<SourceRouteVerificationResult> routes) {
    const std::size_t n = routes.size();
    std::size_t v = 0, r = 0;
    SourceVerificationResult out;
    out.source = SourceKind::Pi;
    const SourceRouteVerificationResult* latest = nullptr;
    for (const auto& route : routes) {
        if (route.verified) ++v;
        else if (route.error_code == "pi_oauth_reauth_required") ++r;
        out.records_seen += route.records_seen;
        // The newest record wins and a tie goes to the later route. The timestamps are compared as
        // text, which gives time order only while they share one format and offset.
        if (route.last_received_at && (latest == nullptr || *route.last_received_at >= *latest->last_received_at))
            latest = &route;
        // Keeps the earliest start, so the combined window covers that of each route that has one.
        if (route.smoke_after && (!out.smoke_after || *route.smoke_after < *out.smoke_after))
            out.smoke_after = route.smoke_after;
    }
    if (latest != nullptr) {
        out.last_record_id = latest->last_record_id;
        out.last_received_at = latest->last_received_at;
    }
    out.verified = v > 0;
    if (v == n) {
        out.status = Status::Verified;
        out.message = {"verified", "Verified " + std::to_string(n) + " Pi model routes."};
    } else if (v == 0 && r == n) {
        out.status = Status::Warning;
        out.message = {"pi_oauth_reauth_required",
                       "Re-sign in to the Pi provider, then re-run Verify \u2014 Krelo can't re-mint a rotating provider "
                       "OAuth token."};
    } else if (v == 0 && r == 0) {
        out.status = Status::Failed;
        out.message = {"pi_route_smoke_failed", "No Pi model routes passed smoke verification."};
    } else {
        out.status = Status::Warning;
        out.message = {"pi_route_warnings", "Verified " + std::to_string(v) + " of " + std::to_string(n) +
                                                " Pi model routes; review the remaining routes (re-sign in if a "
                                                "provider asks)."};
    }
    out.route_results = std::move(routes);
    return out;
}

SourceVerificationResult run_pi_route_verification_with_credentials(std::string_view base_url,
                                                                    SetupRunCredentials& credentials,
                                                                    const VerificationBounds& bounds) {
    std::vector<PiRoute> routes = pi_smoke_routes();
    // Keeps the list non-empty: with zero routes the fold would take its v == n branch and give
    // status Verified though nothing was checked.
    if (routes.empty()) routes.push_back(default_pi_route());
    std::vector<SourceRouteVerificationResult> results;
    for (const PiRoute& route : routes) results.push_back(run_one_pi_route_verification(base_url, credentials, route, bounds));
    return fold_pi_route_results(std::move(results));
}

SourceVerificationResult run_pi_route_verification(std::string_view base_url,
                                                   const core::LocalConnectionBinding& connection,
                                                   std::string_view token, const VerificationBounds& bounds) {
    // The copy takes any changes made to the credentials during the run, so the caller's token and
    // connection stay as they were.
    SetupRunCredentials copy{std::string(token), connection};
    return run_pi_route_verification_with_credentials(base_url, copy, bounds);
}

}  // namespace krelo::service
