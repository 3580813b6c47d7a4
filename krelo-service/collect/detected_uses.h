// Detected uses: which provider and plan an agent was used through, when,
// and with how many tokens in its latest hours, aggregated from usage
// snapshot items, merged with the cached list and pruned of old entries.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "krelo-service/scan/snapshot_records.h"
#include "protocol/detected_use.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

// The cache keeps a use this long after it was last seen.
inline constexpr std::chrono::seconds kDetectedUseRetention{7'776'000};
// Token samples kept per use: its latest hours.
inline constexpr std::size_t kDetectedUseSamples = 24;

// One group while items are aggregated.
struct GroupBuilder {
    std::string gateway_provider;
    std::optional<std::string> plan_fingerprint;
    std::optional<std::string> subscription_product;
    std::optional<std::string> last_seen;
    std::map<std::string, std::uint64_t> token_totals;  // bucket start to tokens
    protocol::DetectedUse into_detected_use() &&;
};

// (gateway provider, plan fingerprint, account hash), absent as empty.
using DetectedUseKey = std::tuple<std::string, std::string, std::string>;
DetectedUseKey detected_use_key(const protocol::DetectedUse& use);

// The source's detected-uses cache: support_dir/detected_uses/<wire name>.json.
std::filesystem::path detected_uses_cache_path(const std::filesystem::path& support_dir, protocol::SourceKind source);
// Its records; none when it is missing, not a regular file (read without
// blocking), over 16 MiB or unreadable.
std::vector<protocol::DetectedUse> read_cached_detected_uses(const std::filesystem::path& support_dir,
                                                             protocol::SourceKind source);

// In key order.
std::vector<protocol::DetectedUse> aggregate_detected_uses(const std::vector<SnapshotItem>& items);
// Fresh records win every field they carry; the result is pruned.
std::vector<protocol::DetectedUse> merge_detected_uses(std::vector<protocol::DetectedUse> cached,
                                                       std::vector<protocol::DetectedUse> fresh,
                                                       std::chrono::system_clock::time_point now,
                                                       std::chrono::seconds retention);
std::vector<protocol::DetectedUse> prune_stale_detected_uses(std::vector<protocol::DetectedUse> uses,
                                                             std::chrono::system_clock::time_point now,
                                                             std::chrono::seconds retention);
// A last-seen time that cannot be read keeps the use.
bool detected_use_is_fresh(const protocol::DetectedUse& use, std::chrono::system_clock::time_point cutoff);

}  // namespace krelo::service
