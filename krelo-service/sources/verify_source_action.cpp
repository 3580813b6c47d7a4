/*
 * Carries out a verification as a setup-run action and reports it in three places: an event to the
 * backend, the source's health, and the outcome returned to the caller. The event goes first, so
 * if sending it fails, nothing is recorded. Codex and Claude Code run one smoke prompt and then
 * wait for the backend; Pi takes its own path through `verify_pi`, where the event follows the
 * whole route check. The caller's `credentials` are shared by reference through all steps, so a
 * token refreshed in one is used by the next.
 */
#include "krelo-service/sources/verify_source_action.h"

#include <algorithm>

#include "krelo-core/clock.h"
#include "krelo-core/process_runner.h"
#include "krelo-service/health/source_descriptors.h"
#include "krelo-service/sources/pi_route_verification.h"
#include "krelo-service/sources/telemetry_configuration.h"

namespace krelo::service {
namespace {

using protocol::SourceKind;
using protocol::SourceVerificationResult;
using protocol::json::Object;
using protocol::json::Value;
using Status = protocol::SourceVerificationStatus;

// Absent text becomes an empty Value, so the key stays in the object and readers find the same set
// of fields each time.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// The action does not read the configuration: it names where it lives.
protocol::SourceConfigState action_config_state(SourceKind source) {
    // Every source but Codex gets the Claude path. That holds because `run_verify_source_action`
    // hands Pi to `verify_pi` before this is called.
    protocol::SourceConfigState state;
    state.path_hint = source == SourceKind::Codex ? "~/.codex/config.toml" : "~/.claude/settings.json";
    return state;
}

std::expected<void, LocalApiError> smoke_completed(std::string_view base_url, SetupRunCredentials& credentials,
                                                   const SetupRunActionApiResponse& action,
                                                   std::string status, std::string message, Object details) {
    // A smoke run the daemon's ending refused or cut short is no outcome.
    if (core::termination_begun()) return std::unexpected(LocalApiError::service_ending());
    // The details go through `sorted_object` here, so callers can append fields at the end without
    // minding their place.
    return record_setup_action_event(base_url, credentials, action,
                                     {"smoke.completed", std::move(status), std::move(message),
                                      sorted_object(std::move(details))});
}

std::expected<SetupActionOutcome, LocalApiError> verify_pi(const LocalDaemon& daemon, std::string_view base_url,
                                                           SetupRunCredentials& credentials,
                                                           const SetupRunActionApiResponse& action,
                                                           const VerificationBounds& bounds) {
    const SourceVerificationResult r = run_pi_route_verification_with_credentials(base_url, credentials, bounds);
    // Success is judged by the status, while the result's own `verified` flag is passed on
    // separately in the outcome.
    const bool verified = r.status == Status::Verified;
    const std::size_t total = r.route_results.size();
    // With three routes of which two verified, the fields read total 3, verified 2, failed 1. The
    // subtraction cannot wrap below zero, as both numbers come from the same list; an empty list
    // gives three zeros.
    const std::size_t passed = static_cast<std::size_t>(
        std::count_if(r.route_results.begin(), r.route_results.end(), [](const auto& route) { return route.verified; }));
    // These fields serve both the event and the outcome. The error code and message are filled for
    // anything but Verified, so a warning carries them even though the action counts as succeeded.
    Object fields{{"status", Value(protocol::wire_name(r.status))},
                  {"records_seen", Value(r.records_seen)},
                  {"last_record_id", optional_text(r.last_record_id)},
                  {"last_received_at", optional_text(r.last_received_at)},
                  {"smoke_after", optional_text(r.smoke_after)},
                  {"routes_total", Value(std::uint64_t{total})},
                  {"routes_verified", Value(std::uint64_t{passed})},
                  {"routes_failed", Value(std::uint64_t{total - passed})},
                  {"route_results", protocol::to_value(r.route_results)},
                  {"error_code", verified ? Value() : Value(r.message.code)},
                  {"error_message", verified ? Value() : Value(r.message.text)}};
    // The copy is taken before either side adds its own field: the event gets `source`, the
    // outcome later gets `verified`.
    Object details = fields;
    details.emplace_back("source", Value("pi"));
    // The event tells three cases apart, the outcome below only two: a Warning is sent as
    // "warning" but returned as "succeeded".
    const char* event_status = verified ? "succeeded" : r.status == Status::Warning ? "warning" : "failed";
    if (auto sent = smoke_completed(base_url, credentials, action, event_status, r.message.text, std::move(details)); !sent)
        return std::unexpected(std::move(sent).error());
    if (auto recorded = record_verification(daemon, r); !recorded) return std::unexpected(std::move(recorded).error());
    fields.emplace_back("verified", Value(r.verified));
    const bool succeeded = verified || r.status == Status::Warning;
    return SetupActionOutcome{succeeded ? "succeeded" : "failed", r.message.text, sorted_object(std::move(fields))};
}

}  // namespace

std::expected<void, LocalApiError> record_verification(const LocalDaemon& daemon, const SourceVerificationResult& result) {
    // Once the daemon is ending, a verification's smoke runs were refused or
    // may have been killed: the result says nothing about the source.
    if (core::termination_begun()) return std::unexpected(LocalApiError::service_ending());
    // The telemetry configuration passed along is the one in force at the moment of recording, not
    // the one from when the verification began.
    return daemon.record_verification_result(result, current_telemetry_configuration());
}

std::expected<SetupActionOutcome, LocalApiError> run_verify_source_action(
    const LocalDaemon& daemon, std::string_view base_url, SetupRunCredentials& credentials,
    const SetupRunActionApiResponse& action, SourceKind source, const VerificationBounds& bounds) {
    if (source == SourceKind::Pi) return verify_pi(daemon, base_url, credentials, action, bounds);

    // Taken before the prompt, because the wait below asks for records since this time and the
    // prompt may send some before it finishes.
    const std::string smoke_after = core::now_rfc3339();
    const std::optional<SmokeResult> ran = run_smoke_prompt(source, bounds.smoke);
    // Returning here means that neither an event nor a health record is made for a prompt that the
    // service's ending prevented.
    if (!ran) return std::unexpected(LocalApiError::service_ending());
    const SmokeResult& smoke = *ran;
    // The event is sent before the backend wait, so the prompt's outcome is reported even if that
    // wait later fails. A failed prompt is sent as "warning" whatever the action's outcome will
    // be. The exit status is optional and is left as an empty Value when the run has none.
    if (auto sent = smoke_completed(base_url, credentials, action, smoke.command_succeeded ? "succeeded" : "warning",
                                    smoke.message,
                                    {{"source", Value(protocol::wire_name(source))},
                                     {"command_found", Value(smoke.command_found)},
                                     {"exit_status", smoke.exit_status ? Value(std::int64_t{*smoke.exit_status}) : Value()},
                                     {"duration_ms", Value(smoke.duration_ms)},
                                     {"diagnostic", optional_text(smoke.diagnostic)}});
        !sent)
        return std::unexpected(std::move(sent).error());

    // The action ends here without asking the backend, so the record fields are fixed at zero or
    // empty, and `smoke_after` is the local time and not one the backend reported.
    if (!smoke.command_succeeded) {
        SourceVerificationResult r =
            smoke_failure_verification_result_with_config(source, action_config_state(source), smoke, smoke_after);
        if (auto recorded = record_verification(daemon, r); !recorded) return std::unexpected(std::move(recorded).error());
        // A usage limit gives a Warning result and so a "succeeded" action, with the error code
        // still in the fields. Any other prompt failure gives "failed".
        return SetupActionOutcome{r.status == Status::Warning ? "succeeded" : "failed", smoke.message,
                                  sorted_object({{"status", Value(protocol::wire_name(r.status))},
                                                 {"verified", Value(false)},
                                                 {"records_seen", Value(0)},
                                                 {"last_record_id", Value()},
                                                 {"last_received_at", Value()},
                                                 {"smoke_after", Value(smoke_after)},
                                                 {"smoke", smoke_result_metadata(smoke)},
                                                 {"error_code", optional_text(smoke.error_code)},
                                                 {"error_message", Value(smoke.message)}})};
    }

    // The caller's own credentials go in, not a copy, so a refresh made during the wait stays
    // available to the caller's later requests.
    auto answer = wait_for_setup_run_verification_with_refresh_mut(base_url, credentials, source, smoke_after,
                                                                   std::nullopt, bounds.wait);
    // A failed wait ends the action with the error and leaves the source's health as it was, since
    // nothing was learnt about the source itself.
    if (!answer) return std::unexpected(std::move(answer).error());
    const std::string name = source_display_name(source);
    // The same sentence goes into the health record and the outcome, so both tell the user the
    // same thing.
    const std::string detail = answer->verified
                                   ? "Saw " + std::to_string(answer->records_seen) + " recent " + name +
                                         " telemetry records."
                                   : "No fresh " + name + " telemetry was processed after the smoke prompt.";
    const char* code = answer->verified ? "verified" : "no_fresh_telemetry";
    // The times and ids are those of the backend's last answer. Running out the limit is a normal
    // answer and is recorded as NoFreshTelemetry, not as Failed.
    SourceVerificationResult r = verification_result_with_config(
        source, action_config_state(source), answer->verified ? Status::Verified : Status::NoFreshTelemetry,
        answer->verified, answer->records_seen, answer->last_record_id, answer->last_received_at, answer->smoke_after,
        code, detail);
    if (auto recorded = record_verification(daemon, r); !recorded) return std::unexpected(std::move(recorded).error());
    // The outcome is coarser than the recorded status: missing telemetry counts as "failed" here.
    // `code` and `detail` are repeated as error fields in that case alone, and are left empty
    // after a success.
    return SetupActionOutcome{answer->verified ? "succeeded" : "failed", detail,
                              sorted_object({{"verified", Value(answer->verified)},
                                             {"records_seen", Value(answer->records_seen)},
                                             {"last_record_id", optional_text(answer->last_record_id)},
                                             {"last_received_at", optional_text(answer->last_received_at)},
                                             {"smoke_after", Value(answer->smoke_after)},
                                             {"smoke", smoke_result_metadata(smoke)},
                                             {"error_code", answer->verified ? Value() : Value(code)},
                                             {"error_message", answer->verified ? Value() : Value(detail)}})};
}

}  // namespace krelo::service
