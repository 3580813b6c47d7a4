#include "krelo-service/scan/snapshot_accessors.h"

#include <cstdio>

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
    auto floor_div = [](std::int64_t a, std::int64_t b) {
        std::int64_t q = a / b;
        if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
        return q;
    };
    std::int64_t secs = floor_div(millis, 1000);
    auto ms = static_cast<int>(millis - secs * 1000);
    std::int64_t days = floor_div(secs, 86400);
    auto sod = static_cast<int>(secs - days * 86400);
    // Days to civil date through 400-year eras; __int128 keeps every input in range.
    __int128 z = static_cast<__int128>(days) + 719468;
    __int128 era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<long long>(z - era * 146097);
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    __int128 y = static_cast<__int128>(yoe) + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) y += 1;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m, d,
                  sod / 3600, sod / 60 % 60, sod % 60, ms);
    return buf;
}

}  // namespace krelo::service
