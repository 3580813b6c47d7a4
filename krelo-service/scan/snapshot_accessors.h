// Path readers shared by the line parsers and the Codex side data, the
// Codex session id taken from a file name, and the millisecond time text.
// The readers take a strict value tree or a line reader's kept value alike.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json/value.h"

namespace krelo::service {

using JsonValue = protocol::json::Value;
class LineNode;

// The value at a member path, or null when a step is missing or not an object.
template <class Node>
const Node* value_at(const Node& root, std::initializer_list<std::string_view> path);

// A non-negative JSON integer, or a text of an optional "+" and decimal digits.
template <class Node>
std::optional<std::uint64_t> u64_of(const Node* value);
template <class Node>
std::optional<std::uint64_t> u64_at(const Node& root, std::initializer_list<std::string_view> path);

// A JSON string, trimmed of Unicode white space; blank counts as absent.
template <class Node>
std::optional<std::string> string_of(const Node* value);
template <class Node>
std::optional<std::string> string_at(const Node& root, std::initializer_list<std::string_view> path);

// The text without leading and trailing Unicode white space; a text that
// begins and ends with visible ASCII is returned as it is, unexamined.
std::string_view trim_white_space(std::string_view text);
inline std::string_view trimmed(std::string_view text) {
    const auto visible = [](char c) { return c > 0x20 && c < 0x7F; };
    if (!text.empty() && visible(text.front()) && visible(text.back())) return text;
    return trim_white_space(text);
}

// string_at as a view into the value, for texts that are only looked at.
template <class Node>
std::optional<std::string_view> text_at(const Node& root, std::initializer_list<std::string_view> path);

// The decimal digits of a text (an optional "+" first) as a number; none
// for anything else or on overflow.
std::optional<std::uint64_t> u64_of_text(std::string_view text);

std::optional<std::string> codex_session_id_from_path(std::string_view path);

// Milliseconds since the epoch as "YYYY-MM-DDTHH:MM:SS.mmmZ" (proleptic Gregorian).
std::string format_rfc3339_millis(std::int64_t millis);

// Saturating addition for counters.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = a + b;
    return r < a ? UINT64_MAX : r;
}

#define KRELO_SCAN_ACCESSORS(Node)                                                                        \
    extern template const Node* value_at<Node>(const Node&, std::initializer_list<std::string_view>);     \
    extern template std::optional<std::uint64_t> u64_of<Node>(const Node*);                               \
    extern template std::optional<std::uint64_t> u64_at<Node>(const Node&,                                \
                                                              std::initializer_list<std::string_view>);   \
    extern template std::optional<std::string> string_of<Node>(const Node*);                              \
    extern template std::optional<std::string> string_at<Node>(const Node&, std::initializer_list<std::string_view>); \
    extern template std::optional<std::string_view> text_at<Node>(const Node&, std::initializer_list<std::string_view>);
KRELO_SCAN_ACCESSORS(JsonValue)
KRELO_SCAN_ACCESSORS(LineNode)
#undef KRELO_SCAN_ACCESSORS

}  // namespace krelo::service
