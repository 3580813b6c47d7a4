// What Pi route verification takes from the agent status collection: the
// routes Pi's settings name, Pi's auth.json, and a route's identity hints.
// The collection owns the readers (Pi's settings, the provider table that
// classifies a route, the hashing of identity evidence) and registers them
// here when the daemon starts; without them no route is named (so the
// default route is checked) and no hints are reported.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/shared_enums.h"
#include "protocol/json/value.h"

namespace krelo::service {

// One Pi provider/model route as the collection classifies it.
struct PiRoute {
    std::string provider;
    std::string model;
    std::optional<std::string> thinking_level;
    std::optional<std::string> model_provider;
    std::optional<std::string> billing_provider;
    std::optional<std::string> billing_channel;
    std::optional<std::string> auth_mode;
    std::optional<std::string> gateway_provider;
    std::optional<std::string> subscription_product;
    std::optional<std::string> source_category;
    friend bool operator==(const PiRoute&, const PiRoute&) = default;
};

struct PiRouteHints {
    std::optional<std::string> account_identifier_hash;
    std::optional<std::string> organization_identifier_hash;
    std::optional<std::string> credential_fingerprint_hash;
    std::optional<std::string> billing_identity_evidence;
    protocol::AgentStatusConfidence billing_identity_confidence = protocol::AgentStatusConfidence::Unknown;
};

struct PiRouteReaders {
    std::function<std::vector<PiRoute>()> smoke_routes;
    std::function<std::optional<protocol::json::Value>()> agent_auth;
    std::function<PiRouteHints(const std::optional<protocol::json::Value>&, const PiRoute&)> identity_hints;
};

// Replaces the readers; empty functions fall back as above.
void register_pi_route_readers(PiRouteReaders readers);

std::vector<PiRoute> pi_smoke_routes();
std::optional<protocol::json::Value> pi_agent_auth();
PiRouteHints pi_route_identity_hints(const std::optional<protocol::json::Value>& auth, const PiRoute& route);

}  // namespace krelo::service
