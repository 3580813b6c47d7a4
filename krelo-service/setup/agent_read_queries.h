// The five agent read queries ("agent_context", "agent_costs",
// "agent_sessions", "agent_recommendations", "agent_provider_impact"): each
// is one GET on the setup run's local-client resource, with the command's
// query in a fixed key order; the backend's JSON answer is the payload as
// it came. A 401 refreshes the token once with the device secret.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "krelo-service/backend/query_params.h"
#include "krelo-service/backend/setup_run_credentials.h"
#include "krelo-service/state/daemon_state.h"
#include "protocol/control_request.h"
#include "protocol/json/value.h"

namespace krelo::service {

struct AgentReadContext {
    std::string base_url;
    SetupRunCredentials credentials;
};

// The account must be connected ("{label} requires this Mac to be connected
// to Krelo"), a connection stored, its base URL trusted; then the stored
// token or one obtained with the device secret. The caller has been checked.
std::expected<AgentReadContext, LocalApiError> setup_run_agent_read_context(const LocalDaemon& daemon,
                                                                            std::string_view label);

QueryParams agent_costs_query(const protocol::AgentCostsQuery& query);
QueryParams agent_sessions_query(const protocol::AgentSessionsQuery& query);
QueryParams agent_context_query(const protocol::AgentContextQuery& query);
QueryParams agent_provider_impact_query(const protocol::AgentProviderImpactQuery& query);

using AgentReadResult = std::expected<protocol::json::Value, LocalApiError>;

AgentReadResult get_agent_costs_with_base(const std::string& base_url, std::string_view setup_run_id,
                                          std::string_view token, const protocol::AgentCostsQuery& query);
AgentReadResult get_agent_sessions_with_base(const std::string& base_url, std::string_view setup_run_id,
                                             std::string_view token, const protocol::AgentSessionsQuery& query);
AgentReadResult get_agent_context_with_base(const std::string& base_url, std::string_view setup_run_id,
                                            std::string_view token, const protocol::AgentContextQuery& query);
AgentReadResult get_agent_recommendations_with_base(const std::string& base_url, std::string_view setup_run_id,
                                                    std::string_view token,
                                                    const protocol::AgentRecommendationsQuery& query);
AgentReadResult get_agent_provider_impact_with_base(const std::string& base_url, std::string_view setup_run_id,
                                                    std::string_view token,
                                                    const protocol::AgentProviderImpactQuery& query);

// One of the five commands, caller already checked: the read context, the
// query, and on a 401 one refresh and one more query. Any other command is
// refused as an invalid request.
AgentReadResult agent_read_query(const LocalDaemon& daemon, const protocol::LocalControlCommand& command);

}  // namespace krelo::service
