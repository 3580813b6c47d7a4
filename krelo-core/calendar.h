// RFC 3339 date-times: the one parser and formatter of both programs, beside
// the clock seam. The callers' variants (a space for the "T", how the
// fraction is written, the offset kept or turned into "Z") are options, so
// every difference between them is stated where it is used.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace krelo::core {

// An instant as whole seconds since the Unix epoch and the nanoseconds after
// them, with the UTC offset it was written with. Instants compare by the
// moment alone, whatever their offsets.
struct Instant {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    std::int32_t offset_seconds = 0;

    friend std::strong_ordering operator<=>(const Instant& a, const Instant& b) {
        if (auto c = a.seconds <=> b.seconds; c != 0) return c;
        return a.nanos <=> b.nanos;
    }
    friend bool operator==(const Instant& a, const Instant& b) {
        return a.seconds == b.seconds && a.nanos == b.nanos;
    }
};

struct Rfc3339ParseOptions {
    // Also take a space between the date and the time (RFC 3339 allows it
    // for readability); "T" and "t" are always taken.
    bool space_separator = false;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM)": a four-digit year,
// a valid calendar date, any number of fraction digits (the first nine
// count). A leap second (:60) counts as the last second of its minute.
std::optional<Instant> parse_rfc3339(std::string_view text, Rfc3339ParseOptions options = {});

enum class Rfc3339Fraction {
    None,     // whole seconds
    Millis,   // always three digits
    Trimmed,  // only when not zero, without trailing zeros
};

struct Rfc3339FormatOptions {
    Rfc3339Fraction fraction = Rfc3339Fraction::None;
    // Write the instant in the offset it was parsed with ("Z" for zero)
    // rather than in UTC.
    bool keep_offset = false;
};

// The year is written with at least four digits (a negative year's sign
// within them), so every 64-bit instant has a text.
std::string format_rfc3339(const Instant& instant, Rfc3339FormatOptions options = {});
// Appends the same text, without a temporary string.
void append_rfc3339(std::string& out, const Instant& instant, Rfc3339FormatOptions options = {});

// Milliseconds since the epoch as an instant (floor division, so the
// remainder stays positive before the epoch too).
Instant instant_from_epoch_ms(std::int64_t epoch_ms);

// The instant's UTC calendar year.
std::int64_t utc_year(const Instant& instant);

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

}  // namespace krelo::core
