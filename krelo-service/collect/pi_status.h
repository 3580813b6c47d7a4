// The Pi snapshot: the e-mail of Pi's account files, and the models Pi is
// set up to use, from its settings (or, without them, the table that
// `pi --list-models` prints), each classified into a billing route. Also the
// readers of the Pi agent directory that route verification uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "krelo-service/collect/pi_routes.h"
#include "protocol/agent_status_snapshot.h"
#include "protocol/json/value.h"

namespace krelo::service {

protocol::AgentStatusSnapshot collect_pi_status(std::string captured_at, std::string expires_at);

// PI_CODING_AGENT_DIR ("~/" taken under HOME) when usable, else ~/.pi/agent.
std::filesystem::path pi_agent_dir();
// settings.json without secret-named members; auth.json as parsed.
std::optional<protocol::json::Value> read_pi_agent_settings();
std::optional<protocol::json::Value> read_pi_agent_auth();
// The settings' default route, when it names one.
std::vector<PiModelRoute> read_pi_smoke_routes();

using PiSeenRoutes = std::set<std::pair<std::string, std::string>>;
void collect_pi_enabled_model_routes(const protocol::json::Value& value,
                                     const std::optional<std::string>& default_provider,
                                     const std::optional<std::string>& default_thinking, PiSeenRoutes& seen,
                                     std::vector<PiModelRoute>& routes);
void push_pi_model_route(std::string_view provider, std::string_view model,
                         const std::optional<std::string>& thinking_level, PiSeenRoutes& seen,
                         std::vector<PiModelRoute>& routes);

// "200,000", "128k", "1.5M": rounded, negative as 0, capped at the u64 range.
std::optional<std::uint64_t> parse_pi_token_count(std::string_view text);

}  // namespace krelo::service
