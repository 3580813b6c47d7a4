// The usage snapshot records the scanner produces and the sync pass uploads,
// their compact wire form, and the two digests built over them. Field order
// and string escaping are part of the format: fingerprints hash exact text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krelo::service {

// Carries token counts from the log scan to an upload as plain value types. A session is one
// SnapshotItem, which holds totals next to a split by model and a split by time bucket. An item
// must be filled before its fingerprint is computed, since the hash covers text rendered from it.
// SnapshotBatchRequest then groups items under one source. Optional fields keep an unknown value
// apart from zero, false or empty text, and the defaulted comparisons respect that difference.
enum class SnapshotSource : std::uint8_t { Codex, ClaudeCode, Pi };

std::string_view wire_name(SnapshotSource source);
// Goes into each candidate's file fingerprint, which must equal the one in the scan index for the
// file to be skipped.
std::string_view parser_version(SnapshotSource source);
std::string_view collector_name(SnapshotSource source);
std::optional<SnapshotSource> snapshot_source_from_wire(std::string_view text);

struct SessionArtifact {
    std::string kind;
    std::string value;
    friend bool operator==(const SessionArtifact&, const SessionArtifact&) = default;
};

struct SnapshotProvenance {
    std::string collector;
    std::uint64_t source_file_count = 1;
    std::optional<std::string> input_token_scope;
    // For parsed Codex sessions the scan sets this and state_archived afterwards, only when the
    // state thread reports more than zero tokens; the item's own counts stay as parsed.
    std::optional<std::uint64_t> state_total_tokens;
    std::optional<bool> state_archived;
    friend bool operator==(const SnapshotProvenance&, const SnapshotProvenance&) = default;
};

struct SnapshotOrigin {
    std::optional<std::string> thread_source;
    std::optional<std::string> source;
    std::optional<bool> source_subagent;
    std::optional<std::string> originator;
    std::optional<std::string> agent_role;
    std::optional<std::string> entrypoint;
    std::optional<bool> is_sidechain;
    std::optional<std::string> session_kind;
    // Tests presence, not content: is_sidechain = false already makes this return false. A new
    // field must be added here as well.
    bool empty() const {
        return !thread_source && !source && !source_subagent && !originator && !agent_role && !entrypoint &&
               !is_sidechain && !session_kind;
    }
    friend bool operator==(const SnapshotOrigin&, const SnapshotOrigin&) = default;
};

struct SnapshotModelUsage {
    std::string model;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_creation_5m_tokens = 0;
    std::uint64_t cache_creation_1h_tokens = 0;
    std::uint64_t reasoning_output_tokens = 0;
    // Holds tokens known only as a total. A state thread with 1200 tokens gives 1200 here and
    // leaves input and output at 0.
    std::uint64_t unattributed_total_tokens = 0;
    std::uint64_t request_count = 0;
    // Sorted maps iterate in key order whatever the insertion order, so equal contents give the
    // same sequence.
    std::map<std::string, std::string> selector_context;
    std::map<std::string, std::string> selector_sources;
    std::optional<std::string> auth_mode;
    std::optional<std::string> billing_channel;
    std::optional<std::string> billing_provider;
    std::optional<std::string> gateway_provider;
    std::optional<std::string> model_provider;
    std::optional<std::string> subscription_product;
    friend bool operator==(const SnapshotModelUsage&, const SnapshotModelUsage&) = default;
};

// state_item fills this by position, so reordering the members changes what its initializer means.
struct SnapshotUsageBucket {
    std::string bucket_start;
    std::vector<SnapshotModelUsage> model_usage;
    std::optional<std::string> first_activity_at;
    std::optional<std::string> last_activity_at;
    friend bool operator==(const SnapshotUsageBucket&, const SnapshotUsageBucket&) = default;
};

struct SnapshotItem {
    std::string source_session_id;
    // The scan index keeps the one from a file's last item; for Codex its presence also marks the
    // file's session as seen.
    std::string snapshot_fingerprint;
    std::string status = "final";
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_creation_5m_tokens = 0;
    std::uint64_t cache_creation_1h_tokens = 0;
    std::uint64_t reasoning_output_tokens = 0;
    std::uint64_t unattributed_total_tokens = 0;
    std::uint64_t request_count = 0;
    std::optional<std::uint64_t> avg_duration_ms;
    std::optional<std::uint64_t> avg_time_to_first_token_ms;
    std::optional<std::uint64_t> max_duration_ms;
    std::optional<std::uint64_t> max_time_to_first_token_ms;
    std::vector<SnapshotModelUsage> model_usage;
    // Buckets repeat usage already in model_usage, as state_item puts the same row in both; adding
    // the two would count it twice.
    std::vector<SnapshotUsageBucket> usage_buckets;
    std::optional<std::string> session_display_name;
    std::optional<std::string> session_display_name_source;
    std::optional<std::string> source_started_at;
    std::optional<std::string> source_ended_at;
    std::optional<std::string> source_last_activity_at;
    std::string collected_at;
    std::optional<std::string> workspace_hash;
    std::optional<std::string> workspace_display_label;
    std::optional<std::string> workspace_label_source;
    std::optional<std::string> source_file_fingerprint;
    std::vector<SessionArtifact> session_artifacts;
    SnapshotProvenance provenance;
    std::optional<SnapshotOrigin> origin;
    // Compares collected_at too, so the same session scanned at two times is unequal.
    friend bool operator==(const SnapshotItem&, const SnapshotItem&) = default;
};

struct SnapshotBatchRequest {
    std::uint16_t schema_version = 6;
    // Items carry no source of their own, so one batch can serve only one source.
    std::string source;
    std::string machine_id;
    std::optional<std::string> collector_version;
    std::vector<SnapshotItem> snapshots;
    friend bool operator==(const SnapshotBatchRequest&, const SnapshotBatchRequest&) = default;
};

// Compact wire JSON, members in record order.
void append_wire_json(std::string& out, const SnapshotModelUsage& row);
void append_wire_json(std::string& out, const SnapshotUsageBucket& bucket);
void append_wire_json(std::string& out, const SnapshotItem& item);
std::string to_wire_json(const SnapshotItem& item);
std::string to_wire_json(const SnapshotBatchRequest& batch);

// SHA-256 over each part followed by one zero byte, as lower-case hex.
std::string sha256_hex(const std::vector<std::string_view>& parts);
std::string sha256_hex(std::string_view single_part);
// The zero bytes mark where parts end: "ab", "c" and "a", "bc" hash differently although their
// joined text is equal.
std::string sha256_hex_parts(std::span<const std::string_view> parts);

// The sorted-key rendering the content fingerprint hashes (exposed for tests).
std::string fingerprint_rendering(SnapshotSource source, const SnapshotItem& item);
std::string snapshot_fingerprint(SnapshotSource source, const SnapshotItem& item);

}  // namespace krelo::service
