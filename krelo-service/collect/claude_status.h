// The Claude Code snapshot: the account from `claude auth status --json`,
// whether `claude --version` answers, and the rate-limit windows from the
// cache that the client's status-line command writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "krelo-core/claude_statusline.h"
#include "protocol/agent_status_snapshot.h"
#include "protocol/json/value.h"

namespace krelo::service {

protocol::AgentStatusSnapshot collect_claude_status(std::string captured_at, std::string expires_at);

// The account a successful auth command's JSON describes.
protocol::AgentAccountStatus claude_account_from_json(const protocol::json::Value& value);

// The cache's windows as they stand at `now` (epoch seconds): none from a
// cache more than 60 s ahead or older than a day, or for past resets.
std::vector<protocol::AgentQuotaWindow> claude_windows_from_cache(const core::ClaudeStatusLineRateLimitCache& cache,
                                                                  std::uint64_t now);

}  // namespace krelo::service
