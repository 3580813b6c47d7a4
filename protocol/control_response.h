// The answer to every control request: the request's id, whether it
// succeeded, and the payload or the error. Error details and configuration
// drift values are RedactedValues: untagged JSON without floating point.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/codec.h"

namespace krelo::protocol {

enum class CliErrorCode {
    DaemonUnavailable,
    LocalAuthFailed,
    LocalClientNotTrusted,
    AccountResetRequired,
    BackendUnreachable,
    BackendRejected,
    BackendUnavailable,
    BackendResponseUnexpected,
    SourceUnsupported,
    SourceNotFound,
    RepairLocked,
    NetworkUnavailable,
    PermissionDenied,
    ManualFenceReviewRequired,
    NeedsUserAction,
    TimedOut,
    InvalidRequest,
    Internal,
};
template <>
struct Enum<CliErrorCode> {
    static constexpr std::array<std::string_view, 18> wire{
        "daemon_unavailable",  "local_auth_failed",           "local_client_not_trusted",
        "account_reset_required", "backend_unreachable",       "backend_rejected",
        "backend_unavailable", "backend_response_unexpected", "source_unsupported",
        "source_not_found",    "repair_locked",               "network_unavailable",
        "permission_denied",   "manual_fence_review_required", "needs_user_action",
        "timed_out",           "invalid_request",             "internal"};
};

// One of string, boolean, signed 64-bit integer, list, map (sorted keys) or
// null, written without a tag; the reader tries the kinds in that order.
struct RedactedValue {
    using List = std::vector<RedactedValue>;
    using Map = std::map<std::string, RedactedValue>;
    enum class Kind { String, Boolean, Integer, List, Map, Null };

    std::variant<std::string, bool, std::int64_t, List, Map, std::monostate> value{std::monostate{}};

    RedactedValue() = default;
    RedactedValue(std::nullptr_t) {}
    RedactedValue(std::string s) : value(std::move(s)) {}
    RedactedValue(const char* s) : value(std::string(s)) {}
    RedactedValue(bool b) : value(b) {}
    RedactedValue(std::int64_t i) : value(i) {}
    RedactedValue(int i) : value(std::int64_t{i}) {}
    RedactedValue(List l) : value(std::move(l)) {}
    RedactedValue(Map m) : value(std::move(m)) {}

    Kind kind() const { return static_cast<Kind>(value.index()); }
    friend bool operator==(const RedactedValue&, const RedactedValue&) = default;
};

inline constexpr std::string_view kRedactedValueMismatch =
    "data did not match any variant of untagged enum RedactedValue";

// A RedactedValue from an already-read JSON value, or none when it fits no kind.
std::optional<RedactedValue> redacted_from_value(const json::Value& value);

template <>
struct Codec<RedactedValue> {
    static void write(json::Sink& sink, const RedactedValue& v);
    static Status read(json::Source& src, RedactedValue& out);
};

struct CliError {
    CliErrorCode code = CliErrorCode::Internal;
    std::string message;
    bool retryable = false;
    std::map<std::string, RedactedValue> details;
    friend bool operator==(const CliError&, const CliError&) = default;
};

struct LocalControlResponse {
    std::string request_id;
    bool ok = false;
    std::optional<json::Value> payload;
    std::optional<CliError> error;
    friend bool operator==(const LocalControlResponse&, const LocalControlResponse&) = default;
};

LocalControlResponse success_response(std::string request_id, json::Value payload);
LocalControlResponse failure_response(std::string request_id, CliError error);

// Compact form (socket, XPC): envelope keys in declared order, every object
// inside the payload with its keys sorted.
std::string write_local_control_response(const LocalControlResponse& response);
// Value form (the relay): every key sorted, envelope included.
std::string write_sorted_local_control_response(const LocalControlResponse& response);

enum class ResponseForm { Compact, Sorted };

// An answer laid out to be written once: the text around its request id, and
// the id, either written into that text already or still the string token of
// the request it came from. size() is exact, so the answer goes into one
// buffer of its final size: a string, or the C string a listener hands on.
class ResponseText {
public:
    ResponseText() = default;
    // A text that is whole already.
    explicit ResponseText(std::string text) : before_(std::move(text)) {}

    std::size_t size() const { return before_.size() + id_size_ + after_.size(); }
    // Writes size() bytes to `out`.
    void copy_to(char* out) const;
    std::string str() &&;

private:
    friend ResponseText local_control_response_text(const LocalControlResponse&, ResponseForm,
                                                    std::optional<std::string_view>);
    std::string before_;
    std::string_view id_token_;
    std::size_t id_size_ = 0;
    std::string after_;
};

// The answer in either form. With `request_id_token` (the id's string token in
// the request text, as read_local_control_request_in_place gives it; the text
// must outlive the answer) the id is written from there and
// `response.request_id` is not used: a request id as large as its request is
// never copied before it is written.
ResponseText local_control_response_text(const LocalControlResponse& response, ResponseForm form,
                                         std::optional<std::string_view> request_id_token = std::nullopt);
Result<LocalControlResponse> read_local_control_response(std::string_view text);

// Answered when a response itself cannot be written; fixed text.
inline constexpr std::string_view kFallbackResponseText =
    R"({"request_id":"req_xpc_invalid","ok":false,"payload":null,"error":{"code":"internal","message":"failed to serialize local control response","retryable":false,"details":{}}})";

}  // namespace krelo::protocol

KRELO_RECORD(krelo::protocol::CliError);
KRELO_RECORD(krelo::protocol::LocalControlResponse);
