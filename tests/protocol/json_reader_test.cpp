/*
 * Pins what the JSON reader accepts, how it keeps numbers, and the exact message and position it
 * gives for bad text. Two tables feed one parameterised test, one for the default number mode and
 * one for the exact mode; accepted text is checked by writing it back in compact form. Further
 * tests walk a parsed tree and the raw text side by side to show that both sources give the same
 * numbers and refuse the same kinds of input. The last ones cover the nesting limit, a very large
 * string and the kind each number gets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "protocol/json/reader.h"
#include "protocol/json/writer.h"

using namespace krelo::protocol;

namespace {

// One row of either table. `ok` decides how `expected` is understood, so a row with the wrong flag
// compares a message with rewritten JSON.
struct ParseCase {
    const char* name;
    std::string input;
    std::string expected;  // compact rewrite, or the error message
    bool ok;
    // Rows of the default table leave this out; rows of the exact table have to name kExact, or
    // they would run in the default mode.
    json::Numbers numbers = json::Numbers::Default;
    // GoogleTest finds this function by argument lookup and uses it to print a parameter. Printing
    // the name alone keeps inputs of 400 digits and raw control bytes out of the test output.
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// Accepted input goes through the writer as well, so a change to the compact form can fail rows
// here. Messages are compared whole, position included.
TEST_P(ParseTest, ReadsOrRefusesWithMessage) {
    const auto& c = GetParam();
    auto v = json::parse(c.input, c.numbers);
    if (c.ok) {
        ASSERT_TRUE(v.has_value()) << v.error().message();
        EXPECT_EQ(json::to_compact(*v), c.expected);
    } else {
        ASSERT_FALSE(v.has_value()) << json::to_compact(*v);
        EXPECT_EQ(v.error().message(), c.expected);
    }
}

const ParseCase kParseCases[] = {
    {"object_order_and_duplicates", R"({"b":1,"a":2,"b":3})", R"({"b":1,"a":2,"b":3})", true},
    {"whitespace", " \t\r\n[ 1 , 2 ]\n ", "[1,2]", true},
    {"u64_max", "18446744073709551615", "18446744073709551615", true},
    {"i64_min", "-9223372036854775808", "-9223372036854775808", true},
    {"beyond_u64_is_float", "18446744073709551616", "1.8446744073709552e19", true},
    {"float_keeps_fraction", "1.0", "1.0", true},
    {"negative_zero", "-0", "-0.0", true},
    {"exponent", "1e3", "1000.0", true},
    {"tiny_underflows", "1e-400", "0.0", true},
    {"surrogate_pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\"", true},
    {"escapes", R"("\"\\\/\b\f\n\r\t\u0001")", R"("\"\\/\b\f\n\r\t\u0001")", true},
    {"empty", "", "EOF while parsing a value at line 1 column 0", false},
    {"bom", "\xEF\xBB\xBF{}", "expected value at line 1 column 1", false},
    {"trailing", "{} x", "trailing characters at line 1 column 4", false},
    {"second_value", "{}{}", "trailing characters at line 1 column 3", false},
    {"leading_zero", "01", "invalid number at line 1 column 2", false},
    {"out_of_range", "1e400", "number out of range at line 1 column 5", false},
    {"lone_trailing_surrogate", R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7", false},
    {"lone_leading_surrogate", R"("\ud800x")", "lone leading surrogate in hex escape at line 1 column 8", false},
    {"lone_leading_surrogate_at_string_end", R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 8", false},
    {"leading_surrogate_then_other_escape", R"("\ud800\n")", "lone leading surrogate in hex escape at line 1 column 9", false},
    {"leading_surrogate_then_non_surrogate", R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13", false},
    {"leading_surrogate_then_leading", R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 13", false},
    {"leading_surrogate_cut_short", R"("\ud800)", "EOF while parsing a string at line 1 column 7", false},
    {"invalid_utf8", "\"\xFF\"", "invalid unicode code point at line 1 column 2", false},
    {"overlong_utf8", "\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2", false},
    {"control_in_string", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3", false},
    {"unterminated_string", "\"abc", "EOF while parsing a string at line 1 column 4", false},
    {"trailing_comma_array", "[1,]", "trailing comma at line 1 column 4", false},
    {"trailing_comma_object", R"({"a":1,})", "trailing comma at line 1 column 8", false},
    {"missing_colon", R"({"a" 1})", "expected `:` at line 1 column 6", false},
    {"key_not_string", "{1:2}", "key must be a string at line 1 column 2", false},
    {"bad_literal", "tru", "EOF while parsing a value at line 1 column 3", false},
    {"bad_ident", "nul1", "expected ident at line 1 column 4", false},
    {"second_line", "{\n  \"a\": ?\n}", "expected value at line 2 column 8", false},
    {"unclosed_array", "[1", "EOF while parsing a list at line 1 column 2", false},
    {"array_separator", "[1 2]", "expected `,` or `]` at line 1 column 4", false},
    {"object_separator", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8", false},
    {"invalid_escape", R"("\x")", "invalid escape at line 1 column 3", false},
};

// The row's name becomes part of the test's name, so it has to be unique within its table and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Reader, ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Numbers kept for a file that is written back: every number comes back
// byte for byte as it was written, whatever value it stands for (the
// default reader's nearby double, or none at all); only what is no number
// is refused.
const std::string kDigits400 = "1" + std::string(399, '7');
constexpr auto kExact = json::Numbers::Exact;
// The rows copy kDigits400, so that string has to be defined above them: globals in one file are
// initialised from top to bottom. Compare `1e400`, which the default table refuses as out of range
// and this one keeps, and `1.50`, whose last zero survives. Grammar is as strict as before: `-01`
// fails at the digit after the zero, column 3, and `[1.]` at the bracket where a digit was due,
// column 4.
const ParseCase kExactCases[] = {
    {"u64_max", "18446744073709551615", "18446744073709551615", true, kExact},
    {"i64_min", "-9223372036854775808", "-9223372036854775808", true, kExact},
    {"beyond_u64", "18446744073709551616", "18446744073709551616", true, kExact},
    {"beyond_i64", "-9223372036854775809", "-9223372036854775809", true, kExact},
    {"thirty_digits", "123456789012345678901234567890", "123456789012345678901234567890", true, kExact},
    {"beyond_double_as_integer", kDigits400, kDigits400, true, kExact},
    {"nested", R"({"a":[1,{"b":-18446744073709551617}],"c":{"d":98765432109876543210}})",
     R"({"a":[1,{"b":-18446744073709551617}],"c":{"d":98765432109876543210}})", true, kExact},
    {"negative_zero", "-0", "-0", true, kExact},
    {"negative_zero_fraction", "-0.0", "-0.0", true, kExact},
    {"zero_with_tiny_exponent", "0e-400", "0e-400", true, kExact},
    {"trailing_zero_of_fraction", "1.50", "1.50", true, kExact},
    {"more_digits_than_a_double", "3.14159265358979323846264338327950288", "3.14159265358979323846264338327950288",
     true, kExact},
    {"exponent", "1E+2", "1E+2", true, kExact},
    {"capital_exponent", "1E2", "1E2", true, kExact},
    {"small_exponent", "1e-7", "1e-7", true, kExact},
    {"fraction_and_signed_exponent", "0.1e+05", "0.1e+05", true, kExact},
    {"big_with_fraction", "100000000000000000000.5", "100000000000000000000.5", true, kExact},
    {"big_with_fraction_in_an_array_and_nested", R"([100000000000000000000.5,{"n":[-100000000000000000000.5]}])",
     R"([100000000000000000000.5,{"n":[-100000000000000000000.5]}])", true, kExact},
    {"smallest_subnormal", "5e-324", "5e-324", true, kExact},
    {"largest_double", "1.7976931348623157e308", "1.7976931348623157e308", true, kExact},
    {"overflows", "1e400", "1e400", true, kExact},
    {"overflows_negative", "[-1e400]", "[-1e400]", true, kExact},
    {"rounds_to_infinity", "1.7976931348623159e308", "1.7976931348623159e308", true, kExact},
    {"integer_with_fraction_beyond_double", kDigits400 + ".0", kDigits400 + ".0", true, kExact},
    {"underflows_to_zero", "1e-400", "1e-400", true, kExact},
    {"underflows_negative", "-2e-324", "-2e-324", true, kExact},
    {"other_faults_unchanged", "-", "EOF while parsing a value at line 1 column 1", false, kExact},
    {"leading_zero_unchanged", "-01", "invalid number at line 1 column 3", false, kExact},
    {"fraction_without_digits", "[1.]", "invalid number at line 1 column 4", false, kExact},
    {"exponent_without_digits", "1e+", "EOF while parsing a value at line 1 column 3", false, kExact},
    {"plus_sign", "+1", "expected value at line 1 column 1", false, kExact},
};

// The separate prefix keeps these tests apart from the first set, since names such as `u64_max`
// and `negative_zero` occur in both tables.
INSTANTIATE_TEST_SUITE_P(ExactReader, ParseTest, ::testing::ValuesIn(kExactCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Exact mode does not turn everything into text. Code that asks for a u64 or i64 still gets one
// when the integer fits.
TEST(ExactNumbers, IntegersASixtyFourBitKindHoldsKeepTheirKindEveryOtherNumberIsText) {
    auto r = json::parse("[18446744073709551615,-9223372036854775808,18446744073709551616,-0,1.5,1E2]",
                         json::Numbers::Exact);
    ASSERT_TRUE(r);
    const auto& a = r->as_array();
    // The first element is the largest u64 and the second the smallest i64. The third is one above
    // the u64 limit and so becomes text.
    EXPECT_TRUE(a[0].is_u64());
    EXPECT_TRUE(a[1].is_i64());
    ASSERT_TRUE(a[2].is_number_text());
    EXPECT_EQ(a[2].as_number_text(), "18446744073709551616");
    EXPECT_FALSE(a[2].is_number()) << "the codecs' number accessors cannot read it";
    // An integer zero has no sign, so `-0` is held as text although its value would fit.
    EXPECT_EQ(a[3].as_number_text(), "-0");
    ASSERT_TRUE(a[4].is_number_text());
    EXPECT_EQ(a[4].as_number_text(), "1.5");
    EXPECT_EQ(a[5].as_number_text(), "1E2");
}

// Two sources read one document in step: ValueSource walks the tree parsed in exact mode and
// TextSource reads the characters themselves.
TEST(ExactNumbers, RecordsReadFromAnExactTreeSeeWhatTheDefaultReaderSees) {
    // The same text in both readers: a number held as text is the double the
    // default reader reads, and one beyond the double's range is refused as
    // the text reader refuses it.
    const std::vector<std::string> readable = {"18446744073709551616", "-0", "1.50", "1E2", "1e-400", "-0.1e+05"};
    // Both are far above the largest double, about 1.8e308. Very small numbers are not in this
    // list: `1e-400` reads as zero.
    const std::vector<std::string> unreadable = {kDigits400, "1e400"};
    std::string doc;
    // The first number is preceded by the opening bracket, because `doc` is still empty then, and
    // each later one by a comma.
    for (const auto* list : {&readable, &unreadable})
        for (const auto& n : *list) doc += (doc.empty() ? "[" : ", ") + n;
    doc += "]";
    auto exact = json::parse(doc, json::Numbers::Exact);
    ASSERT_TRUE(exact);
    // A tree keeps no text positions, so the caller supplies the ending for its messages. The
    // messages expected below therefore say column 1 whichever element is at fault.
    json::ValueSource values(*exact, " at line 1 column 1");
    json::TextSource text(doc);
    ASSERT_TRUE(values.begin_array("a sequence"));
    ASSERT_TRUE(text.begin_array("a sequence"));
    for (const auto& n : readable) {
        SCOPED_TRACE(n);
        // next_element must come before each number is read. Its result is dereferenced because it
        // can hold an error; the value inside tells whether another element follows.
        ASSERT_TRUE(*values.next_element());
        ASSERT_TRUE(*text.next_element());
        // A u64 is asked for, yet the call succeeds with a double. The kind of the returned number
        // is left for the caller to judge, and the argument only names what was wanted.
        auto from_tree = values.number("u64");
        auto from_text = text.number("u64");
        ASSERT_TRUE(from_tree && from_text);
        EXPECT_EQ(from_tree->kind, json::Kind::F64);
        EXPECT_EQ(json::describe_number(*from_tree), json::describe_number(*from_text));
        // Negative and positive zero compare equal, so the sign is checked by itself; `-0` is the
        // element that needs it.
        EXPECT_EQ(std::signbit(from_tree->f), std::signbit(from_text->f));
    }
    // A refused number does not end the walk: after the 400 digits fail, next_element still moves
    // on to `1e400`.
    for (const auto& n : unreadable) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(*values.next_element());
        auto beyond = values.number("u64");
        ASSERT_FALSE(beyond);
        EXPECT_EQ(beyond.error().message(), "number out of range at line 1 column 1");
    }

    struct Named {
        std::string text;
        std::string message;
    };
    // A type error describes the double and not the stored text, so 18446744073709551616 appears
    // as 18446744073709552000.0 and `1.50` as 1.5. For `1e400` there is no double to describe, and
    // the range error takes the place of the type error.
    for (const Named& c : std::vector<Named>{
             {"18446744073709551616",
              "invalid type: floating point `18446744073709552000.0`, expected a string at line 1 column 1"},
             {"1.50", "invalid type: floating point `1.5`, expected a string at line 1 column 1"},
             {"1E2", "invalid type: floating point `100.0`, expected a string at line 1 column 1"},
             {"1e400", "number out of range at line 1 column 1"},
         }) {
        // Builds a number held as text directly, without the parser, to test the message on a
        // value that stands alone.
        const json::Value number(json::NumberText(c.text.data(), c.text.size()));
        json::ValueSource named(number, " at line 1 column 1");
        EXPECT_EQ(named.invalid_type("a string").message(), c.message);
    }
}

TEST(ReaderLimits, NestingBeyondTheLimitIsAnOrdinaryError) {
    // 127 open arrays are the deepest nesting that is still read.
    std::string deep(127, '[');
    deep += std::string(127, ']');
    EXPECT_TRUE(json::parse(deep).has_value());

    std::string too_deep(128, '[');
    too_deep += std::string(128, ']');
    auto r = json::parse(too_deep);
    ASSERT_FALSE(r);
    // The column shows that the reader stops at the 128th opening bracket itself, before it looks
    // at any closing one.
    EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 128");

    // 100,000 brackets must not overflow anything.
    std::string hostile = "{\"unknown\":" + std::string(100000, '[') + "}";
    // The brackets are never closed, so an error is due in any case. What matters is that parse
    // returns one instead of exhausting the stack, so the message is left unchecked.
    EXPECT_FALSE(json::parse(hostile).has_value());
}

TEST(ReaderLimits, LargeStringReadsWhole) {
    std::string big = "\"" + std::string(10 * 1024 * 1024, 'x') + "\"";
    auto r = json::parse(big);
    ASSERT_TRUE(r);
    // Comparing the length shows that a string of 10 MiB is not cut off anywhere.
    EXPECT_EQ(r->as_string().size(), 10u * 1024 * 1024);
}

// An integer without a minus sign is unsigned, a negative one is signed, and a fraction makes a
// double. Code that tests only is_i64 would therefore miss the plain 1.
TEST(ReaderNumbers, KeepTheirKind) {
    auto r = json::parse("[1,-1,1.5,18446744073709551615,-9223372036854775808]");
    ASSERT_TRUE(r);
    const auto& a = r->as_array();
    EXPECT_TRUE(a[0].is_u64());
    EXPECT_TRUE(a[1].is_i64());
    EXPECT_TRUE(a[2].is_f64());
    EXPECT_EQ(a[3].as_u64(), UINT64_MAX);
    EXPECT_EQ(a[4].as_i64(), INT64_MIN);
}

}  // namespace
