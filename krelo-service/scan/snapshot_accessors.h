// Path readers shared by the line parsers and the Codex side data, the
// Codex session id taken from a file name, and the millisecond time text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json/value.h"

namespace krelo::service {

using JsonValue = protocol::json::Value;

// The value at a member path, or null when a step is missing or not an object.
const JsonValue* value_at(const JsonValue& root, std::initializer_list<std::string_view> path);

// A non-negative JSON integer, or a text of an optional "+" and decimal digits.
std::optional<std::uint64_t> u64_of(const JsonValue* value);
std::optional<std::uint64_t> u64_at(const JsonValue& root, std::initializer_list<std::string_view> path);

// A JSON string, trimmed of Unicode white space; blank counts as absent.
std::optional<std::string> string_of(const JsonValue* value);
std::optional<std::string> string_at(const JsonValue& root, std::initializer_list<std::string_view> path);

std::optional<std::string> codex_session_id_from_path(std::string_view path);

// Milliseconds since the epoch as "YYYY-MM-DDTHH:MM:SS.mmmZ" (proleptic Gregorian).
std::string format_rfc3339_millis(std::int64_t millis);

// Saturating addition for counters.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = a + b;
    return r < a ? UINT64_MAX : r;
}

}  // namespace krelo::service
