/*
 * Sends three lookups through one process-wide set of replaceable functions. Each lookup copies
 * the whole set under the lock and then calls from its copy, so a slow reader does not hold up the
 * others, and a reader may itself register new ones without deadlocking on the mutex.
 */
#include "krelo-service/sources/pi_routes.h"

#include <mutex>

#include "krelo-service/collect/pi_status.h"

namespace krelo::service {
namespace {

std::mutex& readers_lock() {
    static std::mutex lock;
    return lock;
}

PiRouteReaders& registered() {
    static PiRouteReaders readers;
    return readers;
}

PiRouteReaders current() {
    std::lock_guard guard(readers_lock());
    // The return value is copied before the guard is destroyed, so the copy is made under the
    // lock.
    return registered();
}

}  // namespace

void register_pi_route_readers(PiRouteReaders readers) {
    std::lock_guard guard(readers_lock());
    registered() = std::move(readers);
}

std::vector<PiRoute> pi_smoke_routes() {
    auto readers = current();
    return readers.smoke_routes ? readers.smoke_routes() : read_pi_smoke_routes();
}

std::optional<protocol::json::Value> pi_agent_auth() {
    auto readers = current();
    return readers.agent_auth ? readers.agent_auth() : read_pi_agent_auth();
}

PiRouteHints pi_route_identity_hints(const std::optional<protocol::json::Value>& auth, const PiRoute& route) {
    auto readers = current();
    return readers.identity_hints ? readers.identity_hints(auth, route) : pi_identity_hints_for_route(auth, route);
}

}  // namespace krelo::service
