/*
 * Fixes the JSON form of detected uses, the pretty array they are cached as, and the small helpers
 * that compare, label and sum them. Table cases drive the reader through absent, null, out of
 * range and repeated members. The writing tests then show which members vanish when unset and that
 * order and full integer range survive a round trip. A last group calls the helpers directly with
 * edge values.
 */
#include <gtest/gtest.h>

#include "agent_cases.h"
#include "protocol/detected_use.h"

using namespace krelo::protocol;
using namespace krelo::protocol::testing;

namespace {

// The three required members without braces, so cases can add others after them. It is a macro
// because only literals are joined by the compiler, and it needs a space after the preceding
// quote, or its name would be taken as a literal suffix.
#define USE R"("gateway_provider":"anthropic","last_seen_at":"t","quota_window_state":"unknown")"

// Optional strings and the percentage accept null as absent, but the sample list does not: it may
// be left out, yet null is a type error. Numbers must be written as integers within their type, so
// 255 passes and 256 fails for the percentage, and 1.0 is refused for tokens although it is whole.
// In twice_after_null the first null still counts as an occurrence, so a reader can't detect
// duplicates by asking whether a value is already set.
const ReadCase kUseReads[] = {
    {"required_only", "{" USE "}", ""},
    {"null_samples", "{" USE R"(,"token_volume_recent":null})", "invalid type: null, expected a sequence"},
    {"no_state", R"({"gateway_provider":"g","last_seen_at":"t"})", "missing field `quota_window_state`"},
    {"no_gateway", R"({"last_seen_at":"t","quota_window_state":"ok"})", "missing field `gateway_provider`"},
    {"no_last_seen", R"({"gateway_provider":"g","quota_window_state":"ok"})", "missing field `last_seen_at`"},
    {"null_gateway", R"({"gateway_provider":null})", "invalid type: null, expected a string"},
    {"state_case", R"({"gateway_provider":"g","last_seen_at":"t","quota_window_state":"Rate_Limited"})",
     "unknown variant `Rate_Limited`, expected one of `ok`, `near_limit`, `exhausted`, `rate_limited`, `stale`, "
     "`error`, `unsupported`, `unknown`"},
    {"state_empty", R"({"gateway_provider":"g","last_seen_at":"t","quota_window_state":""})",
     "unknown variant ``, expected one of `ok`, `near_limit`, `exhausted`, `rate_limited`, `stale`, `error`, "
     "`unsupported`, `unknown`"},
    {"null_fingerprint", "{" USE R"(,"plan_fingerprint":null})", ""},
    {"percent_255", "{" USE R"(,"quota_used_percent":255})", ""},
    {"percent_null", "{" USE R"(,"quota_used_percent":null})", ""},
    {"percent_256", "{" USE R"(,"quota_used_percent":256})", "invalid value: integer `256`, expected u8"},
    {"percent_negative", "{" USE R"(,"quota_used_percent":-1})", "invalid value: integer `-1`, expected u8"},
    {"percent_fraction", "{" USE R"(,"quota_used_percent":1.5})", "invalid type: floating point `1.5`, expected u8"},
    {"tokens_max", "{" USE R"(,"token_volume_recent":[{"at":"h","tokens":18446744073709551615}]})", ""},
    {"tokens_negative", "{" USE R"(,"token_volume_recent":[{"at":"h","tokens":-1}]})",
     "invalid value: integer `-1`, expected u64"},
    {"tokens_fraction", "{" USE R"(,"token_volume_recent":[{"at":"h","tokens":1.0}]})",
     "invalid type: floating point `1.0`, expected u64"},
    {"sample_missing_tokens", "{" USE R"(,"token_volume_recent":[{"at":"h"}]})", "missing field `tokens`"},
    {"sample_twice", "{" USE R"(,"token_volume_recent":[{"at":"h","at":"h","tokens":1}]})", "duplicate field `at`"},
    {"sample_not_object", "{" USE R"(,"token_volume_recent":["h"]})",
     "invalid type: string \"h\", expected struct DetectedUseTokenSample"},
    {"nested_extra", "{" USE R"(,"extra":{"a":[1,{"b":2}]},"more":[[]]})", ""},
    {"twice_after_null", "{" USE R"(,"plan_fingerprint":null,"plan_fingerprint":"p"})",
     "duplicate field `plan_fingerprint`"},
    {"not_an_object", R"("x")", "invalid type: string \"x\", expected struct DetectedUse"},
};

#undef USE

TEST(DetectedUse, ReadCases) { check_reads<DetectedUse>(kUseReads); }

// Unset optional members are left out altogether, while the empty sample list is still written as
// []. That gives the three required keys plus the list.
TEST(DetectedUse, MinimalWritesFourKeys) {
    DetectedUse u;
    u.gateway_provider = "anthropic";
    u.last_seen_at = "2026-12-15T03:00:00Z";
    check_forms(u,
                "{\n  \"gateway_provider\": \"anthropic\",\n  \"last_seen_at\": \"2026-12-15T03:00:00Z\",\n"
                "  \"token_volume_recent\": [],\n  \"quota_window_state\": \"unknown\"\n}",
                R"({"gateway_provider":"anthropic","last_seen_at":"2026-12-15T03:00:00Z","token_volume_recent":[],)"
                R"("quota_window_state":"unknown"})",
                R"({"gateway_provider":"anthropic","last_seen_at":"2026-12-15T03:00:00Z",)"
                R"("quota_window_state":"unknown","token_volume_recent":[]})");
    check_round_trip(u);
}

TEST(DetectedUse, FullUseInEveryForm) {
    DetectedUse u;
    u.gateway_provider = "openai";
    u.plan_fingerprint = "chatgpt_pro::weekly";
    // Set but empty, which is not the same as unset: the key must appear in the text with an empty
    // string.
    u.account_identifier_hash = "";
    u.subscription_product = "chatgpt_pro";
    u.account_label = "Chatgpt_pro";
    u.last_seen_at = "t";
    // The largest unsigned 64-bit count must keep all its digits; passing it through a double
    // would round it.
    u.token_volume_recent = {{"h1", 1}, {"h2", UINT64_MAX}};
    u.quota_window_state = DetectedUseQuotaWindowState::RateLimited;
    u.quota_used_percent = 255;
    u.quota_resets_at = "r";
    EXPECT_EQ(to_compact_json(u),
              R"({"gateway_provider":"openai","plan_fingerprint":"chatgpt_pro::weekly","account_identifier_hash":"",)"
              R"("subscription_product":"chatgpt_pro","account_label":"Chatgpt_pro","last_seen_at":"t",)"
              R"("token_volume_recent":[{"at":"h1","tokens":1},{"at":"h2","tokens":18446744073709551615}],)"
              R"("quota_window_state":"rate_limited","quota_used_percent":255,"quota_resets_at":"r"})");
    EXPECT_EQ(json::to_sorted(to_value(u)),
              R"({"account_identifier_hash":"","account_label":"Chatgpt_pro","gateway_provider":"openai",)"
              R"("last_seen_at":"t","plan_fingerprint":"chatgpt_pro::weekly","quota_resets_at":"r",)"
              R"("quota_used_percent":255,"quota_window_state":"rate_limited","subscription_product":"chatgpt_pro",)"
              R"("token_volume_recent":[{"at":"h1","tokens":1},{"at":"h2","tokens":18446744073709551615}]})");
    check_round_trip(u);
}

TEST(DetectedUse, CacheFileIsOnePrettyArray) {
    auto empty = read_detected_uses("[]");
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());

    // Thirty uses with thirty samples each, 900 in total, enough to reveal a cap on either list.
    // The numbered names make a changed order visible.
    std::vector<DetectedUse> uses(30);
    for (std::size_t i = 0; i < uses.size(); ++i) {
        uses[i].gateway_provider = "g" + std::to_string(i);
        uses[i].last_seen_at = "t";
        for (int h = 0; h < 30; ++h) uses[i].token_volume_recent.push_back({"h" + std::to_string(h), 1});
    }
    const std::string file = write_detected_uses(uses);
    EXPECT_TRUE(file.starts_with("[\n  {\n    \"gateway_provider\": \"g0\","));
    auto back = read_detected_uses(file);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, uses);  // order kept, no limit on samples

    // The first element is valid and the second lacks last_seen_at. One bad element fails the
    // whole read, so a caller gets no partial list.
    auto bad = read_detected_uses(
        R"([{"gateway_provider":"g","last_seen_at":"t","quota_window_state":"ok"},)"
        R"({"gateway_provider":"g","quota_window_state":"ok"}])");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("missing field `last_seen_at`"));
}

TEST(DetectedUse, TokenSumsSaturate) {
    EXPECT_EQ(add_tokens_saturating(1, 2), 3u);
    // Reaches the maximum exactly without overflowing, the last sum that needs no clamping.
    EXPECT_EQ(add_tokens_saturating(UINT64_MAX - 1, 1), UINT64_MAX);
    EXPECT_EQ(add_tokens_saturating(UINT64_MAX, UINT64_MAX), UINT64_MAX);
    // Each operand is 2^63, so plain unsigned addition would wrap to 0. The pair above would wrap
    // to one below the maximum, which is easier to overlook.
    EXPECT_EQ(add_tokens_saturating(UINT64_MAX / 2 + 1, UINT64_MAX / 2 + 1), UINT64_MAX);
}

TEST(DetectedUse, ValueHelpers) {
    // Each word gets a capital first letter and lower case after it, so MAX becomes Max. Outer
    // blanks are trimmed and a double blank inside shrinks to one. No product gives no label, not
    // an empty one.
    const struct {
        std::optional<std::string> product;
        std::optional<std::string> label;
    } labels[] = {{"pro", "Pro"},           {" MAX ", "Max"},          {"Enterprise", "Enterprise"},
                  {"claude max", "Claude Max"}, {"team  plan x", "Team Plan X"}, {std::nullopt, std::nullopt}};
    for (const auto& c : labels) EXPECT_EQ(detected_use_account_label(c.product), c.label);

    // Both parts are needed: a missing product or an empty window gives no fingerprint instead of
    // a text with a dangling separator.
    EXPECT_EQ(detected_use_plan_fingerprint("claude_max", "5h"), "claude_max::5h");
    EXPECT_EQ(detected_use_plan_fingerprint("claude_max", ""), std::nullopt);
    EXPECT_EQ(detected_use_plan_fingerprint(std::nullopt, "5h"), std::nullopt);

    DetectedUse a, b;
    a.gateway_provider = b.gateway_provider = "g";
    a.plan_fingerprint = "";
    EXPECT_TRUE(same_detected_use(a, b));  // absent counts as empty
    // A hash on one side only does make the two differ, since it is compared with the empty text
    // that an absent one stands for.
    b.account_identifier_hash = "h";
    EXPECT_FALSE(same_detected_use(a, b));
}

}  // namespace
