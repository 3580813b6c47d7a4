// RFC 3339 date-times read with any offset and written back in it.
#include "krelo-core/rfc3339.h"

#include <gtest/gtest.h>

namespace krelo::core {
namespace {

TEST(Rfc3339, ParsesAndWritesInTheGivenOffset) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> epoch;
        std::optional<std::string> written;
    };
    const Case cases[] = {
        {"2026-01-01T00:00:00Z", 1767225600, "2026-01-01T00:00:00Z"},
        {"2026-01-01t02:00:00+02:00", 1767225600, "2026-01-01T02:00:00+02:00"},
        {"2025-12-31 19:00:00-05:00", 1767225600, "2025-12-31T19:00:00-05:00"},
        {"2026-01-01T00:00:00.120000z", 1767225600, "2026-01-01T00:00:00.12Z"},
        {"2026-01-01T00:00:00+00:00", 1767225600, "2026-01-01T00:00:00Z"},
        {"1970-01-01T00:00:00Z", 0, "1970-01-01T00:00:00Z"},
        {"0000-01-01T00:00:00Z", -62167219200, "0000-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59Z", 253402300799, "9999-12-31T23:59:59Z"},
        {"2024-02-29T00:00:00Z", 1709164800, "2024-02-29T00:00:00Z"},
        {"2023-02-29T00:00:00Z", std::nullopt, std::nullopt},
        {"2026-01-01T24:00:00Z", std::nullopt, std::nullopt},
        {"2026-01-01T00:00:00", std::nullopt, std::nullopt},
        {"2026-01-01T00:00:00.Z", std::nullopt, std::nullopt},
        {"2026-01-01T00:00:00+2:00", std::nullopt, std::nullopt},
        {"2026-01-01T00:00:00Z ", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = parse_rfc3339(c.text);
        ASSERT_EQ(t.has_value(), c.epoch.has_value());
        if (!t) continue;
        EXPECT_EQ(t->epoch_seconds, *c.epoch);
        EXPECT_EQ(format_rfc3339(*t), c.written);
    }
    EXPECT_EQ(format_rfc3339({-62167219201, 0, 0}), std::nullopt);  // year -1
    EXPECT_EQ(format_rfc3339({253402300800, 0, 0}), std::nullopt);  // year 10000
    EXPECT_EQ(format_rfc3339({-1, 5, 0}), "1969-12-31T23:59:59.000000005Z");
    EXPECT_EQ(format_rfc3339({INT64_MIN, 0, 0}), std::nullopt);
}

}  // namespace
}  // namespace krelo::core
