/*
 * Converts between date-time text and seconds since 1970 in UTC, keeping the written offset beside
 * them. Parsing consumes a view from the front and checks ranges before any calendar arithmetic;
 * it then turns the date into a day number and subtracts the offset. Formatting runs the other
 * way: it adds the offset back, splits local seconds into day and time, and turns the day number
 * into a date. Both day conversions count years from March.
 */
#include "krelo-core/rfc3339.h"

#include <cstdio>

namespace krelo::core {
namespace {

// On failure `s` is unchanged, but `out` may already hold zero or a partial number, so callers
// must give up on false.
bool take_digits(std::string_view& s, std::size_t n, int& out) {
    if (s.size() < n) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return true;
}

bool take_char(std::string_view& s, std::string_view allowed) {
    if (s.empty() || allowed.find(s.front()) == std::string_view::npos) return false;
    s.remove_prefix(1);
    return true;
}

bool valid_date(int y, int m, int d) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked first because it indexes the table below.
    if (m < 1 || m > 12 || d < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Plain division truncates toward zero. Rounding down puts -1 second in day -1, leaving 86399, or
// 23:59:59, rather than a negative time of day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, so a leap day falls last and
    // shifts no later month.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The fraction gives the days before a month counted from March: April is 1, and (153 + 2) / 5
    // = 31.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out leap days before dividing. For the era's last day, 146096, they
    // leave 145999 and year 399; dividing directly would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

std::optional<Rfc3339Instant> parse_rfc3339(std::string_view s) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!take_digits(s, 4, year) || !take_char(s, "-") || !take_digits(s, 2, month) || !take_char(s, "-") ||
        !take_digits(s, 2, day) || !take_char(s, "Tt ") || !take_digits(s, 2, hour) || !take_char(s, ":") ||
        !take_digits(s, 2, minute) || !take_char(s, ":") || !take_digits(s, 2, second))
        return std::nullopt;
    std::uint32_t nanos = 0;
    if (!s.empty() && s.front() == '.') {
        s.remove_prefix(1);
        std::size_t digits = 0;
        while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
            // Digits past the ninth are consumed but dropped, so the value truncates and cannot
            // overflow.
            if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s.front() - '0');
            ++digits;
            s.remove_prefix(1);
        }
        if (digits == 0) return std::nullopt;
        // Scales short fractions to nanoseconds: ".5" becomes 500000000.
        for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    }
    int offset = 0;
    if (take_char(s, "Zz")) {
    } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        const int sign = s.front() == '-' ? -1 : 1;
        s.remove_prefix(1);
        int oh = 0, om = 0;
        if (!take_digits(s, 2, oh) || !take_char(s, ":") || !take_digits(s, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    // Leftover text fails here too.
    if (!s.empty() || hour > 23 || minute > 59 || second > 60 || !valid_date(year, month, day)) return std::nullopt;
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Local time minus offset is UTC: 01:00:00+01:00 on 1970-01-01 gives 0.
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
    return Rfc3339Instant{seconds, nanos, offset};
}

std::optional<std::string> format_rfc3339(const Rfc3339Instant& t) {
    // Far outside the writable years: refuse before the arithmetic can overflow.
    if (t.epoch_seconds < -400'000'000'000LL || t.epoch_seconds > 400'000'000'000LL) return std::nullopt;
    const std::int64_t local = t.epoch_seconds + t.offset_seconds;
    const std::int64_t days = floor_div(local, 86400);
    const std::int64_t rest = local - days * 86400;
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    if (year < 0 || year > 9999) return std::nullopt;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(year), month, day,
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    std::string out = buf;
    if (t.nanos != 0) {
        std::snprintf(buf, sizeof buf, ".%09u", static_cast<unsigned>(t.nanos % 1'000'000'000));
        std::string fraction = buf;
        while (fraction.back() == '0') fraction.pop_back();
        out += fraction;
    }
    if (t.offset_seconds == 0) return out + "Z";
    // The sign is written separately because -1800 / 3600 is 0, which would lose the minus of
    // "-00:30".
    const int magnitude = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset_seconds < 0 ? '-' : '+', magnitude / 3600,
                  magnitude / 60 % 60);
    return out + buf;
}

}  // namespace krelo::core
