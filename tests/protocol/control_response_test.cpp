/*
 * Pins the exact text that local control responses are written as, and the exact messages that
 * reading bad text gives. A response is built in memory or read from text, then compared with
 * literal JSON, with its read-back copy, or with the sorted form of its value tree. The compact
 * form keeps record members in declaration order and the sorted form orders them by name, so a
 * change to either writer shows up here as a text difference. The later tests cover the values and
 * messages that responses carry: which JSON becomes which kind, and which field an error names.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "protocol/control_response.h"
#include "protocol/json/reader.h"
#include "protocol/json/writer.h"
#include "protocol/stable_message.h"
#include "support/memory_bound.h"

using namespace krelo::protocol;

namespace {

// Details live in a std::map, so their keys are already in name order before any writer sees them.
// The order a test lists them in has no effect on the expected text.
CliError error_with(std::map<std::string, RedactedValue> details) {
    return CliError{CliErrorCode::BackendRejected, "backend said no", true, std::move(details)};
}

TEST(ControlResponse, CompactAndSortedForms) {
    LocalControlResponse empty{"r1", true, std::nullopt, std::nullopt};
    EXPECT_EQ(write_local_control_response(empty), R"({"request_id":"r1","ok":true,"payload":null,"error":null})");
    auto back = read_local_control_response(write_local_control_response(empty));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, empty);

    // The details are given as status, endpoint, body_excerpt and must come out as body_excerpt,
    // endpoint, status in both forms. Only the record's own members differ in order between the
    // two texts.
    LocalControlResponse failed = failure_response(
        "r2", error_with({{"status", std::int64_t{502}}, {"endpoint", "/v1/x"}, {"body_excerpt", "oops"}}));
    EXPECT_EQ(write_local_control_response(failed),
              R"({"request_id":"r2","ok":false,"payload":null,"error":{"code":"backend_rejected",)"
              R"("message":"backend said no","retryable":true,)"
              R"("details":{"body_excerpt":"oops","endpoint":"/v1/x","status":502}}})");
    EXPECT_EQ(write_sorted_local_control_response(failed),
              R"({"error":{"code":"backend_rejected","details":{"body_excerpt":"oops","endpoint":"/v1/x","status":502},)"
              R"("message":"backend said no","retryable":true},"ok":false,"payload":null,"request_id":"r2"})");

    // Objects inside a payload come out sorted on the socket too.
    json::Value payload = json::Value::object();
    // Keys are pushed in reverse name order at both levels, zeta before alpha and b before a, so a
    // writer that kept insertion order would fail. The envelope around the payload still keeps
    // request_id first.
    payload.push("zeta", 1);
    payload.push("alpha", json::Value::object());
    payload.find("alpha")->push("b", true);
    payload.find("alpha")->push("a", false);
    EXPECT_EQ(write_local_control_response(success_response("r3", payload)),
              R"({"request_id":"r3","ok":true,"payload":{"alpha":{"a":false,"b":true},"zeta":1},"error":null})");
}

// The relay's sorted answer is written straight in order; it must be the
// sorted text of the response's value tree, whatever the response holds.
TEST(ControlResponse, SortedFormIsTheSortedValueTree) {
    // The unsorted object sits inside an array, so sorting has to reach through array elements and
    // not just nested objects. The ids below add a quote and a newline that need escaping, an
    // empty id, and a failed response that has no error at all.
    json::Value payload = json::Value::object();
    payload.push("z", json::Value::array());
    payload.find("z")->as_array().push_back(json::Value::object());
    payload.find("z")->as_array().back().push("y", 1);
    // In this ordinary literal the compiler turns the escape into the character itself. In the raw
    // string tokens of the next test the same escape stays as six characters.
    payload.find("z")->as_array().back().push("b", "t\u00e9xt");
    payload.push("a", nullptr);
    const LocalControlResponse cases[] = {
        success_response("r\"1\n", payload),
        success_response("", json::Value::array()),
        failure_response("r2", error_with({{"z", RedactedValue::Map{{"y", 1}, {"b", RedactedValue::List{"x", nullptr}}}},
                                           {"a", true}})),
        {"r3", false, std::nullopt, std::nullopt},
    };
    for (const auto& r : cases)
        EXPECT_EQ(write_sorted_local_control_response(r), json::to_sorted(to_value(r))) << r.request_id;
}

// An answer whose id is the request's string token writes the id as the text
// the token stands for would be written, in both forms, at its exact size.
TEST(ControlResponse, IdFromTheRequestTokenIsWrittenAsItsText) {
    const std::string tokens[] = {
        R"("plain")",     R"("")",           R"("a\/b")",       R"("\"\\\b\f\n\r\t")",
        R"("\u0041\u007f")", R"("\u0000\u001F\u0008")", R"("\u00e9\u20AC é")",
        R"("\ud83d\ude00x\uD834\uDD1E")", R"("\u0022\u005c")",
    };
    // The id is left empty here because the token supplies it; the owned copy below holds the
    // decoded id and serves as the reference.
    LocalControlResponse response = success_response("", json::Value::object());
    for (const auto& token : tokens) {
        SCOPED_TRACE(token);
        LocalControlResponse owned = response;
        owned.request_id = json::decode_string_token(token);
        for (ResponseForm form : {ResponseForm::Compact, ResponseForm::Sorted}) {
            ResponseText text = local_control_response_text(response, form, token);
            // The size has to be taken first, since str() is called on the moved text and may
            // leave it empty. Comparing it with the finished string proves that the size was exact
            // and not just an upper bound.
            const std::size_t size = text.size();
            const std::string written = std::move(text).str();
            EXPECT_EQ(written.size(), size);
            EXPECT_EQ(written, form == ResponseForm::Compact ? write_local_control_response(owned)
                                                             : write_sorted_local_control_response(owned));
        }
    }
}

// An id as large as a request is copied only into the one text written: not
// into a value tree, a second text, or room grown twice over.
TEST(ControlResponse, ALargeRequestIdIsWrittenOnce) {
    // The id is 24 MiB and the budget below is 28 MiB. One output text fits with 4 MiB to spare,
    // but a second copy of the id would need 48 MiB.
    constexpr std::size_t kId = 24u << 20;
    const std::string token = "\"" + std::string(kId, 'r') + "\"";
    LocalControlResponse owned = failure_response(token.substr(1, kId), error_with({{"status", std::int64_t{1}}}));
    // The same response without its id, for the calls that take the id from the token instead.
    LocalControlResponse bare = owned;
    bare.request_id.clear();
    auto within = [](auto write) {
        // All inputs are built before this call, so what runs under the limit is the writing
        // alone. The result must be longer than the id, which shows that the id was really written
        // and not dropped to save memory.
        return krelo::testing::runs_within_memory(kId + (4u << 20), [&] { return write().size() > kId; });
    };
    EXPECT_TRUE(within([&] { return write_local_control_response(owned); }));
    EXPECT_TRUE(within([&] { return write_sorted_local_control_response(owned); }));
    for (ResponseForm form : {ResponseForm::Compact, ResponseForm::Sorted})
        EXPECT_TRUE(within([&] { return local_control_response_text(bare, form, token).str(); }));
}

// The fallback is a fixed text, so it is checked both ways: it reads as the expected response, and
// the writer gives the same bytes for that response. A new or renamed member in the response or
// its error must be carried into the constant too.
TEST(ControlResponse, FallbackTextIsTheInternalErrorItSays) {
    auto fallback = read_local_control_response(kFallbackResponseText);
    ASSERT_TRUE(fallback.has_value());
    LocalControlResponse expected =
        failure_response("req_xpc_invalid", CliError{CliErrorCode::Internal,
                                                     "failed to serialize local control response", false, {}});
    EXPECT_EQ(*fallback, expected);
    EXPECT_EQ(write_local_control_response(expected), kFallbackResponseText);
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. PrintTo makes GoogleTest show that name in place of the whole struct.
struct ResponseReadCase {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
    friend void PrintTo(const ResponseReadCase& c, std::ostream* os) { *os << c.name; }
};

class ResponseRead : public ::testing::TestWithParam<ResponseReadCase> {};

TEST_P(ResponseRead, Messages) {
    const auto& c = GetParam();
    auto r = read_local_control_response(c.text);
    if (c.error.empty()) {
        // The streamed part is evaluated only when the expectation fails, so error() is not called
        // on a response that was read.
        EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
        // This must be an ASSERT: going on would call error() on a result that holds a value.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.error);
    }
}

// The column tells where reading stopped. A missing field is noticed at the closing brace (column
// 33 in no_ok), a duplicate at the end of the second key (column 32 in dup_ok), and an unknown
// variant at the end of its string. A bad detail is reported at the end of the whole detail value:
// in nested_fraction_detail that is the brace at column 116, not the number 2e3 that ends at 114.
const ResponseReadCase kReadCases[] = {
    {"no_payload_no_error", R"({"request_id":"r","ok":true})", ""},
    {"no_ok", R"({"request_id":"r","payload":null})", "missing field `ok` at line 1 column 33"},
    {"dup_ok", R"({"request_id":"r","ok":true,"ok":true})", "duplicate field `ok` at line 1 column 32"},
    {"unknown_ignored", R"({"request_id":"r","ok":true,"extra":[1.5]})", ""},
    {"empty_details",
     R"({"request_id":"r","ok":false,"error":{"code":"internal","message":"m","retryable":false,"details":{}}})", ""},
    {"no_details", R"({"request_id":"r","ok":false,"error":{"code":"internal","message":"m","retryable":false}})",
     "missing field `details` at line 1 column 88"},
    {"code_case",
     R"({"request_id":"r","ok":false,"error":{"code":"Internal","message":"m","retryable":false,"details":{}}})",
     "unknown variant `Internal`, expected one of `daemon_unavailable`, `local_auth_failed`, "
     "`local_client_not_trusted`, `account_reset_required`, `backend_unreachable`, `backend_rejected`, "
     "`backend_unavailable`, `backend_response_unexpected`, `source_unsupported`, `source_not_found`, "
     "`repair_locked`, `network_unavailable`, `permission_denied`, `manual_fence_review_required`, "
     "`needs_user_action`, `timed_out`, `invalid_request`, `internal` at line 1 column 55"},
    {"fraction_detail",
     R"({"request_id":"r","ok":false,"error":{"code":"internal","message":"m","retryable":false,"details":{"x":3.5}}})",
     "data did not match any variant of untagged enum RedactedValue at line 1 column 106"},
    {"nested_fraction_detail",
     R"({"request_id":"r","ok":false,"error":{"code":"internal","message":"m","retryable":false,"details":{"x":{"y":[1,2e3]}}}})",
     "data did not match any variant of untagged enum RedactedValue at line 1 column 116"},
    {"too_big_detail",
     R"({"request_id":"r","ok":false,"error":{"code":"internal","message":"m","retryable":false,"details":{"x":9223372036854775808}}})",
     "data did not match any variant of untagged enum RedactedValue at line 1 column 122"},
};

INSTANTIATE_TEST_SUITE_P(Responses, ResponseRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RedactedValue, KindsInOrderAndRoundTrip) {
    struct Case {
        std::string text;
        RedactedValue::Kind kind;
        std::string written;
    };
    // A quoted number or boolean stays a string, and both ends of the signed 64-bit range are
    // accepted. A repeated key inside a map is no error, unlike a repeated record field: the last
    // value wins, so b becomes 2, and the keys come out sorted.
    const Case cases[] = {
        {"3", RedactedValue::Kind::Integer, "3"},
        {"\"3\"", RedactedValue::Kind::String, "\"3\""},
        {"\"true\"", RedactedValue::Kind::String, "\"true\""},
        {"false", RedactedValue::Kind::Boolean, "false"},
        {"-9223372036854775808", RedactedValue::Kind::Integer, "-9223372036854775808"},
        {"9223372036854775807", RedactedValue::Kind::Integer, "9223372036854775807"},
        {"null", RedactedValue::Kind::Null, "null"},
        {"[1,\"a\",null,[]]", RedactedValue::Kind::List, "[1,\"a\",null,[]]"},
        {"{\"b\":1,\"a\":{},\"b\":2}", RedactedValue::Kind::Map, "{\"a\":{},\"b\":2}"},
    };
    for (const auto& c : cases) {
        auto v = from_json<RedactedValue>(c.text);
        ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
        EXPECT_EQ(v->kind(), c.kind) << c.text;
        EXPECT_EQ(to_compact_json(*v), c.written);
    }
    // Looks at the stored number itself, since the minimum has a magnitude one above the maximum
    // and is lost if the digits are parsed as positive first.
    EXPECT_EQ(std::get<std::int64_t>(from_json<RedactedValue>("-9223372036854775808")->value),
              std::numeric_limits<std::int64_t>::min());
    // An empty map stays on one line as {} while a filled list is spread out, and e comes before k
    // although k was given first.
    RedactedValue nested(RedactedValue::Map{{"k", RedactedValue::List{1, "x"}}, {"e", RedactedValue::Map{}}});
    EXPECT_EQ(to_pretty_json(nested), "{\n  \"e\": {},\n  \"k\": [\n    1,\n    \"x\"\n  ]\n}");
}

TEST(StableMessage, ReadRules) {
    struct Case {
        std::string text;
        std::string error;
    };
    // With several fields absent, the first declared one is named, so {} reports code and not
    // text. A null does not count as absent: it is a type error at the null itself.
    const Case cases[] = {
        {R"({"code":"disconnected"})", "missing field `text` at line 1 column 23"},
        {R"({})", "missing field `code` at line 1 column 2"},
        {R"({"code":null,"text":"y"})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"code":"x","code":"x","text":"y"})", "duplicate field `code` at line 1 column 18"},
        {R"("x")", "invalid type: string \"x\", expected struct StableMessage at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto r = from_json<StableMessage>(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message(), c.error);
    }
    // Unknown keys are skipped on reading and are gone when the message is written again. Empty
    // strings, below, are values like any others.
    auto extra = from_json<StableMessage>(R"({"code":"x","text":"y","extra":[1]})");
    ASSERT_TRUE(extra.has_value());
    EXPECT_EQ(to_compact_json(*extra), R"({"code":"x","text":"y"})");
    auto empty = from_json<StableMessage>(R"({"code":"","text":""})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, (StableMessage{"", ""}));
    EXPECT_EQ(to_pretty_json(stable_message("disconnected", "This Mac is disconnected from Krelo.")),
              "{\n  \"code\": \"disconnected\",\n  \"text\": \"This Mac is disconnected from Krelo.\"\n}");
}

}  // namespace
