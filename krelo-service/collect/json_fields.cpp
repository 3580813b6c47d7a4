/*
 * Reads numbers, flags and times from JSON objects whose fields may be named and typed in several
 * ways. The json_ functions take a list of keys, try them in order and answer none when the value
 * is not an object or no key gives a usable value. Numbers written as text go through integer_text
 * first, which is exact, and then through parse_decimal_number. Times, whether epoch seconds or
 * RFC 3339 text, end in own_offset_text, which refuses years the format cannot write.
 */
#include "krelo-service/collect/json_fields.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "krelo-core/calendar.h"
#include "protocol/text.h"

namespace krelo::service {

namespace p = protocol;
using p::json::Value;

namespace {

// Decimal digits after one optional "+" (or "-" when allowed), within the
// type's range.
template <class T>
std::optional<T> integer_text(std::string_view s, bool allow_minus) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    // The minus is put back before parsing, since the lowest 64-bit value has no positive
    // counterpart that fits. The plus stays off because from_chars does not accept one.
    std::string text = negative ? "-" + std::string(s) : std::string(s);
    T out{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
}

std::optional<double> float_text(std::string_view s) { return parse_decimal_number(s); }

// Halves round away from zero, so 2.5 gives 3. Negative, infinite and NaN input gives none.
std::optional<std::uint64_t> rounded_u64(double d) {
    if (!std::isfinite(d) || d < 0) return std::nullopt;
    const double r = std::round(d);
    // The bound is 2^64, the first double too large for the type; casting it or anything above
    // would be undefined, so the result is capped.
    if (r >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(r);
}

std::optional<std::uint64_t> u64_of(const Value& v) {
    switch (v.kind()) {
    case p::json::Kind::U64: return v.as_u64();
    case p::json::Kind::I64: return std::nullopt;  // negative
    case p::json::Kind::F64: return rounded_u64(v.as_f64());
    case p::json::Kind::String: {
        auto t = p::text::trim(v.as_string());
        // "12" is read exactly here, while "12.6" falls through to the double and gives 13. Digits
        // too long for 64 bits fall through as well and end at the cap.
        if (auto n = integer_text<std::uint64_t>(t, false)) return n;
        if (auto d = float_text(t)) return rounded_u64(*d);
        return std::nullopt;
    }
    default: return std::nullopt;
    }
}

// This bound lies below kYearZero, so seconds between the two pass epoch_to_text and are refused
// by own_offset_text.
constexpr std::int64_t kEarliestSeconds = -377705116800LL;
constexpr std::int64_t kLatestSeconds = 253402300799LL;

// In the instant's own offset ("Z" for zero), the fraction only when not
// zero; none outside the years 0000-9999, which the format cannot write.
std::optional<std::string> own_offset_text(const core::Instant& instant) {
    constexpr std::int64_t kYearZero = -62167219200LL;  // 0000-01-01T00:00:00
    // The year written is the local one, so the offset is added before the check: the last second
    // of 9999 in UTC has no text at +01:00.
    const std::int64_t local = instant.seconds + instant.offset_seconds;
    if (local < kYearZero || local > kLatestSeconds) return std::nullopt;
    return core::format_rfc3339(instant, {core::Rfc3339Fraction::Trimmed, true});
}

std::optional<std::string> utc_text(std::int64_t seconds) { return own_offset_text(core::Instant{seconds, 0, 0}); }

// An exact integer when it fits, else the rounded double; both checked
// against the writable range.
std::optional<std::string> epoch_to_text(std::optional<std::int64_t> exact, double approx) {
    if (exact) {
        if (*exact < kEarliestSeconds || *exact > kLatestSeconds) return std::nullopt;
        return utc_text(*exact);
    }
    // The range check must precede the cast, which is undefined for a double outside the integer's
    // range. NaN would pass both comparisons, so callers test for finite values first.
    if (approx < static_cast<double>(kEarliestSeconds) || approx > static_cast<double>(kLatestSeconds))
        return std::nullopt;
    return utc_text(static_cast<std::int64_t>(approx));
}

}  // namespace

std::optional<double> parse_decimal_number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    // from_chars would also accept words such as "inf" and "nan"; limiting the characters keeps
    // them out.
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'))
            return std::nullopt;
    double out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
    // A value beyond the double range reads as out of range: infinite.
    if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) {
        // from_chars reports too large and too small alike, so the exponent's sign decides:
        // "1e-400" gives 0, "1e400" infinity.
        bool negative_exponent = false;
        if (auto e = s.find_first_of("eE"); e != std::string_view::npos) negative_exponent = s.substr(e + 1).starts_with('-');
        if (negative_exponent) return 0.0;
        return s.front() == '-' ? -HUGE_VAL : HUGE_VAL;
    }
    // The whole text must be used up: "1.2.3" stops at the second point and gives none.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return out;
}

// A key whose value cannot be converted does not end the search; the next key is tried.
std::optional<std::uint64_t> json_u64(const Value& object, JsonKeys keys) {
    if (!object.is_object()) return std::nullopt;
    for (auto key : keys)
        if (const Value* m = object.find(key))
            if (auto n = u64_of(*m)) return n;
    return std::nullopt;
}

// Only JSON booleans and the listed words count. The number 1 is passed over, though the text "1"
// is true.
std::optional<bool> json_bool(const Value& object, JsonKeys keys) {
    if (!object.is_object()) return std::nullopt;
    for (auto key : keys) {
        const Value* m = object.find(key);
        if (m == nullptr) continue;
        if (m->is_bool()) return m->as_bool();
        if (!m->is_string()) continue;
        const std::string t = p::text::ascii_lower(p::text::trim(m->as_string()));
        if (t == "true" || t == "yes" || t == "1") return true;
        if (t == "false" || t == "no" || t == "0") return false;
    }
    return std::nullopt;
}

// The first finite number or readable text settles the answer, even when it is out of range and
// gives none. Only unusable values, such as null or blank text, lead on to the next key.
std::optional<std::string> json_timestamp_rfc3339(const Value& object, JsonKeys keys) {
    if (!object.is_object()) return std::nullopt;
    for (auto key : keys) {
        const Value* m = object.find(key);
        if (m == nullptr) continue;
        if (m->is_u64()) {
            const auto u = m->as_u64();
            // Without this check the cast below would turn such a value into a negative time.
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return epoch_to_text(static_cast<std::int64_t>(u), 0);
        }
        if (m->is_i64()) return epoch_to_text(m->as_i64(), 0);
        if (m->is_f64()) {
            if (!std::isfinite(m->as_f64())) continue;
            return epoch_to_text(std::nullopt, std::round(m->as_f64()));
        }
        if (!m->is_string()) continue;
        auto t = p::text::trim(m->as_string());
        if (t.empty()) continue;
        if (auto instant = core::parse_rfc3339(t, {.space_separator = true})) return own_offset_text(*instant);
        if (auto n = integer_text<std::int64_t>(t, true)) return epoch_to_text(*n, 0);
        if (auto d = float_text(t); d && std::isfinite(*d)) return epoch_to_text(std::nullopt, std::round(*d));
    }
    return std::nullopt;
}

std::optional<std::string> rfc3339_minus_seconds(std::string_view text, std::uint64_t seconds) {
    auto instant = core::parse_rfc3339(text, {.space_separator = true});
    if (!instant || seconds >= (std::uint64_t{1} << 63)) return std::nullopt;
    // Anything this far back is outside the writable years anyway.
    if (seconds > 1'000'000'000'000ULL) return std::nullopt;
    // Only the seconds change, so fraction and offset survive: 2024-05-01T00:30:00+02:00 less 3600
    // is 2024-04-30T23:30:00+02:00. The limit above also keeps the subtraction from overflowing.
    instant->seconds -= static_cast<std::int64_t>(seconds);
    return own_offset_text(*instant);
}

}  // namespace krelo::service
