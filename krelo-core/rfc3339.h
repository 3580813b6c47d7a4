// RFC 3339 date-times with any UTC offset: one parser and one writer that
// keeps the offset it was given, beside the clock seam.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace krelo::core {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

struct Rfc3339Instant {
    std::int64_t epoch_seconds = 0;  // UTC
    std::uint32_t nanos = 0;
    std::int32_t offset_seconds = 0;  // the offset the text was written in
    // Ordered as instants; the offset plays no part.
    friend bool operator<(const Rfc3339Instant& a, const Rfc3339Instant& b) {
        return a.epoch_seconds != b.epoch_seconds ? a.epoch_seconds < b.epoch_seconds : a.nanos < b.nanos;
    }
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; "t" or a blank may stand for
// "T" and "z" for "Z". A leap second counts as the next minute's first.
std::optional<Rfc3339Instant> parse_rfc3339(std::string_view text);

// In the instant's own offset ("Z" when zero), with the fraction only when it
// is not zero and without trailing zeros. None when the local year is outside
// 0000-9999, which the format cannot write.
std::optional<std::string> format_rfc3339(const Rfc3339Instant& instant);

}  // namespace krelo::core
