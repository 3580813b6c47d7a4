// What the source installation and verification actions add to the setup
// action pieces they share with the setup action loop (backend/setup_actions):
// the sorted objects their bodies, metadata and results are written as.
#pragma once

#include <optional>
#include <string_view>

#include "krelo-service/backend/setup_actions.h"
#include "protocol/json/value.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

// An object with its members in byte order of their keys.
protocol::json::Value sorted_object(protocol::json::Object members);

}  // namespace krelo::service
