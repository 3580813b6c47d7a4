// The daemon's one error at the boundary of the local control API, and how a
// failed command is answered to the client: a code, a user-facing message, a
// retryable flag and details.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/control_response.h"

namespace krelo::service {

enum class LocalApiErrorKind : std::uint8_t {
    Unauthorized,
    RepairLocked,
    StatePoisoned,
    EmptyControlToken,
    LocalClientNotTrusted,
    AccountResetRequired,
    NoPendingAuthClaim,
    AuthClaimMismatch,
    SetupRunConnectionMissing,
    SetupRunConnectionMismatch,
    InvalidRequest,
    ManualFenceReviewRequired,
    LocalOperationFailed,
    NetworkUnavailable,
    TimedOut,
    Backend,
};

enum class BackendErrorKind : std::uint8_t { Unreachable, Rejected, Unavailable, ResponseUnexpected };

struct BackendErrorDetails {
    BackendErrorKind kind = BackendErrorKind::Unreachable;
    std::optional<std::uint16_t> status;
    std::optional<std::string> body_excerpt;  // already redacted and shortened by its builder
    std::string endpoint;
    friend bool operator==(const BackendErrorDetails&, const BackendErrorDetails&) = default;
};

class LocalApiError {
public:
    explicit LocalApiError(LocalApiErrorKind kind) : kind_(kind) {}
    static LocalApiError invalid_request(std::string text) { return {LocalApiErrorKind::InvalidRequest, std::move(text)}; }
    static LocalApiError local_operation_failed(std::string text) {
        return {LocalApiErrorKind::LocalOperationFailed, std::move(text)};
    }
    static LocalApiError timed_out(std::string text) { return {LocalApiErrorKind::TimedOut, std::move(text)}; }
    static LocalApiError state_poisoned() { return LocalApiError(LocalApiErrorKind::StatePoisoned); }
    // RepairLocked's code, retryable, for a lock other than the repair lock:
    // the message says what is running instead.
    static LocalApiError repair_locked(std::string text) { return {LocalApiErrorKind::RepairLocked, std::move(text)}; }
    // The daemon's termination has begun: the agents' tools are no longer
    // run, and nothing is recorded from what they gave meanwhile. The next
    // daemon answers a retry.
    static LocalApiError service_ending() { return local_operation_failed("the service is ending"); }
    // A local file failure answered with StatePoisoned's code, as the Parts
    // give it, but with a message that says what failed (the file and the
    // system's or the reader's reason) and not retryable: the same request
    // meets the same file.
    static LocalApiError local_file_failure(std::string text) {
        return LocalApiError(LocalApiErrorKind::StatePoisoned, std::move(text)).without_retry();
    }
    // The same error, answered as not retryable.
    LocalApiError without_retry() && {
        retryable_ = false;
        return std::move(*this);
    }
    static LocalApiError backend(BackendErrorDetails details) {
        LocalApiError e(LocalApiErrorKind::Backend);
        e.backend_ = std::move(details);
        return e;
    }

    LocalApiErrorKind kind() const { return kind_; }
    // The carried text of InvalidRequest, LocalOperationFailed and TimedOut,
    // of a local file failure and of a lock other than the repair lock.
    const std::string& text() const { return text_; }
    // False when retrying the request cannot help, whatever its code says.
    bool retryable() const { return retryable_; }
    const std::optional<BackendErrorDetails>& backend_details() const { return backend_; }

    // How the error prints inside longer messages and log lines.
    std::string to_string() const;
    // The variant name, with the carried value in parentheses.
    std::string debug() const;

private:
    LocalApiError(LocalApiErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    LocalApiErrorKind kind_;
    std::string text_;
    std::optional<BackendErrorDetails> backend_;
    bool retryable_ = true;
};

std::string debug_text(const BackendErrorDetails& details);

// Retryable exactly for backend_unreachable, backend_unavailable,
// repair_locked, timed_out and internal.
bool cli_error_code_retryable(protocol::CliErrorCode code);

// The error object of a failed response, as the protocol's record.
protocol::CliError map_local_api_error(const LocalApiError& error);

}  // namespace krelo::service
