/*
 * Builds, writes and reads the replies to local control requests, and converts parsed JSON into
 * the narrower RedactedValue. Both string writers go through local_control_response_text, which
 * lays out the other members by hand and puts the request id at one end of the object. Given a
 * ready-made id token, it keeps the text in pieces that copy_to joins later; otherwise it builds
 * one finished string. Reading goes through the Record tables at the end instead, so the keys
 * appear in both places and must be changed together.
 */
#include "protocol/control_response.h"

#include "protocol/record_codec.h"

#include <cstring>

#include "protocol/json/writer.h"

namespace krelo::protocol {

// Converts depth first, and one unfit number anywhere fails the whole tree: {"a":[1,2.5]} gives
// nullopt, not a shortened list. nullopt means failure only; a JSON null succeeds and gives an
// empty RedactedValue.
std::optional<RedactedValue> redacted_from_value(const json::Value& value) {
    switch (value.kind()) {
    case json::Kind::String: return RedactedValue(value.as_string());
    case json::Kind::Bool: return RedactedValue(value.as_bool());
    case json::Kind::U64:
        // RedactedValue holds signed 64-bit integers. 9223372036854775807 still fits, but one more
        // would turn negative in the cast, so it is refused.
        if (value.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return RedactedValue(static_cast<std::int64_t>(value.as_u64()));
    case json::Kind::I64: return RedactedValue(value.as_i64());
    // Floating-point numbers and numbers kept as text have no counterpart in RedactedValue. They
    // fail the conversion rather than being rounded or turned into strings.
    case json::Kind::F64: return std::nullopt;
    case json::Kind::NumberText: return std::nullopt;
    case json::Kind::Array: {
        RedactedValue::List list;
        for (const auto& e : value.as_array()) {
            auto r = redacted_from_value(e);
            if (!r) return std::nullopt;
            list.push_back(std::move(*r));
        }
        return RedactedValue(std::move(list));
    }
    case json::Kind::Object: {
        RedactedValue::Map map;
        for (const auto& [k, v] : value.as_object()) {
            auto r = redacted_from_value(v);
            if (!r) return std::nullopt;
            map.insert_or_assign(k, std::move(*r));  // the last of equal keys wins
        }
        return RedactedValue(std::move(map));
    }
    case json::Kind::Null: return RedactedValue();
    }
    // Reached only if kind() returns something outside the cases above; it counts as a failed
    // conversion.
    return std::nullopt;
}

// Picks the sink call by the exact type held. The last branch takes whatever is left, so an
// alternative added to the variant without a branch here would be written as null with no compile
// error.
void Codec<RedactedValue>::write(json::Sink& sink, const RedactedValue& v) {
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::string>) sink.string(x);
            else if constexpr (std::is_same_v<X, bool>) sink.boolean(x);
            else if constexpr (std::is_same_v<X, std::int64_t>) sink.i64(x);
            else if constexpr (std::is_same_v<X, RedactedValue::List>) Codec<RedactedValue::List>::write(sink, x);
            else if constexpr (std::is_same_v<X, RedactedValue::Map>) Codec<RedactedValue::Map>::write(sink, x);
            else sink.null();
        },
        v.value);
}

// Reads a complete JSON value first and converts it afterwards, so src is already past the value
// when a mismatch is reported. out is assigned only on success.
Status Codec<RedactedValue>::read(json::Source& src, RedactedValue& out) {
    KRELO_TRY(json::Value value, src.value());
    auto r = redacted_from_value(value);
    if (!r) return std::unexpected(src.error_here(std::string(kRedactedValueMismatch)));
    out = std::move(*r);
    return {};
}

// The braces fill the members by position: id, ok, payload, error. The absent error is still
// written, as null.
LocalControlResponse success_response(std::string request_id, json::Value payload) {
    return {std::move(request_id), true, std::move(payload), std::nullopt};
}

LocalControlResponse failure_response(std::string request_id, CliError error) {
    return {std::move(request_id), false, std::nullopt, std::move(error)};
}

// Writes the pieces one after another with no terminating NUL. The caller provides room for size()
// bytes, as str() does.
void ResponseText::copy_to(char* out) const {
    std::memcpy(out, before_.data(), before_.size());
    out += before_.size();
    if (!id_token_.empty()) out = json::write_string_token(out, id_token_);
    std::memcpy(out, after_.data(), after_.size());
}

std::string ResponseText::str() && {
    // With no token and no tail, before_ already holds the whole text and is moved out without a
    // copy. This is why str() may only be called on an expiring object.
    if (id_token_.empty() && after_.empty()) return std::move(before_);
    std::string out(size(), '\0');
    copy_to(out.data());
    return out;
}

ResponseText local_control_response_text(const LocalControlResponse& response, ResponseForm form,
                                         std::optional<std::string_view> request_id_token) {
    // Every member but the id, as one object, written straight in its form's
    // order; the sorted form's order is error, ok, payload, request_id.
    std::string members;
    json::TextWriter w(members, json::Style::Compact, /*sort_keys=*/true);
    w.begin_object();
    if (form == ResponseForm::Sorted) {
        w.key("error");
        // Goes through a json::Value so that the key-sorting writer can order the error's own keys
        // too. The compact branch below uses the codec directly and keeps the order of the
        // CliError table.
        if (response.error) w.value(to_value(*response.error));
        else w.null();
    }
    w.key("ok");
    w.boolean(response.ok);
    w.key("payload");
    if (response.payload) w.value(*response.payload);
    else w.null();
    if (form == ResponseForm::Compact) {
        w.key("error");
        if (response.error) Codec<CliError>::write(w, *response.error);
        else w.null();
    }
    w.end_object();

    // The text around the id.
    constexpr std::string_view kIdKey = R"("request_id":)";
    std::string before, after;
    if (form == ResponseForm::Compact) {
        before = "{" + std::string(kIdKey);
        // The opening brace becomes the comma after the id: {"ok":true,...} turns into
        // ,"ok":true,...} and follows {"request_id":"a". ok and payload are always written, so a
        // member always follows the comma.
        members.front() = ',';
        after = std::move(members);
    } else {
        // The mirror case: the closing brace becomes a comma, the id key is appended, and the
        // object is closed again by after.
        members.back() = ',';
        members += kIdKey;
        before = std::move(members);
        after = "}";
    }
    ResponseText text;
    if (request_id_token) {
        text.before_ = std::move(before);
        text.id_token_ = *request_id_token;
        // The size is worked out now, before anything is joined. It has to match what
        // write_string_token later puts out, because the buffer is sized ahead of the copy.
        text.id_size_ = json::string_token_size(*request_id_token);
        text.after_ = std::move(after);
        return text;
    }
    // The response's own id: the whole text at once, in room of its size.
    text.before_.reserve(before.size() + json::escaped_size(response.request_id) + after.size());
    // Everything goes into before_, while id_token_ and after_ stay empty; str() relies on that to
    // move the text out.
    text.before_ += before;
    json::append_escaped(text.before_, response.request_id);
    text.before_ += after;
    return text;
}

std::string write_local_control_response(const LocalControlResponse& response) {
    return local_control_response_text(response, ResponseForm::Compact).str();
}

std::string write_sorted_local_control_response(const LocalControlResponse& response) {
    return local_control_response_text(response, ResponseForm::Sorted).str();
}

Result<LocalControlResponse> read_local_control_response(std::string_view text) {
    return from_json<LocalControlResponse>(text);
}

}  // namespace krelo::protocol

template <>
struct krelo::protocol::Record<krelo::protocol::CliError> {
    using T = krelo::protocol::CliError;
    static constexpr std::string_view name = "CliError";
    // details is required like the rest, so an error object without that key is rejected.
    static constexpr auto fields = std::tuple{field("code", &T::code, Write::Always, Read::Required),
                                              field("message", &T::message, Write::Always, Read::Required),
                                              field("retryable", &T::retryable, Write::Always, Read::Required),
                                              field("details", &T::details, Write::Always, Read::Required)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::LocalControlResponse> {
    using T = krelo::protocol::LocalControlResponse;
    static constexpr std::string_view name = "LocalControlResponse";
    // An absent payload or error is written as null, not left out, matching the hand-written
    // layout above. The order is that of the compact form.
    static constexpr auto fields = std::tuple{field("request_id", &T::request_id, Write::Always, Read::Required),
                                              field("ok", &T::ok, Write::Always, Read::Required),
                                              field("payload", &T::payload, Write::NullWhenAbsent, Read::Optional),
                                              field("error", &T::error, Write::NullWhenAbsent, Read::Optional)};
};

// Kept below both tables, which must be defined before they are used.
KRELO_RECORD_CODEC(krelo::protocol::CliError);
KRELO_RECORD_CODEC(krelo::protocol::LocalControlResponse);
