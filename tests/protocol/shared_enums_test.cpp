/*
 * Checks the JSON texts of the shared enums in both directions: every listed value must survive
 * writing and reading, and a near miss in case or punctuation must be refused with an exact
 * message. A template does this for each enum, and a second test pins single names.
 */
#include <gtest/gtest.h>

#include "protocol/shared_enums.h"

using namespace krelo::protocol;

namespace {

template <class E>
void expect_round_trip_and_refusal(std::string_view bad, std::string_view message) {
    for (E value : all_values<E>()) {
        std::string text = to_compact_json(value);
        auto back = from_json<E>(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, value);
    }
    // The reported column is that of the closing quote: "Codex" with its quotes is 7 characters
    // long, hence column 7.
    auto r = from_json<E>("\"" + std::string(bad) + "\"");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
}

TEST(SharedEnums, WireTextsRoundTripAndUnknownTextsAreRefused) {
    expect_round_trip_and_refusal<SourceKind>(
        "Codex", "unknown variant `Codex`, expected one of `codex`, `claude_code`, `pi` at line 1 column 7");
    expect_round_trip_and_refusal<AgentLoginState>(
        "signed-in",
        "unknown variant `signed-in`, expected one of `signed_in`, `signed_out`, `unknown`, `unsupported` at line 1 column 11");
    expect_round_trip_and_refusal<AgentStatusConfidence>(
        "none", "unknown variant `none`, expected one of `high`, `medium`, `low`, `unknown` at line 1 column 6");
    expect_round_trip_and_refusal<LocalCollectorState>(
        "HOT",
        "unknown variant `HOT`, expected one of `hot`, `warm`, `idle`, `cold`, `failing`, `disabled` at line 1 column 5");
}

TEST(SharedEnums, DeclarationOrderIsWireOrder) {
    // Unknown, Disabled and, below, Pi stand last in their lists, where a list that has slipped
    // against its enum would show.
    EXPECT_EQ(wire_name(SourceKind::ClaudeCode), "claude_code");
    EXPECT_EQ(wire_name(AgentStatusConfidence::Unknown), "unknown");
    EXPECT_EQ(wire_name(LocalCollectorState::Disabled), "disabled");
    EXPECT_EQ(from_wire<SourceKind>("pi"), SourceKind::Pi);
    EXPECT_FALSE(from_wire<SourceKind>("claude-code").has_value());
}

}  // namespace
