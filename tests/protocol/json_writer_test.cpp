/*
 * Pins the text the JSON writer produces: the pretty, compact and sorted layouts, string escapes,
 * and how numbers are spelled. One small tree serves the layout tests. Doubles get the widest
 * check: edge values and thousands of random bit patterns are written, parsed again and compared
 * bit by bit, then measured against the standard library's shortest digits. The closing tests send
 * whole documents through reader and writer together.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "protocol/json/reader.h"
#include "protocol/json/writer.h"

using namespace krelo::protocol;
using json::Value;

namespace {

// The keys are deliberately out of alphabetical order at both levels, `z` before `a` inside, so
// that the sorted form differs from the others. The empty object and array are there because they
// are laid out differently from filled ones.
Value sample() {
    Value inner = Value::object();
    inner.push("z", Value(1)).push("a", Value::array());
    Value v = Value::object();
    v.push("name", Value("x")).push("empty", Value::object()).push("list", Value(json::Array{Value(true), Value()}));
    v.push("inner", std::move(inner));
    return v;
}

// Filled containers put each entry on its own line, two spaces deeper; empty ones stay as `{}` and
// `[]`, and no newline follows the last brace.
TEST(Writer, PrettyFormExactly) {
    EXPECT_EQ(json::to_pretty(sample()),
              "{\n"
              "  \"name\": \"x\",\n"
              "  \"empty\": {},\n"
              "  \"list\": [\n"
              "    true,\n"
              "    null\n"
              "  ],\n"
              "  \"inner\": {\n"
              "    \"z\": 1,\n"
              "    \"a\": []\n"
              "  }\n"
              "}");
}

TEST(Writer, CompactAndSortedForms) {
    EXPECT_EQ(json::to_compact(sample()), R"({"name":"x","empty":{},"list":[true,null],"inner":{"z":1,"a":[]}})");
    // Sorting reaches into nested objects, but the elements of an array keep their order, since
    // that order is data.
    EXPECT_EQ(json::to_sorted(sample()), R"({"empty":{},"inner":{"a":[],"z":1},"list":[true,null],"name":"x"})");
}

// The tree itself holds both `b` members, as the reader keeps duplicates. Only the sorted form
// reduces them to one.
TEST(Writer, SortedFormKeepsTheLastOfEqualKeys) {
    auto v = json::parse(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(v);
    EXPECT_EQ(json::to_sorted(*v), R"({"a":2,"b":3})");
}

struct EscapeCase {
    std::string text;
    std::string written;
};

TEST(Writer, EscapesExactly) {
    // The length 3 is needed because the string starts with a zero byte, where a plain C string
    // would end. The slash, the byte 0x7f and UTF-8 text are written unescaped.
    const EscapeCase cases[] = {
        {"\"\\", R"("\"\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"/", R"("/")"},
        {"\x7f", "\"\x7f\""},
        {"\xC3\xA9\xE2\x82\xAC", "\"\xC3\xA9\xE2\x82\xAC\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_compact(Value(c.text)), c.written) << c.written;
}

TEST(Writer, Numbers) {
    // A whole double keeps `.0` so that it does not turn into an integer. The spelling changes
    // with size: 1e15 is written out in full and 1e16 with an exponent, 0.0001 in full and 1e-7
    // with an exponent. JSON has no NaN, so it becomes null.
    const std::pair<Value, std::string> cases[] = {
        {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Value(1.0), "1.0"},
        {Value(0.1), "0.1"},
        {Value(-2.5), "-2.5"},
        {Value(1e16), "1e16"},
        {Value(1e15), "1000000000000000.0"},
        {Value(1.5e300), "1.5e300"},
        {Value(1e-7), "1e-7"},
        {Value(0.0001), "0.0001"},
        {Value(std::nan("")), "null"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(json::to_compact(v), text);
}

// The significant digits of a number's text, without leading or trailing
// zeros: "1000.0" and "1e3" both give "1".
std::string significant_digits(std::string_view text) {
    std::string digits;
    // Cutting at the exponent keeps its digits out of the result. Without an exponent the search
    // gives npos, and substr then takes the whole text.
    for (char c : text.substr(0, text.find_first_of("eE")))
        if (c >= '0' && c <= '9') digits.push_back(c);
    // For a zero such as `0.0` no other digit is found, so this erases everything. The next line
    // then sees npos, and npos + 1 wraps to 0, which is valid on an empty string.
    digits.erase(0, digits.find_first_not_of('0'));
    digits.erase(digits.find_last_not_of('0') + 1);
    return digits;
}

// Comparing bits tells -0.0 from 0.0, which the == operator treats as equal.
std::uint64_t bits_of(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

TEST(Writer, DoublesAreTheShortestTextThatReadsBackAsTheSameDouble) {
    std::vector<double> doubles = {
        0.1, 0.2 + 0.1, 1.0 / 3, 2.0 / 3, 1.5, -0.0, 5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
        1.7976931348623157e308, 9007199254740992.0, 9007199254740994.0, 123456789012345.67, 1e15, 1e16, 1e17,
        0.0001, 0.00001, 1e-7, 1.2345678901234567e-5, 4.35, 100.0, 1e22, 1e23,
    };
    // And a spread of bit patterns: every exponent, random mantissas.
    std::mt19937_64 random(20240611);
    // The generator has a fixed seed, so each run tests the same doubles and a failure can be
    // repeated.
    for (int i = 0; i < 50000; ++i) {
        std::uint64_t b = random();
        double d;
        std::memcpy(&d, &b, sizeof d);
        // Infinities and NaN have no JSON number, so the round trip below could not hold for them.
        if (std::isfinite(d)) doubles.push_back(d);
    }
    for (double d : doubles) {
        std::string text;
        json::append_double(text, d);
        SCOPED_TRACE(text);
        auto back = json::parse(text);
        ASSERT_TRUE(back) << back.error().message();
        // 100.0 written as `100` would read back as an integer, so the text needs a fraction or an
        // exponent.
        ASSERT_TRUE(back->is_f64()) << "a double stays a fraction";
        ASSERT_EQ(bits_of(back->as_f64()), bits_of(d));
        char shortest[64];
        // Without a precision argument, to_chars gives the fewest digits that read back as the
        // same double. The buffer is ample for that, at 17 digits plus sign, point and exponent.
        auto r = std::to_chars(shortest, shortest + sizeof shortest, d, std::chars_format::scientific);
        // Only digits are compared, because the layouts differ: `100.0` here and `1e+02` there
        // both reduce to 1. The size of the number is already covered by the bit check.
        ASSERT_EQ(significant_digits(text), significant_digits(std::string_view(shortest, r.ptr)));
    }
}

// All three layouts must copy number text unchanged, including `1e400`, which no double could
// carry.
TEST(Writer, NumberTextIsWrittenAsItStands) {
    auto v = json::parse(R"({"b":[-0,18446744073709551616,1.50],"a":-9223372036854775809,"c":{"e":1E2,"d":1e400}})",
                         json::Numbers::Exact);
    ASSERT_TRUE(v);
    EXPECT_EQ(json::to_compact(*v),
              R"({"b":[-0,18446744073709551616,1.50],"a":-9223372036854775809,"c":{"e":1E2,"d":1e400}})");
    EXPECT_EQ(json::to_sorted(*v),
              R"({"a":-9223372036854775809,"b":[-0,18446744073709551616,1.50],"c":{"d":1e400,"e":1E2}})");
    EXPECT_EQ(json::to_sorted_pretty(*v),
              "{\n  \"a\": -9223372036854775809,\n  \"b\": [\n    -0,\n    18446744073709551616,\n    1.50\n  ],\n"
              "  \"c\": {\n    \"d\": 1e400,\n    \"e\": 1E2\n  }\n}");
}

TEST(Writer, ValuesRoundTripByteForByte) {
    std::string doc = R"({"a":[1,-2,3.25,"\u0007é",{"k":null}],"b":{},"c":[]})";
    auto v = json::parse(doc);
    ASSERT_TRUE(v);
    // Reading the pretty form again shows that its added spaces and line breaks do not alter the
    // tree.
    auto again = json::parse(json::to_pretty(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
    // The é stays as raw UTF-8 while the control character returns as an escape, so the result
    // matches the input text exactly.
    EXPECT_EQ(json::to_compact(*again), R"({"a":[1,-2,3.25,"\u0007é",{"k":null}],"b":{},"c":[]})");
}

}  // namespace
