#include "krelo-service/scan/snapshot_accessors.h"

#include "krelo-core/calendar.h"
#include "protocol/text.h"

namespace krelo::service {

const JsonValue* value_at(const JsonValue& root, std::initializer_list<std::string_view> path) {
    const JsonValue* v = &root;
    for (auto name : path) {
        v = v->find(name);
        if (v == nullptr) return nullptr;
    }
    return v;
}

std::optional<std::uint64_t> u64_of(const JsonValue* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_u64()) return v->as_u64();
    if (!v->is_string()) return std::nullopt;
    std::string_view s = v->as_string();
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (out > (UINT64_MAX - d) / 10) return std::nullopt;
        out = out * 10 + d;
    }
    return out;
}

std::optional<std::uint64_t> u64_at(const JsonValue& root, std::initializer_list<std::string_view> path) {
    return u64_of(value_at(root, path));
}

std::optional<std::string> string_of(const JsonValue* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    auto t = protocol::text::trim(v->as_string());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> string_at(const JsonValue& root, std::initializer_list<std::string_view> path) {
    return string_of(value_at(root, path));
}

std::optional<std::string> codex_session_id_from_path(std::string_view path) {
    auto slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string_view stem = name;
    auto dot = name.find_last_of('.');
    if (dot != std::string_view::npos && dot != 0) stem = name.substr(0, dot);
    if (!protocol::text::is_valid_utf8(stem) || stem.size() < 36) return std::nullopt;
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
