/*
 * Reads numbers and trimmed texts out of parsed values by member path, giving null or nullopt for
 * what is missing, of another type or malformed. value_at does the walking for u64_at, string_at
 * and text_at, which hand the node it finds to the conversions. The template bodies live here and
 * are instantiated at the end for the two node types, so another node type needs its own line
 * there and in the header. Separate helpers take a session id from a file name and format a time
 * through the calendar.
 */
#include "krelo-service/scan/snapshot_accessors.h"

#include "krelo-core/calendar.h"
#include "krelo-service/scan/line_values.h"
#include "protocol/text.h"

namespace krelo::service {

template <class Node>
const Node* value_at(const Node& root, std::initializer_list<std::string_view> path) {
    // An empty path yields the root itself.
    const Node* v = &root;
    for (auto name : path) {
        v = v->find(name);
        if (v == nullptr) return nullptr;
    }
    return v;
}

std::string_view trim_white_space(std::string_view text) { return protocol::text::trim(text); }

std::optional<std::uint64_t> u64_of_text(std::string_view s) {
    // One sign is dropped at most: "+5" is 5, while "+" alone and "++5" give none.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as unsigned arithmetic would wrap silently. With out at
        // 1844674407370955161 a next digit 5 gives exactly UINT64_MAX, while a 6 lowers the bound
        // to 1844674407370955160 and is refused.
        if (out > (UINT64_MAX - d) / 10) return std::nullopt;
        out = out * 10 + d;
    }
    return out;
}

template <class Node>
std::optional<std::uint64_t> u64_of(const Node* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_u64()) return v->as_u64();
    if (!v->is_string()) return std::nullopt;
    // The text is not trimmed here, so " 5" is no number.
    return u64_of_text(v->as_string());
}

template <class Node>
std::optional<std::uint64_t> u64_at(const Node& root, std::initializer_list<std::string_view> path) {
    return u64_of(value_at(root, path));
}

template <class Node>
std::optional<std::string> string_of(const Node* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    auto t = trimmed(v->as_string());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

template <class Node>
std::optional<std::string> string_at(const Node& root, std::initializer_list<std::string_view> path) {
    return string_of(value_at(root, path));
}

template <class Node>
std::optional<std::string_view> text_at(const Node& root, std::initializer_list<std::string_view> path) {
    const Node* v = value_at(root, path);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    auto t = trimmed(v->as_string());
    if (t.empty()) return std::nullopt;
    // A view into the node's text, so it must not outlive the value tree; string_at gives a copy
    // instead.
    return t;
}

#define KRELO_SCAN_ACCESSORS(Node)                                                                     \
    template const Node* value_at<Node>(const Node&, std::initializer_list<std::string_view>);         \
    template std::optional<std::uint64_t> u64_of<Node>(const Node*);                                   \
    template std::optional<std::uint64_t> u64_at<Node>(const Node&, std::initializer_list<std::string_view>); \
    template std::optional<std::string> string_of<Node>(const Node*);                                  \
    template std::optional<std::string> string_at<Node>(const Node&, std::initializer_list<std::string_view>); \
    template std::optional<std::string_view> text_at<Node>(const Node&, std::initializer_list<std::string_view>);
KRELO_SCAN_ACCESSORS(JsonValue)
KRELO_SCAN_ACCESSORS(LineNode)
#undef KRELO_SCAN_ACCESSORS

std::optional<std::string> codex_session_id_from_path(std::string_view path) {
    auto slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string_view stem = name;
    auto dot = name.find_last_of('.');
    // A dot in first place does not start an extension, so ".name" is its own stem.
    if (dot != std::string_view::npos && dot != 0) stem = name.substr(0, dot);
    if (!protocol::text::is_valid_utf8(stem) || stem.size() < 36) return std::nullopt;
    // The id is the last 36 bytes of the stem: "run-01234567-89ab-cdef-0123-456789abcdef.jsonl"
    // gives the part after "run-". The size test above keeps this subtraction from wrapping.
    std::string_view tail = stem.substr(stem.size() - 36);
    // A continuation byte first means the tail starts inside a character.
    if ((static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) return std::nullopt;
    for (std::size_t i = 0; i < 36; ++i) {
        char c = tail[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return std::nullopt;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return std::nullopt;
        }
    }
    return std::string(tail);
}

std::string format_rfc3339_millis(std::int64_t millis) {
    return core::format_rfc3339(core::instant_from_epoch_ms(millis), {.fraction = core::Rfc3339Fraction::Millis});
}

}  // namespace krelo::service
