// The Claude Code settings patch rewrites the user's whole file: each of the
// user's numbers comes back as the same value, and a number that cannot be
// kept stops the patch before anything is written.
#include <charconv>
#include <cmath>
#include <cstring>

#include "krelo-service/sources/claude_settings.h"
#include "service/sources/sources_fixture.h"

namespace krelo::service::testing {
namespace {

// What becomes of a number in the user's settings.
enum class Kept {
    Digits,  // written back with the same digits
    Double,  // written as text that reads back as the same double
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

std::optional<double> settings_double_of(const std::string& token) {
    double d = 0;
    auto r = std::from_chars(token.data(), token.data() + token.size(), d);
    if (r.ec != std::errc{} || r.ptr != token.data() + token.size()) return std::nullopt;
    return d;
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

TEST_P(ClaudeSettingsNumbers, NumberComesBackAsTheSameValueOrThePatchIsRefused) {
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
        EXPECT_TRUE(answered.message.starts_with(claude_settings().string() + " is not valid JSON")) << answered.message;
        EXPECT_EQ(read_bytes(claude_settings()), original);
        EXPECT_EQ(names_in(claude_settings().parent_path()), std::set<std::string>{"settings.json"});
        EXPECT_FALSE(fs::exists(wrapper()));
        EXPECT_FALSE(fs::exists(support() / "config-backups"));
        return;
    }
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_EQ(*outcome, (ConfigPatchOutcome{true, false, true}));
    const std::string rewritten = read_bytes(claude_settings());
    const std::vector<std::string> tokens = settings_number_tokens(rewritten);
    ASSERT_EQ(tokens.size(), 4u) << rewritten;
    for (const std::string& token : tokens) {
        if (row.kept == Kept::Digits) {
            EXPECT_EQ(token, row.number);
            continue;
        }
        auto written = settings_double_of(token);
        auto meant = settings_double_of(row.number);
        ASSERT_TRUE(written && meant) << token;
        // Bit for bit, so that -0.0 is told from 0.0.
        EXPECT_EQ(std::memcmp(&*written, &*meant, sizeof(double)), 0) << token << " for " << row.number;
    }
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
    // An integer no 64-bit kind holds with its sign, so kept as written.
    {"negative_zero", "-0", Kept::Digits},
    {"negative_zero_fraction", "-0.0", Kept::Double},
    {"trailing_zero", "1.50", Kept::Double},
    {"tenth", "0.1", Kept::Double},
    {"more_digits_than_a_double", "2.718281828459045235360287471352662497757", Kept::Double},
    {"exponent", "6.02214076E+23", Kept::Double},
    {"smallest_subnormal", "4.9406564584124654e-324", Kept::Double},
    {"largest_double", "1.7976931348623157e308", Kept::Double},
    {"overflow", "1e400", Kept::Refused},
    {"negative_overflow", "-1e400", Kept::Refused},
    {"rounds_to_infinity", "1.7976931348623159e308", Kept::Refused},
    {"underflow_to_zero", "1e-400", Kept::Refused},
    {"integer_with_fraction_beyond_double", "9" + std::string(400, '9') + ".5", Kept::Refused},
};

INSTANTIATE_TEST_SUITE_P(Table, ClaudeSettingsNumbers, ::testing::ValuesIn(kNumberRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace krelo::service::testing
