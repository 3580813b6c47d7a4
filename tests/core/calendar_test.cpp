/*
 * Checks the date and time code through its public functions: texts are parsed to an instant,
 * instants are formatted back to text, and expected values are spelled out as literals. An instant
 * holds seconds since 1970, nanoseconds, and the offset it was written with. The parser's results
 * feed the formatter's cases, so a parsing fault can surface there too. The last test goes through
 * the clock functions and puts a fixed clock in place of the running one.
 */
#include "krelo-core/calendar.h"
#include "krelo-core/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace krelo::core {
namespace {

TEST(Calendar, ParsesOffsetsFractionsAndRefusesWhatIsNotRfc3339) {
    // Rows that expect seconds must parse; rows with nullopt must be refused. The seconds are UTC,
    // so the offset is taken away: 18:30:05+01:00 is 17:30:05Z, and 00:30:00-02:00 is 02:30:00Z. A
    // tenth fraction digit is cut off, not rounded. Second 60 is accepted and counted as 59, while
    // 61 is refused.
    struct Case {
        const char* text;
        bool space;                 // the space-separator option
        std::optional<std::int64_t> seconds;  // none: refused
        std::uint32_t nanos = 0;
        std::int32_t offset = 0;
    } cases[] = {
        {"1970-01-01T00:00:00Z", false, 0},
        {"2025-03-04T18:30:05.250+01:00", false, 1741109405, 250'000'000, 3600},
        {"2025-01-01t00:30:00-02:00", false, 1735698600, 0, -7200},
        {"2025-01-01T00:00:00z", false, 1735689600},
        {"2024-02-29T12:00:00Z", false, 1709208000},
        {"2025-01-01T00:00:00.1234567891Z", false, 1735689600, 123'456'789},
        {"2016-12-31T23:59:60Z", false, 1483228799},  // a leap second stays in its minute
        {"0000-01-01T00:00:00Z", false, -62167219200},
        {"2025-01-01 00:00:00Z", true, 1735689600},
        {"2025-01-01 00:00:00Z", false, std::nullopt},
        {"2025-02-29T00:00:00Z", false, std::nullopt},
        {"2025-13-01T00:00:00Z", false, std::nullopt},
        {"2025-01-01T24:00:00Z", false, std::nullopt},
        {"2025-01-01T00:00:61Z", false, std::nullopt},
        {"2025-01-01T00:00:00", false, std::nullopt},
        {"2025-01-01T00:00:00.Z", false, std::nullopt},
        {"2025-01-01T00:00:00+0100", false, std::nullopt},
        {"2025-01-01T00:00:00+24:00", false, std::nullopt},
        {"2025-01-01T00:00:00Z ", false, std::nullopt},
        {"2025-01-01", false, std::nullopt},
        {"12025-01-01T00:00:00Z", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_rfc3339(c.text, {.space_separator = c.space});
        // Stops at a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.text;
        if (!got) continue;
        EXPECT_EQ(got->seconds, *c.seconds) << c.text;
        EXPECT_EQ(got->nanos, c.nanos) << c.text;
        EXPECT_EQ(got->offset_seconds, c.offset) << c.text;
    }
    // The moment alone decides comparisons.
    EXPECT_EQ(*parse_rfc3339("2025-01-01T01:00:00+01:00"), *parse_rfc3339("2025-01-01T00:00:00Z"));
    // One nanosecond is enough to order two instants that share their second.
    EXPECT_LT(*parse_rfc3339("2025-01-01T00:00:00Z"), *parse_rfc3339("2025-01-01T00:00:00.000000001Z"));
}

TEST(Calendar, FormatsEachFractionAndOffsetVariant) {
    // This instant carries 250 ms and an offset of 3600, so one value serves every row of the
    // table.
    const Instant t = *parse_rfc3339("2025-03-04T18:30:05.250+01:00");
    struct Case {
        Rfc3339FormatOptions options;
        const char* text;
    } cases[] = {
        {{}, "2025-03-04T17:30:05Z"},
        {{.fraction = Rfc3339Fraction::Millis}, "2025-03-04T17:30:05.250Z"},
        {{.fraction = Rfc3339Fraction::Trimmed}, "2025-03-04T17:30:05.25Z"},
        {{.fraction = Rfc3339Fraction::Trimmed, .keep_offset = true}, "2025-03-04T18:30:05.25+01:00"},
        {{.keep_offset = true}, "2025-03-04T18:30:05+01:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339(t, c.options), c.text);
    // A negative offset with minutes: -19800 seconds has to print as -05:30, with the sign
    // applying to both parts.
    EXPECT_EQ(format_rfc3339(*parse_rfc3339("2025-01-01T00:00:00-05:30"), {.keep_offset = true}),
              "2025-01-01T00:00:00-05:30");
    // With nothing left after trimming, the dot goes too.
    EXPECT_EQ(format_rfc3339(Instant{0, 0, 0}, {.fraction = Rfc3339Fraction::Trimmed}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339(Instant{0, 1, 0}, {.fraction = Rfc3339Fraction::Trimmed}),
              "1970-01-01T00:00:00.000000001Z");
}

TEST(Calendar, MillisecondInstantsCoverTheWholeRange) {
    const Rfc3339FormatOptions millis{.fraction = Rfc3339Fraction::Millis};
    EXPECT_EQ(format_rfc3339(instant_from_epoch_ms(0), millis), "1970-01-01T00:00:00.000Z");
    // Rounding goes down, not towards zero: -1 ms is second -1 plus 999 ms.
    EXPECT_EQ(format_rfc3339(instant_from_epoch_ms(-1), millis), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(format_rfc3339(instant_from_epoch_ms(1'700'000'000'000), millis), "2023-11-14T22:13:20.000Z");
    // One millisecond before year 0. The sign counts towards the four-character width of the year,
    // hence -001.
    EXPECT_EQ(format_rfc3339(instant_from_epoch_ms(-62'167'219'200'001), millis), "-001-12-31T23:59:59.999Z");
    EXPECT_EQ(format_rfc3339(instant_from_epoch_ms(INT64_MAX), millis), "292278994-08-17T07:12:55.807Z");
    // The lowest value splits into second -9223372036854776 and 192 ms.
    EXPECT_EQ(format_rfc3339(instant_from_epoch_ms(INT64_MIN), millis), "-292275055-05-16T16:47:04.192Z");
    EXPECT_EQ(utc_year(instant_from_epoch_ms(-1)), 1969);
    // Every day of four centuries goes there and back.
    for (std::int64_t d = days_from_civil(1900, 1, 1); d < days_from_civil(2300, 1, 1); ++d) {
        std::int64_t y;
        unsigned m, day;
        civil_from_days(d, y, m, day);
        // The range holds 1900, 2100 and 2200, which are not leap years, and 2000, which is.
        ASSERT_EQ(days_from_civil(y, m, day), d);
    }
}

}  // namespace
}  // namespace krelo::core

// The clock seam's texts are the calendar's: whole seconds rounded down, also
// before the epoch.
TEST(Calendar, ClockTextsAreWholeSecondsInUtc) {
    EXPECT_EQ(krelo::core::rfc3339_from_epoch_ms(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(krelo::core::rfc3339_from_epoch_ms(1'765'800'000'999), "2025-12-15T12:00:00Z");
    EXPECT_EQ(krelo::core::rfc3339_from_epoch_ms(-1), "1969-12-31T23:59:59Z");
    // The clock counts nanoseconds: this is second 1765800000 plus 250 ms, which the text drops.
    krelo::core::ScopedClock clock([] { return std::int64_t{1'765'800'000'250'000'000}; });
    EXPECT_EQ(krelo::core::now_rfc3339(), "2025-12-15T12:00:00Z");
}
