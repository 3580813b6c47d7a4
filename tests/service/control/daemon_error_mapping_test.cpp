// How a failed command is answered: code, message, retryable flag, details.
#include <gtest/gtest.h>

#include "krelo-service/control/request_handler.h"
#include "krelo-service/state/local_api_error.h"
#include "krelo-service/server/unix_socket.h"
#include "protocol/json/writer.h"

namespace {

using krelo::service::BackendErrorDetails;
using krelo::service::BackendErrorKind;
using krelo::service::LocalApiError;
using krelo::service::LocalApiErrorKind;
using krelo::service::map_local_api_error;

// Runs the mapping for error kinds that carry no structured details and compares the result with a
// table. Kinds may share a code: three rows give invalid_request and two give internal, so the
// message is what tells those apart.
TEST(DaemonErrorMapping, PlainVariants) {
    struct Case {
        LocalApiError error;
        std::string code;
        std::string message;
        // The flag is chosen per kind and can't be guessed from the wording: RepairLocked is
        // retryable while NetworkUnavailable is not. A new kind needs a row of its own to pin it.
        bool retryable;
    };
    // Text handed to a factory ends up in the message behind a fixed prefix:
    // invalid_request("bad") gives "invalid local control request: bad", and
    // local_operation_failed("x") gives "local operation failed: x".
    const Case cases[] = {
        {LocalApiError(LocalApiErrorKind::Unauthorized), "local_auth_failed", "local daemon authentication failed", false},
        {LocalApiError(LocalApiErrorKind::RepairLocked), "repair_locked", "another repair is already running", true},
        {LocalApiError(LocalApiErrorKind::StatePoisoned), "internal", "daemon state lock is poisoned", true},
        {LocalApiError(LocalApiErrorKind::EmptyControlToken), "invalid_request", "control token cannot be empty", false},
        {LocalApiError(LocalApiErrorKind::LocalClientNotTrusted), "local_client_not_trusted",
         "local client is not trusted", false},
        {LocalApiError(LocalApiErrorKind::AccountResetRequired), "account_reset_required",
         "this Mac is connected to a different Krelo account; reset local account binding first", false},
        {LocalApiError(LocalApiErrorKind::NoPendingAuthClaim), "invalid_request", "no pending Krelo sign-in claim",
         false},
        {LocalApiError(LocalApiErrorKind::SetupRunConnectionMissing), "needs_user_action",
         "Setup needs browser approval. Open the Krelo app from Krelo, or run setup with a fresh claim code.", false},
        {LocalApiError::invalid_request("bad"), "invalid_request", "invalid local control request: bad", false},
        {LocalApiError(LocalApiErrorKind::ManualFenceReviewRequired), "manual_fence_review_required",
         "Krelo found a manually edited managed fence and needs you to review it.", false},
        {LocalApiError::local_operation_failed("x"), "internal", "local operation failed: x", true},
        {LocalApiError(LocalApiErrorKind::NetworkUnavailable), "network_unavailable", "network unavailable", false},
    };
    for (const auto& c : cases) {
        // This table has no name column, so the error's debug form identifies the failing row.
        SCOPED_TRACE(c.error.debug());
        auto mapped = map_local_api_error(c.error);
        // Compared through wire_name, so the test pins the string a client receives and not just
        // the in-memory value.
        EXPECT_EQ(krelo::protocol::wire_name(mapped.code), c.code);
        EXPECT_EQ(mapped.message, c.message);
        EXPECT_EQ(mapped.retryable, c.retryable);
        // Holds for the kinds built from text as well: their text is in the message and must not
        // be repeated in details.
        EXPECT_TRUE(mapped.details.empty());
    }
}

// Unlike invalid_request, timed_out keeps its text out of the message. The user gets fixed
// wording, and the technical text travels under details.detail.
TEST(DaemonErrorMapping, TimedOutCarriesItsDetail) {
    auto mapped = map_local_api_error(LocalApiError::timed_out("backend request timed out for /v1/setup"));
    // Comparing the complete compact text also pins the member order: code, message, retryable,
    // details.
    EXPECT_EQ(krelo::protocol::to_compact_json(mapped),
              R"({"code":"timed_out","message":"Timed out waiting for setup to complete. Open the Krelo app from Krelo )"
              R"(and retry.","retryable":true,"details":{"detail":"backend request timed out for /v1/setup"}})");
}

// In these rows the code and the retryable flag follow the kind alone, while the message also
// depends on body, status and endpoint. That is why a 401 of kind Unavailable keeps
// backend_unavailable and stays retryable, yet gets the text of a rejected upload.
TEST(DaemonErrorMapping, BackendMessages) {
    struct Case {
        const char* name;
        // Filled by position: kind, status, body excerpt, endpoint. An absent status or excerpt
        // drops its key from the JSON instead of appearing as null.
        BackendErrorDetails details;
        std::string code;
        std::string message;
        bool retryable;
        std::string details_json;
    };
    // The rows fix the precedence of the message rules. "Run EXPIRED" with status 403 gives the
    // expired text, so the body is looked at before the status and without regard to case. The
    // endpoint "/diagnostics//local-client/disconnect" matches both the diagnostics and the logout
    // rules: ResponseUnexpected has a diagnostics text and uses it, while Unavailable has none and
    // falls to the logout text.
    const Case cases[] = {
        {"expired wins over status, any case", {BackendErrorKind::Rejected, 403, "Run EXPIRED", "/v1/setup"},
         "backend_rejected", "Setup run expired. Open the Krelo app from Krelo to attach an active setup run.", false,
         R"({"body_excerpt":"Run EXPIRED","endpoint":"/v1/setup","status":403})"},
        {"401 on diagnostics whatever the kind", {BackendErrorKind::Unavailable, 401, std::nullopt, "/v1/diagnostics/up"},
         "backend_unavailable", "Krelo rejected the diagnostics upload. Sign in again or use a fresh support claim.",
         true, R"({"endpoint":"/v1/diagnostics/up","status":401})"},
        {"unreachable diagnostics falls through", {BackendErrorKind::Unreachable, std::nullopt, std::nullopt,
                                                   "/v1/diagnostics/x"},
         "backend_unreachable", "Krelo is unreachable from this Mac.", true, R"({"endpoint":"/v1/diagnostics/x"})"},
        {"rejected diagnostics", {BackendErrorKind::Rejected, 500, std::nullopt, "/v1/diagnostics/x"},
         "backend_rejected", "Krelo rejected the diagnostics upload.", false,
         R"({"endpoint":"/v1/diagnostics/x","status":500})"},
        {"both endpoints: diagnostics text where the kind has one",
         {BackendErrorKind::ResponseUnexpected, std::nullopt, std::nullopt, "/diagnostics//local-client/disconnect"},
         "backend_response_unexpected", "Krelo returned an unexpected diagnostics upload response.", false,
         R"({"endpoint":"/diagnostics//local-client/disconnect"})"},
        {"both endpoints: logout text otherwise",
         {BackendErrorKind::Unavailable, std::nullopt, std::nullopt, "/diagnostics//local-client/disconnect"},
         "backend_unavailable",
         "Krelo is temporarily unavailable, so logout did not clear local credentials. Retry or use `krelo logout "
         "--local-only` only to clear local state.",
         true, R"({"endpoint":"/diagnostics//local-client/disconnect"})"},
        {"403 on logout", {BackendErrorKind::Rejected, 403, std::nullopt, "/local-client/disconnect"},
         "backend_rejected",
         "Krelo rejected the cloud logout for this Mac. Sign in from the Krelo app or use `krelo logout --local-only` "
         "only to clear local state.",
         false, R"({"endpoint":"/local-client/disconnect","status":403})"},
        {"401 elsewhere", {BackendErrorKind::Rejected, 401, std::nullopt, "/v1/setup"}, "backend_rejected",
         "Krelo rejected the local setup request. Open the Krelo app from Krelo to attach an active setup run.", false,
         R"({"endpoint":"/v1/setup","status":401})"},
        {"unexpected setup", {BackendErrorKind::ResponseUnexpected, 200, std::nullopt, "/v1/setup"},
         "backend_response_unexpected", "Krelo returned an unexpected setup response.", false,
         R"({"endpoint":"/v1/setup","status":200})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mapped = map_local_api_error(LocalApiError::backend(c.details));
        EXPECT_EQ(krelo::protocol::wire_name(mapped.code), c.code);
        EXPECT_EQ(mapped.message, c.message);
        EXPECT_EQ(mapped.retryable, c.retryable);
        // Details come out sorted by the protocol's writer: body_excerpt, endpoint, status.
        EXPECT_TRUE(krelo::protocol::to_compact_json(mapped).ends_with(R"(,"details":)" + c.details_json + "}"))
            << krelo::protocol::to_compact_json(mapped);
    }
}

// Covers the forms meant for logs, which differ from the mapped message: they show the kind, the
// optional fields and the raw text.
TEST(DaemonErrorMapping, TextAndDebugForms) {
    // The excerpt contains quotes so that the expected text below shows them escaped, and its
    // present fields show as Some(...).
    auto backend = LocalApiError::backend({BackendErrorKind::Rejected, 403, "say \"no\"", "/v1/x"});
    EXPECT_EQ(backend.to_string(), "backend request failed: BackendErrorDetails { kind: Rejected, status: Some(403), "
                                   "body_excerpt: Some(\"say \\\"no\\\"\"), endpoint: \"/v1/x\" }");
    // A kind that carries text prints it quoted in parentheses; a plain kind, as in the next
    // check, prints its bare name.
    EXPECT_EQ(LocalApiError::timed_out("t").debug(), "TimedOut(\"t\")");
    EXPECT_EQ(LocalApiError(LocalApiErrorKind::RepairLocked).debug(), "RepairLocked");
}

// Compares complete response lines, so a change in member order, in null handling or in spacing
// fails here. A success has a null error and a failure has a null payload; neither member is left
// out.
TEST(DaemonResponses, WrittenByTheProtocolsWriter) {
    // Built from a request id and a reason alone, for input that could not be parsed. The reason
    // gets the same prefix as in LocalApiError::invalid_request.
    EXPECT_EQ(krelo::service::invalid_request_response("req_socket_invalid", "EOF while parsing"),
              R"({"request_id":"req_socket_invalid","ok":false,"payload":null,"error":{"code":"invalid_request",)"
              R"("message":"invalid local control request: EOF while parsing","retryable":false,"details":{}}})");
    // A payload's keys come out sorted, the envelope's and the error's in declared order.
    auto payload = krelo::protocol::json::Value::object();
    // Pushed before "alpha" on purpose: output in insertion order would then differ from the
    // sorted output expected below.
    payload.push("zeta", krelo::protocol::json::Value(true));
    payload.push("alpha", krelo::protocol::json::Value(1u));
    EXPECT_EQ(krelo::protocol::write_local_control_response(krelo::protocol::success_response("r1", payload)),
              R"({"request_id":"r1","ok":true,"payload":{"alpha":1,"zeta":true},"error":null})");
    // Takes a mapped backend error through the envelope, so the details object is checked where it
    // sits inside error.
    auto failure = krelo::protocol::failure_response(
        "r2", map_local_api_error(LocalApiError::backend({BackendErrorKind::Unavailable, 503, "busy", "/v1/x"})));
    EXPECT_EQ(krelo::protocol::write_local_control_response(failure),
              R"({"request_id":"r2","ok":false,"payload":null,"error":{"code":"backend_unavailable",)"
              R"("message":"Krelo is temporarily unavailable.","retryable":true,)"
              R"("details":{"body_excerpt":"busy","endpoint":"/v1/x","status":503}}})");
}

// The framer is fed bytes as they arrive and reports when one JSON value has closed. The end
// offset counts from the first byte of the first chunk, across chunk borders, and points just past
// the value.
TEST(DaemonRequestFraming, FindsTheEndOfOneValue) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        bool complete;
        std::size_t end;
    };
    // In the first row the value has 7 bytes and the trailing space is not counted. In the split
    // row the first chunk has 7 bytes and ends in a backslash, so the quote that opens the second
    // chunk is escaped; that state must survive the border, and the 4 bytes there give 11. The
    // nested arrays go to depth 3 and close at byte 6. A bare number stays incomplete even with a
    // space behind it.
    const Case cases[] = {
        {"object in one piece", {R"({"a":1} )"}, true, 7},
        {"brace inside a string", {R"({"a":"}"})"}, true, 9},
        {"escaped quote split across chunks", {R"({"a":"\)", R"("}"})"}, true, 11},
        {"nested arrays", {"[[", "[]]", "]"}, true, 6},
        {"unfinished", {R"({"a":[1,2)"}, false, 0},
        {"top-level number waits for the end", {"15 "}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh framer per row, because it keeps depth and string state between feeds.
        krelo::service::JsonValueEnd framer;
        for (const auto& chunk : c.chunks) framer.feed(chunk);
        EXPECT_EQ(framer.complete(), c.complete);
        // The 0 in the incomplete rows is a filler, so the offset is compared for complete values
        // alone.
        if (c.complete) {
            EXPECT_EQ(framer.end_offset(), c.end);
        }
    }
}

}  // namespace
