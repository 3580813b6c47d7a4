/*
 * Works through the backend's queued setup actions: polls for one, records that it started, runs
 * it through the install and verify callbacks and reports its outcome. process_setup_actions
 * drives the cycle, and the other functions supply its request bodies, outcomes and error texts.
 * One credentials object is passed by reference through the whole cycle, so a token refreshed in
 * one step serves the next. Errors take two paths: a failed start record or run becomes a "failed"
 * outcome that is still sent to the backend, while a failed poll or completion is returned to the
 * caller.
 */
#include "krelo-service/setup/setup_action_loop.h"

#include "krelo-core/process_runner.h"
#include "krelo-core/status.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/setup/setup_bodies.h"
#include "protocol/control_request.h"

namespace krelo::service {
namespace {

using protocol::SourceKind;
using protocol::json::Value;

// Both members point at string literals, so a copy stays valid for the life of the program and
// nothing has to be freed.
struct FailureText {
    const char* code;
    const char* message;
};

// Picks a fixed code and message from the error's kind and, for backend errors, its details. The
// error's own text is not read, so it cannot leak into a result the backend stores or the user
// sees. Cases that break out of the switch get the general text at the end.
FailureText failure_text(const LocalApiError& error) {
    using K = LocalApiErrorKind;
    switch (error.kind()) {
    case K::RepairLocked:
        return {"repair_locked", "Another Krelo repair is already running. Wait for it to finish, then retry setup."};
    case K::StatePoisoned:
        return {"local_state_unavailable", "Local Krelo setup state is unavailable. Restart Krelo and retry setup."};
    case K::SetupRunConnectionMissing:
        return {"setup_run_connection_missing",
                "This Mac needs an active Krelo setup flow. Start setup from the Krelo app, then retry."};
    case K::SetupRunConnectionMismatch:
        return {"setup_run_connection_mismatch",
                "This setup action belongs to a different Krelo setup run. Start setup again from the Krelo app."};
    case K::InvalidRequest:
        return {"invalid_setup_action", "Krelo could not run this setup action. Start setup again from the Krelo app."};
    case K::ManualFenceReviewRequired:
        return {"manual_fence_review_required", "Setup needs manual config review before it can continue."};
    case K::LocalOperationFailed:
        return {"local_operation_failed", "A local setup step failed. Open Diagnostics or retry setup."};
    case K::NetworkUnavailable:
        return {"network_unavailable",
                "Network is unavailable while running setup. Check your connection and retry setup."};
    case K::TimedOut:
        return {"setup_action_timed_out",
                "Setup action timed out while waiting for Krelo. Check your network and retry setup."};
    // The details are optional, and so is the status inside them, hence the checks before each
    // use. Status outranks kind: a 403 whose kind is Rejected gives "setup_action_rejected", not
    // "backend_rejected".
    case K::Backend: {
        const auto& d = error.backend_details();
        // The status rows come before the kind rows.
        if (d && d->status && (*d->status == 401 || *d->status == 403))
            return {"setup_action_rejected",
                    "Krelo rejected this setup action. Start setup from the Krelo app, then retry."};
        // Comparing the optional status with 404 directly is enough, as an empty optional equals
        // no number.
        if (d && d->status == 404)
            return {"setup_run_missing", "Krelo could not find this setup run. Start setup again from the Krelo app."};
        // A backend error without details is worded as unreachable.
        switch (d ? d->kind : BackendErrorKind::Unreachable) {
        case BackendErrorKind::Unreachable:
            return {"backend_unreachable",
                    "Could not reach Krelo while running setup. Check your network and retry setup."};
        case BackendErrorKind::Rejected:
            return {"backend_rejected", "Krelo rejected this setup action. Start setup from the Krelo app, then retry."};
        case BackendErrorKind::Unavailable:
            return {"backend_unavailable", "Krelo was unavailable while running setup. Retry setup in a moment."};
        case BackendErrorKind::ResponseUnexpected:
            return {"backend_response_unexpected",
                    "Krelo returned an unexpected setup response. Retry setup in a moment."};
        }
        break;
    }
    // These kinds have no text of their own here. They are listed instead of covered by a default,
    // so a compiler that checks enum switches can point out a kind added later.
    case K::Unauthorized:
    case K::EmptyControlToken:
    case K::LocalClientNotTrusted:
    case K::AccountResetRequired:
    case K::NoPendingAuthClaim:
    case K::AuthClaimMismatch: break;
    }
    return {"setup_action_failed",
            "Krelo could not finish this setup action. Start setup from the Krelo app, then retry."};
}

SetupActionOutcome failed_outcome(std::string message, Value result) {
    return {"failed", std::move(message), std::move(result)};
}

// The backend gets this as an ordinary failed outcome, so an action this daemon cannot run is
// completed and not left open. The message is copied into the result first and moved from last;
// swapping the two would store an emptied string.
SetupActionOutcome unsupported_action(const SetupRunActionApiResponse& action) {
    std::string message = "Unsupported setup action " + action.action_type;
    Value result = Value::object();  // keys in sorted order
    result.push("error_code", Value("unsupported_action"));
    result.push("error_message", Value(message));
    return failed_outcome(std::move(message), std::move(result));
}

SetupActionOutcome source_missing() {
    const std::string message = "Setup action source was missing";
    Value result = Value::object();
    result.push("error_code", Value("source_missing"));
    result.push("error_message", Value(message));
    result.push("verified", Value(false));
    return failed_outcome(message, std::move(result));
}

// Chooses the callback from the action type. An outcome built here counts as a completed run, even
// when its status is "failed"; an error comes back only from a callback. An install whose callback
// is empty falls through to the unsupported outcome.
SetupActionRun run_action(const LocalDaemon& daemon, const std::string& base_url, SetupRunCredentials& credentials,
                          const SetupRunActionApiResponse& action, std::optional<SourceKind> kind,
                          const protocol::MachineIdentity& machine, const SetupSourceActions& actions) {
    if (action.action_type == "install_source" && actions.install_source)
        return actions.install_source(daemon, base_url, credentials, action, machine);
    if (action.action_type == "verify_source") {
        // Checked before the callback, so a verification without a known source reports
        // "source_missing" even where verify_source is empty. An install gets no such check: its
        // callback receives the action and no kind.
        if (!kind) return source_missing();
        if (actions.verify_source) return actions.verify_source(daemon, base_url, credentials, action, *kind);
    }
    return unsupported_action(action);
}

}  // namespace

// A failed heartbeat ends the poll before the next action is asked for. Both requests use the
// token passed in; the refresh is left to the caller, whose retry runs the heartbeat again as
// well.
std::expected<std::optional<SetupRunActionApiResponse>, LocalApiError> get_next_setup_action(
    const std::string& base_url, const SetupRunCredentials& credentials) {
    Value metadata = Value::object();  // keys in sorted order
    metadata.push("client_name", Value("krelo-service"));
    metadata.push("local_platform_version", Value(core::compiled_release_version()));
    metadata.push("protocol_version", Value(unsigned{protocol::LOCAL_CONTROL_PROTOCOL_VERSION}));
    Value heartbeat = Value::object();
    heartbeat.push("metadata", std::move(metadata));
    heartbeat.push("status", Value("polling_next_action"));
    const core::HttpHeader token{kSetupRunTokenHeader, credentials.token};
    const std::string run = credentials.connection.setup_run_id;
    auto beat = backend_post_json_with_timeout(setup_run_url(base_url, run, "/local-client/heartbeat"), heartbeat,
                                               {token}, kBackendRequestTimeout);
    if (!beat) return std::unexpected(std::move(beat).error());

    auto next = backend_request_for<SetupRunNextActionResponse>(setup_run_url(base_url, run, "/local-client/next-action"),
                                                                std::nullopt, {token});
    if (!next) return std::unexpected(std::move(next).error());
    // An empty optional here is a successful poll with nothing queued, which is distinct from the
    // error returns above.
    return std::move(next->action);
}

std::expected<SetupRunDetailApiResponse, LocalApiError> complete_setup_action(const std::string& base_url,
                                                                              SetupRunCredentials& credentials,
                                                                              const SetupRunActionApiResponse& action,
                                                                              const SetupActionOutcome& outcome) {
    Value body = Value::object();  // keys in sorted order; the result goes as it came
    body.push("message", Value(outcome.message));
    // Copied, not moved: the caller still reads the outcome after the completion.
    body.push("result", outcome.result);
    body.push("status", Value(outcome.status));
    // The lambda takes token and run id from its parameter, not from the outer credentials, so the
    // retry after a refresh sends the new token. The body does not depend on them and is built
    // once.
    return call_setup_run_with_refresh(base_url, credentials, [&](const SetupRunCredentials& c) {
        return backend_post_json<SetupRunDetailApiResponse>(
            setup_action_url(base_url, c.connection.setup_run_id, action.id, "/complete"), body,
            {kSetupRunTokenHeader, c.token});
    });
}

SetupActionOutcome setup_action_execution_error_result(const SetupRunActionApiResponse& action,
                                                       std::optional<SourceKind> source,
                                                       const LocalApiError& error) {
    const FailureText text = failure_text(error);
    // The action's own source text comes first, even when it names no known source: with source
    // "other" and no kind, the result still says "other". The kind's wire name is the fallback,
    // and a default Value stands for neither.
    Value source_text = action.source ? Value(*action.source)
                        : source      ? Value(protocol::wire_name(*source))
                                      : Value();
    Value result = Value::object();  // keys in sorted order
    result.push("action_type", Value(action.action_type));
    result.push("error_code", Value(text.code));
    result.push("error_message", Value(text.message));
    result.push("source", std::move(source_text));
    result.push("verified", Value(false));
    return failed_outcome(text.message, std::move(result));
}

// The calls depend on their order: poll, start record, run, completion. Results gathered so far
// are lost to the caller on any early error return, though their completions have already been
// sent.
std::expected<std::vector<SetupActionResult>, LocalApiError> process_setup_actions(
    const LocalDaemon& daemon, const std::string& base_url, SetupRunCredentials& credentials,
    const protocol::MachineIdentity& machine, const SetupSourceActions& actions) {
    std::vector<SetupActionResult> results;
    // Bounds the call even if the backend keeps handing out actions. After the eighth completion
    // the loop ends without another poll, so a ninth action waits for a later call.
    for (std::size_t budget = kSetupActionBudget; budget > 0; --budget) {
        auto next = call_setup_run_with_refresh(base_url, credentials, [&](const SetupRunCredentials& c) {
            return get_next_setup_action(base_url, c);
        });
        if (!next) return std::unexpected(std::move(next).error());
        // Two layers: the outer one held an error and was handled above, the inner one is empty
        // when the queue is. That is the normal end of the loop.
        if (!*next) break;
        const SetupRunActionApiResponse action = std::move(**next);
        // Empty when the source is missing or unknown. That does not stop the action here;
        // run_action decides whether it matters.
        const std::optional<SourceKind> kind = setup_action_source_kind(action.source);

        const SetupActionEvent started{"action.started", "running", "Local daemon started setup action", std::nullopt};
        SetupActionOutcome outcome;
        // If the start cannot be recorded, the action is not run at all. It is still completed
        // below, as failed with the recording error's text, so the backend is not left waiting on
        // it.
        if (auto recorded = record_setup_action_event(base_url, credentials, action, started); !recorded) {
            outcome = setup_action_execution_error_result(action, kind, recorded.error());
        } else if (auto ran = run_action(daemon, base_url, credentials, action, kind, machine, actions); ran) {
            outcome = std::move(*ran);
        } else {
            outcome = setup_action_execution_error_result(action, kind, ran.error());
        }
        // An action the daemon's ending cut short has no outcome to report:
        // the action stays open for the next daemon.
        if (core::termination_begun()) return std::unexpected(LocalApiError::service_ending());

        // Failed outcomes are sent as well as successful ones. When this call itself fails, the
        // loop stops instead of polling on with an action whose completion is in doubt.
        auto detail = complete_setup_action(base_url, credentials, action, outcome);
        if (!detail) return std::unexpected(std::move(detail).error());
        results.push_back({action.id, action.action_type, action.source, outcome.status, std::move(*detail)});
    }
    return results;
}

// Stops at the first match, so three successful installs lead to one request. Verifications,
// failed installs and installs of an unknown source are passed over.
void request_snapshot_sync_after_setup_actions(const LocalDaemon& daemon,
                                               const std::vector<SetupActionResult>& results) {
    for (const auto& r : results) {
        if (r.action_type != "install_source" || r.status != "succeeded") continue;
        if (!setup_action_source_kind(r.source)) continue;
        request_snapshot_sync_after_device_registration(daemon);
        return;
    }
}

}  // namespace krelo::service
