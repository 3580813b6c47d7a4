// Reader of the rate-limit cache the client's status-line command writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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

// dir/claude-code-rate-limits.json; none when absent or of another schema
// version. No freshness rule: judging age is the caller's business.
protocol::Result<std::optional<ClaudeStatusLineRateLimitCache>> read_claude_statusline_cache(
    const std::filesystem::path& dir);

}  // namespace krelo::core

KRELO_RECORD(krelo::core::ClaudeStatusLineRateLimitWindow);
KRELO_RECORD(krelo::core::ClaudeStatusLineRateLimitCache);
