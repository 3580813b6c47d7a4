/*
 * Checks the text helpers at the points where bytes, ASCII and Unicode part ways: white space,
 * case, broken UTF-8, counting and quoting.
 */
#include <gtest/gtest.h>

#include "protocol/text.h"

using namespace krelo::protocol;

TEST(Text, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(text::trim("\u3000\u00a0 a b\t\u2028"), "a b");
    EXPECT_EQ(text::trim("\u200b x"), "\u200b x");  // zero width space is not White_Space
    EXPECT_TRUE(text::is_blank(" \u0085\n"));
    auto parts = text::split_white_space(" a\u2003b  c ");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1], "b");
}

TEST(Text, AsciiCaseOnly) {
    // Only ASCII letters change case; the accented letter keeps its own, so no locale or Unicode
    // table is involved.
    EXPECT_EQ(text::ascii_lower("ÀBc"), "Àbc");
    EXPECT_EQ(text::ascii_upper("àbC"), "àBC");
    EXPECT_TRUE(text::ascii_iequals("Bearer", "bEARER"));
}

TEST(Text, LossyDecodingReplacesMaximalPrefixes) {
    const std::pair<std::string, std::string> cases[] = {
        {"ok", "ok"},
        {"a\xFF" "b", "a\uFFFD" "b"},
        {"\xF0\x90\x80", "\uFFFD"},            // truncated four-byte sequence: one replacement
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate: each byte
        {"\xC3\xA9", "\xC3\xA9"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::lossy_utf8(in), out);
}

TEST(Text, CountsScalarValues) {
    // The text has 1 + 2 + 4 = 7 bytes but 3 scalar values, and cutting by scalars never splits a
    // character.
    EXPECT_EQ(text::scalar_count("h\u00e9\U0001F600"), 3u);
    EXPECT_EQ(text::take_scalars("h\u00e9llo", 2), "h\u00e9");
}

TEST(Text, DebugQuotedEscapesLikeErrorMessages) {
    // Control characters without a short escape are written as hexadecimal in braces, while
    // printable non-ASCII text stays as it is.
    EXPECT_EQ(text::debug_quoted("a\"b\\c\n\t\x01\x7f\u00e9"), "\"a\\\"b\\\\c\\n\\t\\u{1}\\u{7f}\u00e9\"");
}
