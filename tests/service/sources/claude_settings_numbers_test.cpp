// The Claude Code settings patch rewrites the user's whole file: each of the
// user's numbers comes back as the text it was written with, whatever value
// it stands for, and text that is no number stops the patch before anything
// is written.
#include <gmock/gmock.h>

#include "krelo-service/sources/claude_settings.h"
#include "service/sources/sources_fixture.h"

namespace krelo::service::testing {
namespace {

// What becomes of a number in the user's settings.
enum class Kept {
    Digits,  // written back byte for byte
    Refused, // the patch fails and nothing is written
};

struct NumberRow {
    const char* name;
    std::string number;
    Kept kept;
    friend void PrintTo(const NumberRow& row, std::ostream* os) { *os << row.name; }
};

// The number tokens of a JSON text outside its strings, in text order.
std::vector<std::string> settings_number_tokens(std::string_view text) {
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            ++i;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const std::size_t end = text.find_first_not_of("+-.0123456789eE", i);
            tokens.emplace_back(text.substr(i, end - i));
            i = end;
        } else {
            ++i;
        }
    }
    return tokens;
}

class ClaudeSettingsNumbers : public SourcesHome, public ::testing::WithParamInterface<NumberRow> {
protected:
    // The number at the top level and in objects and arrays that the patch
    // does not own, four times in all.
    static std::string user_settings(const std::string& n) {
        return "{\n  \"zeta\": " + n + ",\n  \"env\": {\"USER_VARIABLE\": \"kept\"},\n  \"feedback\": {\"weights\": [" + n +
               ", {\"deep\": [[" + n + "]]}], \"limits\": {\"max\": " + n + "}},\n  \"model\": \"opus\"\n}\n";
    }
};

TEST_P(ClaudeSettingsNumbers, NumberComesBackAsWrittenOrThePatchIsRefused) {
    const NumberRow& row = GetParam();
    const std::string original = user_settings(row.number);
    ASSERT_EQ(settings_number_tokens(original), std::vector<std::string>(4, row.number)) << "the fixture itself";
    write_bytes(claude_settings(), original);

    auto outcome = patch_claude_code_settings_with_relay_base(kMachine, kBase);
    if (row.kept == Kept::Refused) {
        ASSERT_FALSE(outcome) << read_bytes(claude_settings());
        EXPECT_EQ(outcome.error().kind(), LocalApiErrorKind::StatePoisoned);
        // Answered as a file that is not JSON is.
        const protocol::CliError answered = map_local_api_error(outcome.error());
        EXPECT_EQ(answered.code, protocol::CliErrorCode::Internal);
        EXPECT_THAT(answered.message, ::testing::StartsWith(claude_settings().string() + " is not valid JSON"));
        EXPECT_EQ(read_bytes(claude_settings()), original);
        EXPECT_EQ(names_in(claude_settings().parent_path()), std::set<std::string>{"settings.json"});
        EXPECT_FALSE(fs::exists(wrapper()));
        EXPECT_FALSE(fs::exists(support() / "config-backups"));
        return;
    }
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_EQ(*outcome, (ConfigPatchOutcome{true, false, true}));
    const std::string rewritten = read_bytes(claude_settings());
    EXPECT_EQ(settings_number_tokens(rewritten), std::vector<std::string>(4, row.number)) << rewritten;
    // The rewritten file holds the same values: a second patch leaves it.
    EXPECT_EQ(*patch_claude_code_settings_with_relay_base(kMachine, kBase), ConfigPatchOutcome{});
    EXPECT_EQ(read_bytes(claude_settings()), rewritten);
}

const NumberRow kNumberRows[] = {
    {"u64_max", "18446744073709551615", Kept::Digits},
    {"two_to_the_64", "18446744073709551616", Kept::Digits},
    {"thirty_digits", "123456789012345678901234567890", Kept::Digits},
    {"i64_min", "-9223372036854775808", Kept::Digits},
    {"below_i64_min", "-9223372036854775809", Kept::Digits},
    {"minus_two_to_the_64", "-18446744073709551616", Kept::Digits},
    {"beyond_double_range", "9" + std::string(400, '9'), Kept::Digits},
    {"negative_zero", "-0", Kept::Digits},
    {"negative_zero_fraction", "-0.0", Kept::Digits},
    {"zero_with_exponent", "0E0", Kept::Digits},
    {"trailing_zero", "1.50", Kept::Digits},
    {"tenth", "0.1", Kept::Digits},
    {"more_digits_than_a_double", "2.718281828459045235360287471352662497757", Kept::Digits},
    {"exponent", "6.02214076E+23", Kept::Digits},
    {"capital_exponent", "1E2", Kept::Digits},
    {"small_exponent", "1e-7", Kept::Digits},
    {"fraction_with_signed_exponent", "0.1e+05", Kept::Digits},
    {"negative_fraction_with_exponent", "-1.250E-3", Kept::Digits},
    {"big_with_fraction", "100000000000000000000.5", Kept::Digits},
    {"negative_big_with_fraction", "-100000000000000000000.5", Kept::Digits},
    {"smallest_subnormal", "4.9406564584124654e-324", Kept::Digits},
    {"largest_double", "1.7976931348623157e308", Kept::Digits},
    // Numbers no double holds: their text is all there is to keep.
    {"overflow", "1e400", Kept::Digits},
    {"negative_overflow", "-1e400", Kept::Digits},
    {"rounds_to_infinity", "1.7976931348623159e308", Kept::Digits},
    {"underflow_to_zero", "1e-400", Kept::Digits},
    {"integer_with_fraction_beyond_double", "9" + std::string(400, '9') + ".5", Kept::Digits},
    // Text that is no number at all.
    {"leading_zero", "01", Kept::Refused},
    {"fraction_without_digits", "1.", Kept::Refused},
    {"exponent_without_digits", "1e", Kept::Refused},
    {"minus_alone", "-", Kept::Refused},
};

INSTANTIATE_TEST_SUITE_P(Table, ClaudeSettingsNumbers, ::testing::ValuesIn(kNumberRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace krelo::service::testing
