// The rate-limit cache of Claude Code's status line: the client's
// status-line command parses Claude Code's status JSON and writes the cache;
// the daemon reads it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec.h"
#include "protocol/result.h"

namespace krelo::core {

struct ClaudeStatusLineRateLimitWindow {
    std::string name;
    std::uint8_t used_percent = 0;
    std::uint64_t resets_at_epoch_seconds = 0;
    friend bool operator==(const ClaudeStatusLineRateLimitWindow&, const ClaudeStatusLineRateLimitWindow&) = default;
};

struct ClaudeStatusLineRateLimitCache {
    std::uint16_t schema_version = 1;
    std::uint64_t observed_at_epoch_seconds = 0;
    std::vector<ClaudeStatusLineRateLimitWindow> windows;
    friend bool operator==(const ClaudeStatusLineRateLimitCache&, const ClaudeStatusLineRateLimitCache&) = default;
};

// Anything larger is not a cache the status-line command wrote.
inline constexpr std::size_t kMaxClaudeStatusLineCacheBytes = 1024 * 1024;

// dir/claude-code-rate-limits.json, read only as a regular file of at most
// kMaxClaudeStatusLineCacheBytes (a FIFO or a huge file in its place cannot
// stall or swell the reader); none when absent or of another schema version.
// No freshness rule: judging age is the caller's business.
protocol::Result<std::optional<ClaudeStatusLineRateLimitCache>> read_claude_statusline_cache(
    const std::filesystem::path& dir);

struct ClaudeStatusLineIngestOutcome {
    bool stored = false;
    std::size_t window_count = 0;
    std::optional<std::string> reason;  // "rate_limits_missing" when nothing was stored
};

// The "five_hour" and "seven_day" windows of the status JSON's
// `rate_limits`; none when no window is usable.
protocol::Result<std::optional<ClaudeStatusLineRateLimitCache>> parse_claude_statusline_payload(
    std::string_view input, std::uint64_t observed_at);
// Writes dir/claude-code-rate-limits.json.tmp.<pid> and renames it over the
// cache. Whatever is planted at the temporary name (a link, a FIFO, a
// directory) is never written through and never blocks the write.
protocol::Status write_claude_statusline_cache(const std::filesystem::path& dir,
                                               const ClaudeStatusLineRateLimitCache& cache);
protocol::Result<ClaudeStatusLineIngestOutcome> ingest_claude_statusline_payload(const std::filesystem::path& dir,
                                                                                 std::string_view input,
                                                                                 std::uint64_t observed_at);

}  // namespace krelo::core

KRELO_RECORD(krelo::core::ClaudeStatusLineRateLimitWindow);
KRELO_RECORD(krelo::core::ClaudeStatusLineRateLimitCache);
