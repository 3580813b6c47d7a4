// That an agent was used through one provider under one plan: when it was
// last seen, its recent hourly token volume and its plan's quota state.
// Stored in the detected-uses cache (one pretty array per source) and inside
// a source's health.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec.h"

namespace krelo::protocol {

// Same texts as the quota window status, in a different order: a separate type.
enum class DetectedUseQuotaWindowState { Ok, NearLimit, Exhausted, RateLimited, Stale, Error, Unsupported, Unknown };
template <>
struct Enum<DetectedUseQuotaWindowState> {
    static constexpr std::array<std::string_view, 8> wire{"ok",    "near_limit", "exhausted",   "rate_limited",
                                                          "stale", "error",      "unsupported", "unknown"};
};

struct DetectedUseTokenSample {
    std::string at;  // start of the hourly bucket
    std::uint64_t tokens = 0;
    friend bool operator==(const DetectedUseTokenSample&, const DetectedUseTokenSample&) = default;
};

struct DetectedUse {
    std::string gateway_provider;
    std::optional<std::string> plan_fingerprint;
    std::optional<std::string> account_identifier_hash;
    std::optional<std::string> subscription_product;
    std::optional<std::string> account_label;
    std::string last_seen_at;
    std::vector<DetectedUseTokenSample> token_volume_recent;
    DetectedUseQuotaWindowState quota_window_state = DetectedUseQuotaWindowState::Unknown;
    std::optional<std::uint8_t> quota_used_percent;
    std::optional<std::string> quota_resets_at;
    friend bool operator==(const DetectedUse&, const DetectedUse&) = default;
};

// The detected-uses cache file: one JSON array, pretty-printed.
Result<std::vector<DetectedUse>> read_detected_uses(std::string_view text);
std::string write_detected_uses(const std::vector<DetectedUse>& uses);

// Token sums come from untrusted counts: they stop at the largest u64
// instead of wrapping.
constexpr std::uint64_t add_tokens_saturating(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = a + b;
    return sum < a ? UINT64_MAX : sum;
}

// The identity of a use within one source: gateway, plan fingerprint and
// account hash, absent counting as empty.
bool same_detected_use(const DetectedUse& a, const DetectedUse& b);

// "pro" -> "Pro" for the known products, else each word's first character in
// Unicode upper case; absent without a product.
std::optional<std::string> detected_use_account_label(const std::optional<std::string>& subscription_product);

// "product::bucket"; absent when either part is missing or empty.
std::optional<std::string> detected_use_plan_fingerprint(const std::optional<std::string>& subscription_product,
                                                         const std::optional<std::string>& plan_window_bucket);

}  // namespace krelo::protocol

KRELO_RECORD(krelo::protocol::DetectedUseTokenSample);
KRELO_RECORD(krelo::protocol::DetectedUse);
