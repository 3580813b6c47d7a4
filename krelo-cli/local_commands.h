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

// The status-line cache (its parser and writer sit beside the daemon's
// reader in the core library).
using core::ClaudeStatusLineRateLimitCache;
using core::ClaudeStatusLineRateLimitWindow;
using core::ingest_claude_statusline_payload;
using core::parse_claude_statusline_payload;
using core::write_claude_statusline_cache;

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
