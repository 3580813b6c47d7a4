/*
 * Turns the daemon's local errors into text and into the error record that a client receives. The
 * mapping picks a protocol code for the error's kind and starts from its printed form as the
 * message, then replaces that message where the user needs an instruction instead. For backend
 * errors the wording comes from the endpoint, the body excerpt, the HTTP status and the backend
 * kind, in a fixed order of precedence. The retry flag is decided last, because it depends on the
 * chosen code as well as on the error itself.
 */
#include "krelo-service/state/local_api_error.h"

#include <array>
#include <cstdint>

#include "protocol/text.h"

namespace krelo::service {
namespace {

using protocol::CliErrorCode;

// Indexed by the numeric value of LocalApiErrorKind, so the order must match the enum: TimedOut is
// 14 and finds the name at index 14. A kind added to the enum needs its name at the same place
// here, or debug() reads a wrong name or past the end.
constexpr std::array<std::string_view, 16> kVariantNames{
    "Unauthorized",        "RepairLocked",          "StatePoisoned",
    "EmptyControlToken",   "LocalClientNotTrusted", "AccountResetRequired",
    "NoPendingAuthClaim",  "AuthClaimMismatch",     "SetupRunConnectionMissing",
    "SetupRunConnectionMismatch", "InvalidRequest", "ManualFenceReviewRequired",
    "LocalOperationFailed", "NetworkUnavailable",   "TimedOut",
    "Backend"};

// Indexed by BackendErrorKind in the same way, so these names must follow the order of that enum.
constexpr std::array<std::string_view, 4> kBackendKindNames{"Unreachable", "Rejected", "Unavailable",
                                                            "ResponseUnexpected"};


// The first match wins: an excerpt that mentions expiry, then a 401 or 403, then the backend kind.
// Within the last two, parts of the endpoint path choose between diagnostics, logout and setup
// wording. A 403 from a diagnostics endpoint therefore gives the "Sign in again" text even if the
// kind is Unavailable.
std::string backend_message(const BackendErrorDetails& d) {
    bool diagnostics = d.endpoint.find("/diagnostics/") != std::string::npos;
    bool logout = d.endpoint.find("/local-client/disconnect") != std::string::npos;
    // Lowercased so that "Expired" matches too. A missing excerpt becomes empty text, which cannot
    // match.
    std::string excerpt = protocol::text::ascii_lower(d.body_excerpt.value_or(""));
    if (excerpt.find("expired") != std::string::npos)
        return "Setup run expired. Open the Krelo app from Krelo to attach an active setup run.";
    // The status is optional, so its presence is tested before it is read; an error without one
    // goes on to the kind.
    if (d.status && (*d.status == 401 || *d.status == 403)) {
        if (diagnostics) return "Krelo rejected the diagnostics upload. Sign in again or use a fresh support claim.";
        if (logout)
            return "Krelo rejected the cloud logout for this Mac. Sign in from the Krelo app or use `krelo logout "
                   "--local-only` only to clear local state.";
        return "Krelo rejected the local setup request. Open the Krelo app from Krelo to attach an active setup run.";
    }
    // Diagnostics has wording of its own for Rejected and ResponseUnexpected; for the other two
    // kinds it gets the general text. Logout has its own for all four, since the user must learn
    // whether local credentials are still there.
    switch (d.kind) {
    case BackendErrorKind::Unreachable:
        if (logout)
            return "Krelo is unreachable, so logout did not clear local credentials. Retry when online or use `krelo "
                   "logout --local-only` only to clear local state.";
        return "Krelo is unreachable from this Mac.";
    case BackendErrorKind::Rejected:
        if (diagnostics) return "Krelo rejected the diagnostics upload.";
        if (logout)
            return "Krelo rejected the cloud logout for this Mac. Sign in from the Krelo app or use `krelo logout "
                   "--local-only` only to clear local state.";
        return "Krelo rejected the local setup request.";
    case BackendErrorKind::Unavailable:
        if (logout)
            return "Krelo is temporarily unavailable, so logout did not clear local credentials. Retry or use `krelo "
                   "logout --local-only` only to clear local state.";
        return "Krelo is temporarily unavailable.";
    case BackendErrorKind::ResponseUnexpected:
        if (diagnostics) return "Krelo returned an unexpected diagnostics upload response.";
        if (logout) return "Krelo returned an unexpected logout response, so local credentials were not cleared.";
        return "Krelo returned an unexpected setup response.";
    }
    // Reached just for a value outside the enumerators, so that every path returns a text.
    return "Krelo returned an unexpected setup response.";
}

}  // namespace

// Absent optionals print as None and present ones as Some(...), so an empty excerpt can be told
// from a missing one. A rejected 403 without an excerpt begins "BackendErrorDetails { kind:
// Rejected, status: Some(403), body_excerpt: None".
std::string debug_text(const BackendErrorDetails& d) {
    std::string out = "BackendErrorDetails { kind: ";
    out += kBackendKindNames[static_cast<std::size_t>(d.kind)];
    out += ", status: ";
    out += d.status ? "Some(" + std::to_string(*d.status) + ")" : std::string("None");
    out += ", body_excerpt: ";
    out += d.body_excerpt ? "Some(" + protocol::text::debug_quoted(*d.body_excerpt) + ")" : std::string("None");
    out += ", endpoint: " + protocol::text::debug_quoted(d.endpoint) + " }";
    return out;
}

// Carried text is used in two ways. For RepairLocked and StatePoisoned it replaces the standard
// sentence; for InvalidRequest, LocalOperationFailed and TimedOut it follows a fixed prefix. So
// invalid_request("bad id") prints "invalid local control request: bad id", while
// repair_locked("setup is running") prints just "setup is running".
std::string LocalApiError::to_string() const {
    switch (kind_) {
    case LocalApiErrorKind::Unauthorized: return "local daemon authentication failed";
    case LocalApiErrorKind::RepairLocked: return text_.empty() ? "another repair is already running" : text_;
    case LocalApiErrorKind::StatePoisoned: return text_.empty() ? "daemon state lock is poisoned" : text_;
    case LocalApiErrorKind::EmptyControlToken: return "control token cannot be empty";
    case LocalApiErrorKind::LocalClientNotTrusted: return "local client is not trusted";
    case LocalApiErrorKind::AccountResetRequired:
        return "this Mac is connected to a different Krelo account; reset local account binding first";
    case LocalApiErrorKind::NoPendingAuthClaim: return "no pending Krelo sign-in claim";
    case LocalApiErrorKind::AuthClaimMismatch: return "Krelo sign-in claim does not match this local session";
    case LocalApiErrorKind::SetupRunConnectionMissing: return "setup-run connection is missing";
    case LocalApiErrorKind::SetupRunConnectionMismatch:
        return "this Mac is attached to a different setup run; open the Krelo app from Krelo";
    case LocalApiErrorKind::InvalidRequest: return "invalid local control request: " + text_;
    case LocalApiErrorKind::ManualFenceReviewRequired:
        return "Krelo found a manually edited managed fence and needs you to review it.";
    case LocalApiErrorKind::LocalOperationFailed: return "local operation failed: " + text_;
    case LocalApiErrorKind::NetworkUnavailable: return "network unavailable";
    case LocalApiErrorKind::TimedOut: return "operation timed out: " + text_;
    case LocalApiErrorKind::Backend:
        // A Backend error can be built from its kind alone, without details. It then prints the
        // defaults: Unreachable, no status and an empty endpoint.
        return "backend request failed: " + debug_text(backend_.value_or(BackendErrorDetails{}));
    }
    return "local operation failed";
}

// InvalidRequest, LocalOperationFailed and TimedOut print parentheses even around empty text,
// whereas RepairLocked and StatePoisoned print the bare name when they carry none.
std::string LocalApiError::debug() const {
    std::string name(kVariantNames[static_cast<std::size_t>(kind_)]);
    switch (kind_) {
    case LocalApiErrorKind::InvalidRequest:
    case LocalApiErrorKind::LocalOperationFailed:
    case LocalApiErrorKind::TimedOut: return name + "(" + protocol::text::debug_quoted(text_) + ")";
    case LocalApiErrorKind::RepairLocked:
    case LocalApiErrorKind::StatePoisoned: return text_.empty() ? name : name + "(" + protocol::text::debug_quoted(text_) + ")";
    case LocalApiErrorKind::Backend: return name + "(" + debug_text(backend_.value_or(BackendErrorDetails{})) + ")";
    default: return name;
    }
}

// A code not listed here is not retryable, so a new code stays that way until it is added.
bool cli_error_code_retryable(CliErrorCode code) {
    switch (code) {
    case CliErrorCode::BackendUnreachable:
    case CliErrorCode::BackendUnavailable:
    case CliErrorCode::RepairLocked:
    case CliErrorCode::TimedOut:
    case CliErrorCode::Internal: return true;
    default: return false;
    }
}

protocol::CliError map_local_api_error(const LocalApiError& error) {
    protocol::CliError out;
    // The starting message; the cases for a missing setup-run connection, a timeout and a backend
    // error replace it below.
    out.message = error.to_string();
    switch (error.kind()) {
    case LocalApiErrorKind::Unauthorized: out.code = CliErrorCode::LocalAuthFailed; break;
    case LocalApiErrorKind::RepairLocked: out.code = CliErrorCode::RepairLocked; break;
    case LocalApiErrorKind::StatePoisoned: out.code = CliErrorCode::Internal; break;
    case LocalApiErrorKind::EmptyControlToken: out.code = CliErrorCode::InvalidRequest; break;
    case LocalApiErrorKind::LocalClientNotTrusted: out.code = CliErrorCode::LocalClientNotTrusted; break;
    case LocalApiErrorKind::AccountResetRequired: out.code = CliErrorCode::AccountResetRequired; break;
    // These four share one code, so the message is what tells a client which of them happened.
    case LocalApiErrorKind::NoPendingAuthClaim:
    case LocalApiErrorKind::AuthClaimMismatch:
    case LocalApiErrorKind::SetupRunConnectionMismatch:
    case LocalApiErrorKind::InvalidRequest: out.code = CliErrorCode::InvalidRequest; break;
    case LocalApiErrorKind::SetupRunConnectionMissing:
        out.code = CliErrorCode::NeedsUserAction;
        out.message = "Setup needs browser approval. Open the Krelo app from Krelo, or run setup with a fresh claim code.";
        break;
    case LocalApiErrorKind::ManualFenceReviewRequired: out.code = CliErrorCode::ManualFenceReviewRequired; break;
    case LocalApiErrorKind::LocalOperationFailed: out.code = CliErrorCode::Internal; break;
    case LocalApiErrorKind::NetworkUnavailable: out.code = CliErrorCode::NetworkUnavailable; break;
    case LocalApiErrorKind::TimedOut:
        out.code = CliErrorCode::TimedOut;
        out.message = "Timed out waiting for setup to complete. Open the Krelo app from Krelo and retry.";
        // The replaced message no longer holds the carried text, so it is kept in the details.
        out.details.insert_or_assign("detail", error.text());
        break;
    case LocalApiErrorKind::Backend: {
        // Missing details fall back to the defaults, so such an error is answered as
        // BackendUnreachable, with an empty endpoint in its details.
        BackendErrorDetails d = error.backend_details().value_or(BackendErrorDetails{});
        switch (d.kind) {
        case BackendErrorKind::Unreachable: out.code = CliErrorCode::BackendUnreachable; break;
        case BackendErrorKind::Rejected: out.code = CliErrorCode::BackendRejected; break;
        case BackendErrorKind::Unavailable: out.code = CliErrorCode::BackendUnavailable; break;
        case BackendErrorKind::ResponseUnexpected: out.code = CliErrorCode::BackendResponseUnexpected; break;
        }
        // The code above follows the kind alone, but this message may follow the status or the
        // excerpt, so the two can stress different things. Excerpt and status enter the details
        // only when present; the endpoint is always there.
        out.message = backend_message(d);
        if (d.body_excerpt) out.details.insert_or_assign("body_excerpt", *d.body_excerpt);
        out.details.insert_or_assign("endpoint", d.endpoint);
        if (d.status) out.details.insert_or_assign("status", static_cast<std::int64_t>(*d.status));
        break;
    }
    }
    // Both sides must agree. A poisoned lock and a local file failure both map to Internal, which
    // is retryable, but the file failure was built with without_retry and so ends as false. An
    // invalid request ends as false through its code, although the error's own flag is true.
    out.retryable = cli_error_code_retryable(out.code) && error.retryable();
    return out;
}

}  // namespace krelo::service
