/*
 * Serves the agent read commands from the backend. agent_read_query first has read_query_of match
 * the command to a label and a bound fetch function, then setup_run_agent_read_context checks the
 * account and gathers base URL and credentials, and the bound function runs with them. Each fetch
 * function turns its query record into URL parameters and goes through get_resource; the order of
 * the push calls is the order of the keys. The bound function borrows the command's query record,
 * so the command has to live until the answer is back.
 */
#include "krelo-service/setup/agent_read_queries.h"

#include <functional>
#include <variant>

#include "krelo-service/backend/backend_http.h"

namespace krelo::service {
namespace {

// A number is sent whenever it is present, 0 included.
template <class N>
void push_number(QueryParams& params, std::string_view key, const std::optional<N>& value) {
    if (value) params.emplace_back(std::string(key), std::to_string(*value));
}

// A false flag is left out and not sent as "false".
void push_flag(QueryParams& params, std::string_view key, bool set) {
    if (set) params.emplace_back(std::string(key), "true");
}

// The time window that costs, sessions and context share, in its order.
template <class Q>
void push_window(QueryParams& p, const Q& q) {
    push_non_empty_query(p, "range", q.range);
    push_non_empty_query(p, "start_date", q.start_date);
    push_non_empty_query(p, "end_date", q.end_date);
    push_non_empty_query(p, "timezone", q.timezone);
    push_non_empty_query(p, "source", q.source);
}

// Which machines and plan profile the three ask about.
template <class Q>
void push_scope(QueryParams& p, const Q& q) {
    push_non_empty_query(p, "machine_id", q.machine_id);
    push_non_empty_query(p, "source_plan_profile_id", q.source_plan_profile_id);
}

AgentReadResult get_resource(const std::string& base_url, std::string_view setup_run_id, std::string_view token,
                             std::string_view resource, const QueryParams& params) {
    // For "costs" the path under the setup run is /local-client/costs. The token goes into a
    // header and so stays out of the URL.
    std::string url = url_with_query_params(setup_run_url(base_url, setup_run_id, "/local-client/" + std::string(resource)),
                                            params);
    return backend_get_json_with_timeout(url, {kSetupRunTokenHeader, std::string(token)}, kBackendRequestTimeout);
}

// The command's label and its query operation bound to its query record.
struct ReadQuery {
    std::string_view label;
    // Hides the type of the query record, so agent_read_query can call each of the queries with
    // the same three arguments: base URL, setup run id and token.
    std::function<AgentReadResult(const std::string&, std::string_view, std::string_view)> get;
};

// Q is deduced from the function and from the record, so pairing a function with another command's
// record does not compile.
template <class Q>
ReadQuery bind_query(std::string_view label,
                     AgentReadResult (*get)(const std::string&, std::string_view, std::string_view, const Q&),
                     const Q& query) {
    // The query is captured by reference, not copied: the returned ReadQuery is valid only as long
    // as the record it was bound to.
    return {label, [get, &query](const std::string& base, std::string_view run, std::string_view token) {
                return get(base, run, token, query);
            }};
}

// The command is a variant, so at most one branch matches, and c points into it. A command of
// another kind gives nullopt.
std::optional<ReadQuery> read_query_of(const protocol::LocalControlCommand& command) {
    namespace cmd = protocol::command;
    if (const auto* c = std::get_if<cmd::AgentContext>(&command))
        return bind_query("krelo context", get_agent_context_with_base, c->query);
    if (const auto* c = std::get_if<cmd::AgentCosts>(&command))
        return bind_query("krelo costs", get_agent_costs_with_base, c->query);
    if (const auto* c = std::get_if<cmd::AgentSessions>(&command))
        return bind_query("krelo sessions", get_agent_sessions_with_base, c->query);
    if (const auto* c = std::get_if<cmd::AgentRecommendations>(&command))
        return bind_query("krelo recommendations", get_agent_recommendations_with_base, c->query);
    if (const auto* c = std::get_if<cmd::AgentProviderImpact>(&command))
        return bind_query("krelo provider-impact", get_agent_provider_impact_with_base, c->query);
    return std::nullopt;
}

}  // namespace

std::expected<AgentReadContext, LocalApiError> setup_run_agent_read_context(const LocalDaemon& daemon,
                                                                            std::string_view label) {
    auto status = daemon.status_for_authorized_client();
    if (!status) return std::unexpected(std::move(status).error());
    if (status->account.state != protocol::LocalAccountState::Connected)
        return std::unexpected(
            LocalApiError::invalid_request(std::string(label) + " requires this Mac to be connected to Krelo"));
    auto connection = daemon.connection_for_authorized_client();
    if (!connection) return std::unexpected(std::move(connection).error());
    // Two different outcomes: the outer error means the lookup failed, the empty inner optional
    // that it worked and found no connection.
    if (!*connection) return std::unexpected(LocalApiError(LocalApiErrorKind::SetupRunConnectionMissing));
    auto base = validated_api_base_url((*connection)->api_base_url);
    if (!base) return std::unexpected(std::move(base).error());
    // Takes the validated base, not the URL as stored, so the check above must come first.
    auto credentials = setup_run_token_for_connection(*base, **connection);
    if (!credentials) return std::unexpected(std::move(credentials).error());
    return AgentReadContext{std::move(*base), std::move(*credentials)};
}

// With days = 7 and all_machines set, the list begins with days=7 and ends with all_machines=true.
QueryParams agent_costs_query(const protocol::AgentCostsQuery& q) {
    QueryParams p;
    push_number(p, "days", q.days);
    push_window(p, q);
    push_scope(p, q);
    push_non_empty_query(p, "bucket", q.bucket);
    push_non_empty_query(p, "mode", q.mode);
    push_flag(p, "all_machines", q.all_machines);
    return p;
}

QueryParams agent_sessions_query(const protocol::AgentSessionsQuery& q) {
    QueryParams p;
    push_number(p, "limit", q.limit);
    push_non_empty_query(p, "cursor", q.cursor);
    push_window(p, q);
    push_non_empty_query(p, "model", q.model);
    push_non_empty_query(p, "billing_provider", q.billing_provider);
    push_non_empty_query(p, "billing_channel", q.billing_channel);
    push_scope(p, q);
    // min_cost and max_cost use the same helper as the text fields, not push_number, so no number
    // is formatted here.
    push_non_empty_query(p, "min_cost", q.min_cost);
    push_non_empty_query(p, "max_cost", q.max_cost);
    push_non_empty_query(p, "sort_by", q.sort_by);
    push_non_empty_query(p, "sort_dir", q.sort_dir);
    push_non_empty_query(p, "search", q.search);
    push_flag(p, "all_machines", q.all_machines);
    return p;
}

// Shares window and scope with the costs query but has max_tokens in place of bucket and mode.
QueryParams agent_context_query(const protocol::AgentContextQuery& q) {
    QueryParams p;
    push_number(p, "days", q.days);
    push_window(p, q);
    push_scope(p, q);
    push_number(p, "max_tokens", q.max_tokens);
    push_flag(p, "all_machines", q.all_machines);
    return p;
}

// Uses its own date keys, date_from and date_to, so push_window does not fit; limit comes last
// here but first for sessions.
QueryParams agent_provider_impact_query(const protocol::AgentProviderImpactQuery& q) {
    QueryParams p;
    push_non_empty_query(p, "date_from", q.date_from);
    push_non_empty_query(p, "date_to", q.date_to);
    push_non_empty_query(p, "provider", q.provider);
    push_non_empty_query(p, "app", q.app);
    push_non_empty_query(p, "kind", q.kind);
    push_non_empty_query(p, "confidence", q.confidence);
    push_non_empty_query(p, "impact_priority", q.impact_priority);
    push_non_empty_query(p, "status", q.status);
    push_non_empty_query(p, "q", q.q);
    push_number(p, "limit", q.limit);
    return p;
}

AgentReadResult get_agent_costs_with_base(const std::string& base_url, std::string_view setup_run_id,
                                          std::string_view token, const protocol::AgentCostsQuery& query) {
    return get_resource(base_url, setup_run_id, token, "costs", agent_costs_query(query));
}

AgentReadResult get_agent_sessions_with_base(const std::string& base_url, std::string_view setup_run_id,
                                             std::string_view token, const protocol::AgentSessionsQuery& query) {
    return get_resource(base_url, setup_run_id, token, "sessions", agent_sessions_query(query));
}

AgentReadResult get_agent_context_with_base(const std::string& base_url, std::string_view setup_run_id,
                                            std::string_view token, const protocol::AgentContextQuery& query) {
    return get_resource(base_url, setup_run_id, token, "agent-context", agent_context_query(query));
}

// The query is left unnamed because nothing in it reaches the URL; the parameter stays so that the
// signature fits bind_query.
AgentReadResult get_agent_recommendations_with_base(const std::string& base_url, std::string_view setup_run_id,
                                                    std::string_view token,
                                                    const protocol::AgentRecommendationsQuery&) {
    return get_resource(base_url, setup_run_id, token, "recommendations", {});
}

AgentReadResult get_agent_provider_impact_with_base(const std::string& base_url, std::string_view setup_run_id,
                                                    std::string_view token,
                                                    const protocol::AgentProviderImpactQuery& query) {
    return get_resource(base_url, setup_run_id, token, "provider-impact", agent_provider_impact_query(query));
}

// The command is matched before the daemon is asked, so an unrelated command is refused whatever
// the account's state.
AgentReadResult agent_read_query(const LocalDaemon& daemon, const protocol::LocalControlCommand& command) {
    std::optional<ReadQuery> read = read_query_of(command);
    if (!read) return std::unexpected(LocalApiError::invalid_request("not an agent read query"));
    auto context = setup_run_agent_read_context(daemon, read->label);
    if (!context) return std::unexpected(std::move(context).error());
    // The id and token are read from c, not from context, so that a second call after a refresh
    // uses the new credentials.
    return call_setup_run_with_refresh_on_401(context->base_url, context->credentials, [&](const SetupRunCredentials& c) {
        return read->get(context->base_url, c.connection.setup_run_id, c.token);
    });
}

}  // namespace krelo::service
