/*
 * Folds the token counts of usage rows into one record per provider and plan, and joins such
 * records with those read from a cache file. aggregate_detected_uses gathers rows in GroupBuilder
 * values and turns each into a DetectedUse. merge_detected_uses lays fresh records over cached
 * ones with the same DetectedUseKey, then drops those last seen before the retention cutoff. Both
 * keep their groups in ordered maps, so results come out in key order. The cache is only read
 * here; storing a merged list is left to the caller.
 */
#include "krelo-service/collect/detected_uses.h"

#include "krelo-core/calendar.h"
#include "krelo-core/file_read.h"
#include "protocol/text.h"

namespace krelo::service {

namespace p = protocol;

namespace {

std::optional<std::string> non_empty(const std::optional<std::string>& v) {
    return v && !v->empty() ? v : std::nullopt;
}

std::uint64_t row_tokens(const SnapshotModelUsage& r) {
    std::uint64_t total = 0;
    for (std::uint64_t n : {r.input_tokens, r.output_tokens, r.cache_read_tokens, r.cache_creation_5m_tokens,
                            r.cache_creation_1h_tokens, r.reasoning_output_tokens, r.unattributed_total_tokens})
        total = p::add_tokens_saturating(total, n);
    return total;
}

// A key that is present with an empty text counts as absent, the same rule non_empty applies to
// the row's own fields.
std::optional<std::string> selector(const SnapshotModelUsage& r, const std::string& key) {
    auto it = r.selector_context.find(key);
    if (it == r.selector_context.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// Ascending by `at`, the latest kDetectedUseSamples kept.
std::vector<p::DetectedUseTokenSample> latest_samples(const std::map<std::string, std::uint64_t>& by_start) {
    std::vector<p::DetectedUseTokenSample> out;
    auto it = by_start.begin();
    // The map runs from the earliest start text to the latest, so the surplus is skipped at the
    // front: of 30 starts the first 6 are passed over and 24 kept. The size test guards the
    // unsigned subtraction, which would wrap for a shorter map.
    if (by_start.size() > kDetectedUseSamples) std::advance(it, by_start.size() - kDetectedUseSamples);
    for (; it != by_start.end(); ++it) out.push_back({it->first, it->second});
    return out;
}

// Starts from `current` and lets `earlier` fill only what it lacks. The quota window state is
// therefore taken from `current`, while the last-seen time may come from either.
p::DetectedUse combine(p::DetectedUse earlier, p::DetectedUse current) {
    p::DetectedUse out = std::move(current);
    // This compares texts, not instants, so it relies on both times being written in the same form
    // and offset.
    if (earlier.last_seen_at > out.last_seen_at) out.last_seen_at = std::move(earlier.last_seen_at);
    std::map<std::string, std::uint64_t> samples;
    // Earlier samples go in first so that a current one with the same start replaces the count.
    // Adding them would count an hour twice whenever it is collected again.
    for (auto& s : earlier.token_volume_recent) samples[s.at] = s.tokens;
    for (auto& s : out.token_volume_recent) samples[s.at] = s.tokens;
    out.token_volume_recent = latest_samples(samples);
    auto keep = [](std::optional<std::string>& mine, std::optional<std::string>& theirs) {
        if (!mine) mine = std::move(theirs);
    };
    keep(out.plan_fingerprint, earlier.plan_fingerprint);
    keep(out.account_identifier_hash, earlier.account_identifier_hash);
    keep(out.subscription_product, earlier.subscription_product);
    keep(out.account_label, earlier.account_label);
    return out;
}

}  // namespace

// An absent field and an empty one give the same key, so records differing only in that are
// merged.
DetectedUseKey detected_use_key(const p::DetectedUse& use) {
    return {use.gateway_provider, use.plan_fingerprint.value_or(""), use.account_identifier_hash.value_or("")};
}

p::DetectedUse GroupBuilder::into_detected_use() && {
    p::DetectedUse use;
    use.gateway_provider = std::move(gateway_provider);
    use.plan_fingerprint = std::move(plan_fingerprint);
    // The label is derived before the next statement moves subscription_product away; swapping the
    // two would derive it from a moved-from value.
    use.account_label = p::detected_use_account_label(subscription_product);
    use.subscription_product = std::move(subscription_product);
    use.last_seen_at = last_seen.value_or("");
    use.token_volume_recent = latest_samples(token_totals);
    use.quota_window_state = p::DetectedUseQuotaWindowState::Unknown;
    return use;
}

std::vector<p::DetectedUse> aggregate_detected_uses(const std::vector<SnapshotItem>& items) {
    std::map<DetectedUseKey, GroupBuilder> groups;
    for (const auto& item : items)
        for (const auto& bucket : item.usage_buckets)
            for (const auto& row : bucket.model_usage) {
                // The gateway's name wins over the model's provider, and a row naming neither is
                // counted under "anthropic".
                std::string provider = non_empty(row.gateway_provider)
                                           .value_or(non_empty(row.model_provider).value_or("anthropic"));
                auto subscription = non_empty(row.subscription_product);
                if (!subscription) subscription = selector(row, "subscription_product");
                auto fingerprint = p::detected_use_plan_fingerprint(subscription, selector(row, "plan_window_bucket"));
                // The key takes copies of provider and fingerprint, which are moved into the group
                // only afterwards. Its account part stays empty because nothing here sets an
                // account hash.
                auto& g = groups[{provider, fingerprint.value_or(""), ""}];
                g.gateway_provider = std::move(provider);
                if (!g.plan_fingerprint) g.plan_fingerprint = std::move(fingerprint);
                if (!g.subscription_product) g.subscription_product = std::move(subscription);
                // A new start begins at zero. Rows with the same start add up, even across items:
                // 100 and 50 tokens give one sample of 150.
                auto& total = g.token_totals[bucket.bucket_start];
                total = p::add_tokens_saturating(total, row_tokens(row));
                // The most precise time available is used: the bucket's own last activity, then
                // the item's, then the bucket's start.
                const std::string& seen = bucket.last_activity_at      ? *bucket.last_activity_at
                                          : item.source_last_activity_at ? *item.source_last_activity_at
                                                                         : bucket.bucket_start;
                if (!g.last_seen || seen > *g.last_seen) g.last_seen = seen;
            }
    std::vector<p::DetectedUse> out;
    out.reserve(groups.size());
    for (auto& [key, g] : groups) out.push_back(std::move(g).into_detected_use());
    return out;
}

std::vector<p::DetectedUse> merge_detected_uses(std::vector<p::DetectedUse> cached, std::vector<p::DetectedUse> fresh,
                                                std::chrono::system_clock::time_point now,
                                                std::chrono::seconds retention) {
    std::map<DetectedUseKey, p::DetectedUse> merged;
    auto put = [&](p::DetectedUse use) {
        auto key = detected_use_key(use);
        auto it = merged.find(key);
        // Two records of one list that share a key are combined as well, the later one acting as
        // `current`.
        if (it == merged.end()) merged.emplace(std::move(key), std::move(use));
        else it->second = combine(std::move(it->second), std::move(use));
    };
    // Cached records must go in first: combine favours the one put later, which is how fresh
    // values win.
    for (auto& u : cached) put(std::move(u));
    for (auto& u : fresh) put(std::move(u));
    std::vector<p::DetectedUse> out;
    out.reserve(merged.size());
    for (auto& [key, use] : merged) out.push_back(std::move(use));
    return prune_stale_detected_uses(std::move(out), now, retention);
}

std::vector<p::DetectedUse> prune_stale_detected_uses(std::vector<p::DetectedUse> uses,
                                                      std::chrono::system_clock::time_point now,
                                                      std::chrono::seconds retention) {
    const auto cutoff = now - retention;
    std::erase_if(uses, [&](const auto& use) { return !detected_use_is_fresh(use, cutoff); });
    return uses;
}

// A use seen exactly at the cutoff is still fresh; only an earlier one is stale.
bool detected_use_is_fresh(const p::DetectedUse& use, std::chrono::system_clock::time_point cutoff) {
    // The cache is our own file; a space for the "T" is read as well.
    auto seen = core::parse_rfc3339(p::text::trim(use.last_seen_at), {.space_separator = true});
    if (!seen) return true;
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch()).count();
    // Division truncates toward zero, so a cutoff before 1970 needs rounding down to keep the
    // nanoseconds non-negative. For -1.5 s the quotient -1 becomes -2 and the remainder becomes
    // 500,000,000, which together are -1.5 s again.
    const core::Instant limit{since_epoch / 1'000'000'000 - (since_epoch % 1'000'000'000 < 0 ? 1 : 0),
                                     static_cast<std::uint32_t>(((since_epoch % 1'000'000'000) + 1'000'000'000) %
                                                                1'000'000'000),
                                     0};
    return !(*seen < limit);
}

std::filesystem::path detected_uses_cache_path(const std::filesystem::path& support_dir, p::SourceKind source) {
    return support_dir / "detected_uses" / (std::string(p::wire_name(source)) + ".json");
}

// Every failure yields an empty list, so a caller cannot tell a missing cache from an unreadable
// one.
std::vector<p::DetectedUse> read_cached_detected_uses(const std::filesystem::path& support_dir, p::SourceKind source) {
    constexpr std::size_t kMaxCacheBytes = 16 * 1024 * 1024;
    auto text = core::read_regular_file(detected_uses_cache_path(support_dir, source), kMaxCacheBytes);
    if (!text) return {};
    auto uses = p::read_detected_uses(*text);
    if (!uses) return {};
    return std::move(*uses);
}

}  // namespace krelo::service
