/*
 * Converts between RFC 3339 text, instants and calendar dates without the system's time zone data.
 * Parsing checks the fields, counts the days since 1970-01-01 and subtracts the offset, so an
 * Instant holds UTC seconds with the offset kept beside them. Formatting runs the other way: it
 * adds the offset back if asked, splits off the time of day and turns the day count into a date.
 * Both directions use the proleptic Gregorian calendar in eras of 400 years, which have 146097
 * days each.
 */
#include "krelo-core/calendar.h"

#include <cstdio>

namespace krelo::core {
namespace {

// Floor division by a positive divisor, with the remainder kept in 0..b-1;
// no intermediate product, so the whole 64-bit range is safe.
std::int64_t floor_div(std::int64_t a, std::int64_t b, std::int64_t& rem) {
    std::int64_t q = a / b;
    rem = a % b;
    // Division truncates towards zero, so -1 by 86400 gives 0 and -1, corrected here to -1 and
    // 86399: the last second of the day before.
    if (rem < 0) {
        rem += b;
        --q;
    }
    return q;
}

// On false, out may be untouched or hold a partial number, so callers read it only after true.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Two digits at `p`, which moves on.
void two(char*& p, unsigned v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The shift makes 1970-01-01 day 0: era 4 gives 584388 and day 135080 within it completes
    // 719468.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days gathered so far, so that dividing by 365 cannot run into the next
    // year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

std::optional<Instant> parse_rfc3339(std::string_view s, Rfc3339ParseOptions options) {
    int year, mon, day, hh, mm, ss;
    // Twenty characters is the shortest form, ending in "Z"; the check also makes the fixed
    // positions up to s[19] safe to read.
    if (s.size() < 20 || !digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, mon) || s[7] != '-' ||
        !digits(s, 8, 2, day) || !(s[10] == 'T' || s[10] == 't' || (options.space_separator && s[10] == ' ')) ||
        !digits(s, 11, 2, hh) || s[13] != ':' || !digits(s, 14, 2, mm) || s[16] != ':' || !digits(s, 17, 2, ss))
        return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mon < 1 || mon > 12 || day < 1) return std::nullopt;
    const int in_month = kDays[mon - 1] + (mon == 2 && leap_year(year) ? 1 : 0);
    if (day > in_month || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    std::size_t p = 19;
    std::uint32_t nanos = 0;
    if (s[p] == '.') {
        ++p;
        const std::size_t start = p;
        int kept = 0;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
            // Digits past the ninth are read but dropped, not rounded.
            if (kept < 9) {
                nanos = nanos * 10 + static_cast<std::uint32_t>(s[p] - '0');
                ++kept;
            }
            ++p;
        }
        if (p == start) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".5" becomes 500000000.
        for (; kept < 9; ++kept) nanos *= 10;
    }
    if (p >= s.size()) return std::nullopt;
    std::int32_t offset = 0;
    if (s[p] == 'Z' || s[p] == 'z') {
        ++p;
    } else if (s[p] == '+' || s[p] == '-') {
        int oh, om;
        if (!digits(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' || !digits(s, p + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offset = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
        p += 6;
    } else {
        return std::nullopt;
    }
    if (p != s.size()) return std::nullopt;
    // A leap second has no count of its own here, so it shares that of second 59.
    if (ss == 60) ss = 59;
    const std::int64_t local = days_from_civil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 +
                               hh * 3600 + mm * 60 + ss;
    // 12:00 at +02:00 is stored as 10:00 UTC with offset 7200.
    return Instant{local - offset, nanos, offset};
}

void append_rfc3339(std::string& out, const Instant& t, Rfc3339FormatOptions options) {
    const std::int32_t offset = options.keep_offset ? t.offset_seconds : 0;
    // The offset goes in before the split into days, since it can move the date.
    const std::int64_t secs = t.seconds + offset;
    std::int64_t rem;
    const std::int64_t days = floor_div(secs, 86400, rem);
    const auto sod = static_cast<unsigned>(rem);
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[64];
    char* p = buf;
    if (y >= 0 && y <= 9999) {
        const auto yy = static_cast<unsigned>(y);
        two(p, yy / 100);
        two(p, yy % 100);
    } else {
        p += std::snprintf(p, 32, "%04lld", static_cast<long long>(y));
    }
    *p++ = '-';
    two(p, m);
    *p++ = '-';
    two(p, d);
    *p++ = 'T';
    two(p, sod / 3600);
    *p++ = ':';
    two(p, sod / 60 % 60);
    *p++ = ':';
    two(p, sod % 60);
    if (options.fraction == Rfc3339Fraction::Millis) {
        const unsigned ms = t.nanos / 1'000'000;
        *p++ = '.';
        *p++ = static_cast<char>('0' + ms / 100);
        two(p, ms % 100);
    } else if (options.fraction == Rfc3339Fraction::Trimmed && t.nanos != 0) {
        *p++ = '.';
        // Nine digits are filled in from the right, then trailing zeros cut: 120000000 gives
        // ".12". The nonzero check above guarantees that the cutting stops.
        std::uint32_t v = t.nanos;
        for (int i = 8; i >= 0; --i) {
            p[i] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        std::size_t len = 9;
        while (p[len - 1] == '0') --len;
        p += len;
    }
    // A kept offset of zero is also written as "Z", never "+00:00".
    if (offset == 0) {
        *p++ = 'Z';
    } else {
        const unsigned abs = static_cast<unsigned>(offset < 0 ? -offset : offset);
        *p++ = offset < 0 ? '-' : '+';
        two(p, abs / 3600);
        *p++ = ':';
        two(p, abs / 60 % 60);
    }
    out.append(buf, static_cast<std::size_t>(p - buf));
}

std::string format_rfc3339(const Instant& instant, Rfc3339FormatOptions options) {
    std::string out;
    out.reserve(32);
    append_rfc3339(out, instant, options);
    return out;
}

Instant instant_from_epoch_ms(std::int64_t epoch_ms) {
    std::int64_t ms;
    const std::int64_t secs = floor_div(epoch_ms, 1000, ms);
    // Times before 1970 keep a positive fraction: -1 ms becomes second -1 with 999000000
    // nanoseconds.
    return Instant{secs, static_cast<std::uint32_t>(ms) * 1'000'000u, 0};
}

std::int64_t utc_year(const Instant& instant) {
    std::int64_t y;
    unsigned m, d;
    std::int64_t rem;
    // The stored offset is ignored, so near New Year this can differ from the local year.
    civil_from_days(floor_div(instant.seconds, 86400, rem), y, m, d);
    return y;
}

}  // namespace krelo::core
