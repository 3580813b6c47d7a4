// Usage items folded into detected uses, merged with the cache and pruned.
#include <gtest/gtest.h>

#include "krelo-core/calendar.h"
#include "krelo-service/collect/detected_uses.h"

namespace krelo::service {
namespace {

namespace p = protocol;
using std::chrono::system_clock;

// Gateway and model provider stay separate optionals so a test can tell an absent gateway from an
// empty one. Only input tokens are filled in, so a sample's expected total is simply the sum of
// the `tokens` arguments.
SnapshotModelUsage row(std::optional<std::string> gateway, std::optional<std::string> model_provider,
                       std::uint64_t tokens, std::optional<std::string> product = std::nullopt,
                       std::map<std::string, std::string> selectors = {}) {
    SnapshotModelUsage r;
    r.model = "m";
    r.gateway_provider = std::move(gateway);
    r.model_provider = std::move(model_provider);
    r.input_tokens = tokens;
    r.request_count = 1000;  // never part of the token total
    r.subscription_product = std::move(product);
    r.selector_context = std::move(selectors);
    return r;
}

SnapshotItem item(std::vector<SnapshotUsageBucket> buckets) {
    SnapshotItem i;
    i.usage_buckets = std::move(buckets);
    return i;
}

// Holds for hours 0 to 23 of one day, 1 giving "2026-03-01T01:00:00Z". The fixed width lets a test
// overwrite the minutes at offset 14.
std::string hour(int h) { return "2026-03-01T" + std::string(h < 10 ? "0" : "") + std::to_string(h) + ":00:00Z"; }

// The text must be valid RFC 3339, since the parse result is read without a check.
system_clock::time_point at(std::string_view text) {
    auto t = core::parse_rfc3339(text);
    return system_clock::time_point(std::chrono::seconds(t->seconds));
}

// Seven of the eight rows fall into four provider groups by gateway, then model provider, then
// "anthropic"; the row with both a product and a window bucket forms a fifth, with its own
// fingerprint.
TEST(DetectedUseAggregation, AggregationGroupsByProviderAndPlan) {
    // The empty gateway counts as absent, so its 7 tokens go to "openai". The two rows naming no
    // provider share the "anthropic" group: 11 + 13 = 24.
    SnapshotUsageBucket b1{hour(1), {row("openrouter", "openai", 5), row("", "openai", 7), row({}, {}, 11),
                                     row({}, {}, 13), row("x", {}, UINT64_MAX), row("x", {}, 1)},
                           std::nullopt, hour(1).replace(14, 2, "30")};
    // The second row's product comes from its selectors instead of the product field. Having no
    // window bucket, it joins the group of the provider-less rows above and gives that group its
    // label.
    SnapshotUsageBucket b2{hour(2),
                           {row({}, "anthropic", 3, "claude_max", {{"plan_window_bucket", "five_hour"}}),
                            row({}, "anthropic", 4, std::nullopt, {{"subscription_product", "claude_pro"}})},
                           std::nullopt, std::nullopt};
    auto i1 = item({b1});
    auto i2 = item({b2});
    // Later than the start of the item's only bucket (02:00), so it becomes the last-seen time of
    // the groups the item feeds.
    i2.source_last_activity_at = "2026-03-01T02:45:00Z";
    // The item without buckets must add no group.
    auto uses = aggregate_detected_uses({i1, i2, item({})});
    ASSERT_EQ(uses.size(), 5u);
    // In key order: provider, then fingerprint with the absent one first.
    EXPECT_EQ(uses[0].gateway_provider, "anthropic");
    EXPECT_EQ(uses[0].plan_fingerprint, std::nullopt);
    // The first product present in the group wins; without a bucket it makes no fingerprint.
    EXPECT_EQ(uses[0].subscription_product, "claude_pro");
    EXPECT_EQ(uses[0].account_label, "Claude_pro");
    // Samples are kept per bucket start, so the 4 tokens of hour 2 are not added to the 24 of hour
    // 1.
    EXPECT_EQ(uses[0].token_volume_recent, (std::vector<p::DetectedUseTokenSample>{{hour(1), 24}, {hour(2), 4}}));
    EXPECT_EQ(uses[0].last_seen_at, "2026-03-01T02:45:00Z");
    EXPECT_EQ(uses[1].plan_fingerprint, "claude_max::five_hour");
    EXPECT_EQ(uses[1].account_label, "Claude_max");
    EXPECT_EQ(uses[2].gateway_provider, "openai");
    EXPECT_EQ(uses[3].gateway_provider, "openrouter");
    // The bucket's own last activity, 01:30, is used here instead of its start, 01:00.
    EXPECT_EQ(uses[3].last_seen_at, "2026-03-01T01:30:00Z");
    EXPECT_EQ(uses[4].token_volume_recent[0].tokens, UINT64_MAX);  // saturates
    for (const auto& u : uses) EXPECT_EQ(u.quota_window_state, p::DetectedUseQuotaWindowState::Unknown);
}

TEST(DetectedUseAggregation, KeepsTheLatestTwentyFourHours) {
    std::vector<SnapshotUsageBucket> buckets;
    // Hours 24 to 29 roll over to 00:00 to 05:00 on the next day, which `hour` cannot express.
    for (int h = 0; h < 30; ++h)
        buckets.push_back({"2026-03-" + std::string(h < 24 ? "01" : "02") + "T" + (h % 24 < 10 ? "0" : "") +
                               std::to_string(h % 24) + ":00:00Z",
                           {row("g", {}, 1)}, std::nullopt, std::nullopt});
    auto uses = aggregate_detected_uses({item(buckets)});
    // Of 30 hourly samples the six oldest, 00:00 to 05:00 on the first day, are dropped; the rest
    // stay oldest first.
    ASSERT_EQ(uses[0].token_volume_recent.size(), 24u);
    EXPECT_EQ(uses[0].token_volume_recent.front().at, "2026-03-01T06:00:00Z");
    EXPECT_EQ(uses[0].token_volume_recent.back().at, "2026-03-02T05:00:00Z");
}

// Labels are trimmed and each word separated by a space gets a capital, with the rest in lower
// case. "_" and "-" do not start a new word. Case mapping goes beyond ASCII and may lengthen the
// text, as when sharp s becomes "SS". A blank product yields an empty label, not an absent one.
TEST(DetectedUseAggregation, AccountLabels) {
    const struct {
        const char* product;
        const char* label;
    } cases[] = {{" ENTERPRISE ", "Enterprise"}, {"max", "Max"},         {"claude_pro", "Claude_pro"},
                 {"team plan", "Team Plan"},    {"\xc3\xa9lite", "\xc3\x89lite"}, {"\xc3\x9f-x", "SS-x"},
                 {"   ", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        GroupBuilder g;
        g.subscription_product = c.product;
        EXPECT_EQ(std::move(g).into_detected_use().account_label, c.label);
    }
}

// Entries match on provider, fingerprint and account hash together. Five cached entries and one
// fresh one matching `cached` make five, and pruning `old` leaves four.
TEST(DetectedUseAggregation, MergeLetsFreshFieldsWinAndKeepsCachedOnes) {
    const auto now = at("2026-03-02T00:00:00Z");
    p::DetectedUse cached;
    cached.gateway_provider = "anthropic";
    cached.plan_fingerprint = "claude_max::five_hour";
    cached.account_label = "Cached";
    cached.last_seen_at = "2026-03-01T05:00:00Z";
    cached.token_volume_recent = {{hour(1), 10}, {hour(2), 20}};
    cached.quota_window_state = p::DetectedUseQuotaWindowState::NearLimit;
    cached.quota_used_percent = 85;
    p::DetectedUse fresh = cached;
    fresh.account_label.reset();
    // Earlier than the cached 05:00, to show that the later time wins whichever side it comes
    // from.
    fresh.last_seen_at = "2026-03-01T04:00:00Z";
    fresh.token_volume_recent = {{hour(2), 7}, {hour(3), 1}};
    fresh.quota_window_state = p::DetectedUseQuotaWindowState::Unknown;
    fresh.quota_used_percent.reset();
    // Differs from `cached` by the hash alone, so it must remain a separate entry and take nothing
    // from `fresh`.
    p::DetectedUse hashed = cached;
    hashed.account_identifier_hash = "h";
    p::DetectedUse old = cached;
    old.gateway_provider = "openai";
    old.last_seen_at = "2025-12-01T00:00:00Z";  // 91 days before now
    p::DetectedUse edge = old;
    edge.gateway_provider = "openai-edge";
    edge.last_seen_at = "2025-12-02T00:00:00Z";  // exactly 90 days
    // An entry whose age cannot be worked out is kept, not pruned.
    p::DetectedUse unreadable = old;
    unreadable.gateway_provider = "zz";
    unreadable.last_seen_at = "yesterday";

    auto merged = merge_detected_uses({hashed, cached, old, edge, unreadable}, {fresh}, now, kDetectedUseRetention);
    ASSERT_EQ(merged.size(), 4u);
    const auto& m = merged[0];
    EXPECT_EQ(m.account_identifier_hash, std::nullopt);  // the one without the hash first
    EXPECT_EQ(m.last_seen_at, "2026-03-01T05:00:00Z");
    EXPECT_EQ(m.account_label, "Cached");
    // For an hour on both sides the fresh count replaces the cached one: hour 2 becomes 7, not 27.
    // Hours on one side only are kept.
    EXPECT_EQ(m.token_volume_recent, (std::vector<p::DetectedUseTokenSample>{{hour(1), 10}, {hour(2), 7}, {hour(3), 1}}));
    // Unlike the label, quota fields are not filled from the cache: the fresh Unknown and missing
    // percentage displace NearLimit and 85.
    EXPECT_EQ(m.quota_window_state, p::DetectedUseQuotaWindowState::Unknown);
    EXPECT_EQ(m.quota_used_percent, std::nullopt);
    EXPECT_EQ(merged[1].account_identifier_hash, "h");
    EXPECT_EQ(merged[2].gateway_provider, "openai-edge");
    EXPECT_EQ(merged[3].gateway_provider, "zz");
    EXPECT_TRUE(merge_detected_uses({}, {}, now, kDetectedUseRetention).empty());
}

}  // namespace
}  // namespace krelo::service
