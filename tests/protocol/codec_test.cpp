/*
 * Tests the field-table codec on two small records of its own, apart from the real status records.
 * Sample mixes enum, text, number, list, nested record and map fields, and its Record
 * specialisation gives each one a key, a write rule and a read rule. The read cases compare
 * complete messages with line and column, and the write and round-trip tests go through the
 * compact, pretty and sorted forms. The last two tests cover reading from an already parsed tree
 * and the wording for a choice of two values.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/shared_enums.h"
#include "protocol/record_codec.h"

using ::testing::HasSubstr;
using ::testing::Not;

using namespace krelo::protocol;

namespace {

struct Inner {
    std::string id;
    friend bool operator==(const Inner&, const Inner&) = default;
};

// The member defaults are what a field keeps when its key may be missing, but they do not make the
// key optional: percent has a default and is still Required below. The defaulted comparison takes
// in every member, so the round trip cannot overlook one.
struct Sample {
    SourceKind source = SourceKind::Codex;
    std::optional<std::string> label;
    std::optional<std::uint64_t> count;
    std::vector<std::string> tags;
    std::vector<Inner> items;
    std::uint8_t percent = 0;
    bool enabled = false;
    std::map<std::string, std::string> attributes;
    std::optional<AgentStatusConfidence> confidence;
    friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace

// The unnamed namespace is closed before this point because a specialisation of
// krelo::protocol::Record has to stand in a namespace that encloses the template, such as the
// global one.
KRELO_RECORD(Inner);
template <>
struct krelo::protocol::Record<Inner> {
    // Appears in error messages: a 5 in the items list gives "expected struct Inner".
    static constexpr std::string_view name = "Inner";
    static constexpr auto fields = std::tuple{field("id", &Inner::id, Write::Always, Read::Required)};
};

KRELO_RECORD(Sample);
template <>
struct krelo::protocol::Record<Sample> {
    static constexpr std::string_view name = "Sample";
    // The order matters twice: keys are written in it, and missing keys are reported in it, so an
    // input without source and percent names source. An empty value can be written in three ways:
    // label becomes null, count has no key, tags stays as []. Defaulted lets a key be missing but
    // not null, as null_for_list and null_for_defaulted_bool show.
    static constexpr auto fields = std::tuple{
        field("source", &Sample::source, Write::Always, Read::Required),
        field("label", &Sample::label, Write::NullWhenAbsent, Read::Optional),
        field("count", &Sample::count, Write::OmitWhenAbsent, Read::Optional),
        field("tags", &Sample::tags, Write::Always, Read::Defaulted),
        field("items", &Sample::items, Write::OmitWhenEmpty, Read::Defaulted),
        field("percent", &Sample::percent, Write::Always, Read::Required),
        field("enabled", &Sample::enabled, Write::Always, Read::Defaulted),
        field("attributes", &Sample::attributes, Write::OmitWhenEmpty, Read::Defaulted),
        field("confidence", &Sample::confidence, Write::OmitWhenAbsent, Read::Optional),
    };
};

namespace {

struct SampleReadCase {
    const char* name;
    std::string input;
    std::string error;  // empty: reads
    // GoogleTest finds this function through argument-dependent lookup and prints the JSON input
    // as the parameter, in place of a dump of the struct's bytes.
    friend void PrintTo(const SampleReadCase& c, std::ostream* os) { *os << c.input; }
};

class SampleRead : public ::testing::TestWithParam<SampleReadCase> {};

TEST_P(SampleRead, MessagesAreExact) {
    const auto& c = GetParam();
    auto r = from_json<Sample>(c.input);
    if (c.error.empty()) {
        EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
        // Fatal, because the next line needs a result that holds an error.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.error);
    }
}

// The column tells how far the text was read when the problem was noticed. {"source":"codex"} has
// 18 characters and percent is found missing at the closing brace, so column 18. A refused string
// counts up to its closing quote, 17 for Codex. A list or map in the wrong place is reported
// before its bracket is read: 34 for tags, 0 at the top level. Trailing text is reported at its
// first character, 29.
const SampleReadCase kReadCases[] = {
    {"minimal", R"({"source":"pi","percent":5})", ""},
    {"unknown_key_skipped", R"({"x":{"deep":[1,{"y":null}]},"source":"pi","percent":5})", ""},
    {"missing_in_declaration_order", R"({"tags":[]})", "missing field `source` at line 1 column 11"},
    {"missing_second", R"({"source":"codex"})", "missing field `percent` at line 1 column 18"},
    {"duplicate_even_if_equal", R"({"source":"pi","source":"pi","percent":1})",
     "duplicate field `source` at line 1 column 23"},
    {"unknown_variant", R"({"source":"Codex","percent":1})",
     "unknown variant `Codex`, expected one of `codex`, `claude_code`, `pi` at line 1 column 17"},
    {"hyphenated_variant", R"({"source":"claude-code","percent":1})",
     "unknown variant `claude-code`, expected one of `codex`, `claude_code`, `pi` at line 1 column 23"},
    {"enum_as_number", R"({"source":1,"percent":1})", "expected value at line 1 column 11"},
    {"enum_as_null", R"({"source":null,"percent":1})", "expected value at line 1 column 11"},
    {"optional_enum_unknown", R"({"source":"pi","percent":1,"confidence":"none"})",
     "unknown variant `none`, expected one of `high`, `medium`, `low`, `unknown` at line 1 column 46"},
    {"null_for_list", R"({"source":"pi","percent":1,"tags":null})",
     "invalid type: null, expected a sequence at line 1 column 38"},
    {"null_for_defaulted_bool", R"({"source":"pi","percent":1,"enabled":null})",
     "invalid type: null, expected a boolean at line 1 column 41"},
    {"string_for_bool", R"({"source":"pi","percent":1,"enabled":"true"})",
     "invalid type: string \"true\", expected a boolean at line 1 column 43"},
    {"u8_out_of_range", R"({"source":"pi","percent":256})", "invalid value: integer `256`, expected u8 at line 1 column 28"},
    {"u8_negative", R"({"source":"pi","percent":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 27"},
    {"u8_fraction", R"({"source":"pi","percent":1.5})", "invalid type: floating point `1.5`, expected u8 at line 1 column 28"},
    {"u64_as_string", R"({"source":"pi","percent":1,"count":"5"})",
     "invalid type: string \"5\", expected u64 at line 1 column 38"},
    {"nested_record_wrong_type", R"({"source":"pi","percent":1,"items":[5]})",
     "invalid type: integer `5`, expected struct Inner at line 1 column 37"},
    {"nested_missing", R"({"source":"pi","percent":1,"items":[{}]})", "missing field `id` at line 1 column 38"},
    {"list_as_map", R"({"source":"pi","percent":1,"tags":{}})", "invalid type: map, expected a sequence at line 1 column 34"},
    {"not_an_object", R"([1])", "invalid type: sequence, expected struct Sample at line 1 column 0"},
    {"string_top", R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
    {"map_wrong_value", R"({"source":"pi","percent":1,"attributes":{"a":1}})",
     "invalid type: integer `1`, expected a string at line 1 column 46"},
    {"trailing", R"({"source":"pi","percent":1} [)", "trailing characters at line 1 column 29"},
};

// The case name becomes part of the test name, so names have to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codec, SampleRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CodecWrite, RulesInEveryForm) {
    Sample s;
    s.source = SourceKind::ClaudeCode;
    s.percent = 7;
    // Given with b first, but std::map keeps its keys sorted, so a leads even in the forms that
    // keep declaration order.
    s.attributes = {{"b", "2"}, {"a", "1"}};
    // count, items and confidence are unset and have no key. enabled is written although it still
    // has its default.
    EXPECT_EQ(to_compact_json(s),
              R"({"source":"claude_code","label":null,"tags":[],"percent":7,"enabled":false,"attributes":{"a":"1","b":"2"}})");
    EXPECT_EQ(to_pretty_json(s),
              "{\n  \"source\": \"claude_code\",\n  \"label\": null,\n  \"tags\": [],\n  \"percent\": 7,\n"
              "  \"enabled\": false,\n  \"attributes\": {\n    \"a\": \"1\",\n    \"b\": \"2\"\n  }\n}");
    // Now the record's own keys are sorted as well, which moves attributes to the front and tags
    // behind source.
    EXPECT_EQ(json::to_sorted(to_value(s)),
              R"({"attributes":{"a":"1","b":"2"},"enabled":false,"label":null,"percent":7,"source":"claude_code","tags":[]})");
}

TEST(CodecRoundTrip, EveryFieldSurvives) {
    Sample s;
    s.source = SourceKind::Pi;
    s.label = "l\u00e9";
    // The largest u64; percent below takes the largest u8. A narrower or floating-point step on
    // the way would change them.
    s.count = UINT64_MAX;
    s.tags = {"a", "b"};
    s.items = {{"i1"}, {"i2"}};
    s.percent = 255;
    s.enabled = true;
    s.attributes = {{"k", "v"}};
    s.confidence = AgentStatusConfidence::Unknown;
    // The sorted text lists its keys in another order than the field table, so this also shows
    // that reading does not depend on key order.
    for (const auto& text : {to_compact_json(s), to_pretty_json(s), json::to_sorted(to_value(s))}) {
        auto back = from_json<Sample>(text);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, s);
    }
    // An unknown key does not come back.
    auto with_extra = from_json<Sample>(R"({"source":"pi","percent":1,"extra":true})");
    ASSERT_TRUE(with_extra);
    EXPECT_THAT(to_compact_json(*with_extra), Not(HasSubstr("extra")));
}

TEST(CodecValueSource, ErrorsCarryTheGivenPosition) {
    auto tree = json::parse(R"({"source":null,"percent":1})");
    ASSERT_TRUE(tree);
    // The caller passes the position as ready text, leading blank included, and it ends up at the
    // end of the message as given.
    auto r = from_value<Sample>(*tree, " at line 1 column 9");
    ASSERT_FALSE(r);
    // The same null read from text gives "expected value", as in enum_as_null. The wording depends
    // on the source, and both versions are fixed by these tests.
    EXPECT_EQ(r.error().message(), "invalid type: null, expected string or map at line 1 column 9");
}

TEST(EnumMessages, TwoValuesReadAsOr) {
    const std::string_view two[] = {"a", "b"};
    // Two choices are joined by or, while the three of SourceKind in the read cases appear as "one
    // of" with commas.
    EXPECT_EQ(expected_one_of(two, 2), "`a` or `b`");
}

}  // namespace

// Stands at global scope like the KRELO_RECORD lines, after both Record specialisations are
// complete.
KRELO_RECORD_CODEC(Inner);
KRELO_RECORD_CODEC(Sample);
