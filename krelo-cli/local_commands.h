// The status-line rate-limit cache and the local uninstall.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "krelo-core/claude_statusline.h"
#include "protocol/json/value.h"
#include "protocol/result.h"

namespace krelo::cli {

// The cache record is the one the daemon's reader reads.
using core::ClaudeStatusLineRateLimitCache;
using core::ClaudeStatusLineRateLimitWindow;

struct ClaudeStatusLineIngestOutcome {
    bool stored = false;
    std::size_t window_count = 0;
    std::optional<std::string> reason;
};

protocol::Result<std::optional<ClaudeStatusLineRateLimitCache>> parse_claude_statusline_payload(
    std::string_view input, std::uint64_t observed_at);
protocol::Status write_claude_statusline_cache(const std::filesystem::path& dir,
                                               const ClaudeStatusLineRateLimitCache& cache);
protocol::Result<ClaudeStatusLineIngestOutcome> ingest_claude_statusline_payload(const std::filesystem::path& dir,
                                                                                 std::string_view input,
                                                                                 std::uint64_t observed_at);
std::uint32_t print_statusline_error(bool json_flag, const std::string& message);

// The runtime removal: the core library's uninstall, as a JSON value.
// Tests replace `execute`, or keep it and point `root` (the prefix of the
// absolute application paths, empty in the program) at a temporary directory.
struct UninstallHooks {
    std::function<protocol::json::Value(const std::filesystem::path& home)> execute;
    std::filesystem::path root;
};
UninstallHooks& uninstall_hooks();

}  // namespace krelo::cli
