// What Pi route verification takes from the agent status collection: the
// routes Pi's settings name, Pi's auth.json, and a route's identity hints.
// By default the collection's own readers; tests register stand-ins.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "krelo-service/collect/pi_routes.h"
#include "protocol/json/value.h"

namespace krelo::service {

using PiRoute = PiModelRoute;
using PiRouteHints = BillingIdentityHints;

struct PiRouteReaders {
    std::function<std::vector<PiRoute>()> smoke_routes;
    std::function<std::optional<protocol::json::Value>()> agent_auth;
    std::function<PiRouteHints(const std::optional<protocol::json::Value>&, const PiRoute&)> identity_hints;
};

// Replaces the readers; an empty function falls back to the collection's reader.
void register_pi_route_readers(PiRouteReaders readers);

std::vector<PiRoute> pi_smoke_routes();
std::optional<protocol::json::Value> pi_agent_auth();
PiRouteHints pi_route_identity_hints(const std::optional<protocol::json::Value>& auth, const PiRoute& route);

}  // namespace krelo::service
