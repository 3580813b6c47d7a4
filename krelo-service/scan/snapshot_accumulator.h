// Everything learned from one session log while it is parsed: usage split by
// clock hour and per-model row, identity, titles, times, workspace, origin,
// selectors, artifacts and turn timings. One per file; never shared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krelo-service/scan/snapshot_records.h"
#include "krelo-service/scan/usage_selectors.h"

namespace krelo::service {

struct UsageCounts {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_creation_5m_tokens = 0;
    std::uint64_t cache_creation_1h_tokens = 0;
    std::uint64_t reasoning_output_tokens = 0;
    std::uint64_t unattributed_total_tokens = 0;
    std::uint64_t request_count = 0;
    bool no_tokens() const {
        return input_tokens == 0 && output_tokens == 0 && cache_read_tokens == 0 && cache_creation_5m_tokens == 0 &&
               cache_creation_1h_tokens == 0 && reasoning_output_tokens == 0 && unattributed_total_tokens == 0;
    }
    // Saturating: a corrupt or hostile log must not wrap a counter to a small value.
    void add(const UsageCounts& o);
    friend bool operator==(const UsageCounts&, const UsageCounts&) = default;
};

struct RowKey {
    std::string model;
    std::string selector_variant;
    std::optional<std::string> auth_mode;
    std::optional<std::string> billing_channel;
    std::optional<std::string> billing_provider;
    std::optional<std::string> gateway_provider;
    std::optional<std::string> model_provider;
    std::optional<std::string> subscription_product;
    friend auto operator<=>(const RowKey&, const RowKey&) = default;
    friend bool operator==(const RowKey&, const RowKey&) = default;
};

struct BucketRowAccumulator {
    UsageCounts counts;
    std::map<std::string, std::string> selector_context;
    std::map<std::string, std::string> selector_sources;
};

struct UsageBucketState {
    std::optional<std::string> first_activity_at;
    std::optional<std::string> last_activity_at;
    std::map<RowKey, BucketRowAccumulator> rows;
};

struct SnapshotAccumulator {
    explicit SnapshotAccumulator(SnapshotSource source, bool collect = true)
        : snapshot_source(source), collect_artifacts(collect) {}

    SnapshotSource snapshot_source;
    bool collect_artifacts;
    std::optional<std::string> session_id;
    std::optional<std::string> title;
    std::optional<std::string> title_source;
    std::optional<std::string> first_prompt_title;
    std::optional<std::string> first_activity_at;
    std::optional<std::string> last_activity_at;
    std::optional<std::string> workspace_hash;
    std::optional<std::string> current_model;
    SnapshotOrigin origin;
    SelectorCapture selectors;
    std::vector<SessionArtifact> artifacts;
    std::optional<UsageCounts> last_codex_total;
    std::uint64_t duration_sum_ms = 0, duration_count = 0, duration_max_ms = 0;
    std::uint64_t ttft_sum_ms = 0, ttft_count = 0, ttft_max_ms = 0;
    std::map<std::string, UsageBucketState> buckets;
    // Pi: the file has usage-bearing "message_end" records, which then alone count.
    bool pi_has_message_end = false;
    // The last row selector context and its variant.
    std::pair<std::map<std::string, std::string>, std::string> variant_memo;
    // Buffers reused by add_usage_with_selector; they hold nothing between calls.
    struct Scratch {
        std::string bucket_start, activity, response;
        std::vector<std::pair<std::string_view, std::string_view>> context, sources;
    } scratch_;
    // The selectors of the line being parsed, reused from line to line.
    SelectorCapture line_capture;
    // Claude Code: the responses counted so far, by message id and request id.
    std::set<std::string, std::less<>> counted_responses;

    void add_usage_with_selector(std::optional<std::string> model, const UsageCounts& counts,
                                 const SelectorCapture& selector, const std::optional<std::string>& timestamp);
    void note_time(const std::optional<std::string>& timestamp);
    void set_workspace_hash(const std::optional<std::string>& working_directory);

    // Session titles (see session_titles.h for the rules).
    void set_first_prompt_title(std::optional<std::string> prompt);
    void set_title(std::optional<std::string> title, std::string_view source);

    // The file's item: none when the log gave no usage or no session id.
    std::vector<SnapshotItem> into_items(std::string_view path, const std::string& collected_at,
                                         std::string source_file_fingerprint) &&;
};

// (bucket start, activity time) in UTC, or none when the text is not RFC 3339
// or the UTC year lies outside 0000..9999.
std::optional<std::pair<std::string, std::string>> activity_bucket_from_timestamp(std::string_view timestamp);

SnapshotModelUsage model_usage_from_row(const RowKey& key, const BucketRowAccumulator& row);

void apply_upload_policy(SnapshotSource source, std::vector<SnapshotItem>& items, bool titles_allowed,
                         bool workspace_labels_allowed, bool artifacts_allowed);

}  // namespace krelo::service
