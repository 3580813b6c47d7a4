/*
 * Orders an object's members by key before wrapping them as a value; the stable sort keeps
 * duplicate keys in their given order.
 */
#include "krelo-service/sources/setup_action_events.h"

#include <algorithm>

namespace krelo::service {

protocol::json::Value sorted_object(protocol::json::Object members) {
    std::stable_sort(members.begin(), members.end(),
                     [](const protocol::json::Member& a, const protocol::json::Member& b) { return a.first < b.first; });
    return protocol::json::Value(std::move(members));
}

}  // namespace krelo::service
