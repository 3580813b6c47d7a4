// The defaults an agent will run with, as its own configuration sets them.
// Everything may be absent, so an empty record is written as {}.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "protocol/codec.h"

namespace krelo::protocol {

struct AgentRuntimeDefaults {
    std::optional<std::string> captured_at;
    std::optional<std::string> provenance;
    std::optional<std::string> machine_id;
    std::optional<std::string> model;
    std::optional<std::string> service_tier;
    std::optional<std::string> speed_mode;
    std::optional<bool> fast_mode_enabled;
    std::optional<bool> priority_enabled;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> approval_policy;
    std::optional<std::string> sandbox_mode;
    // Selector name to its normalised value, and to where that value came from.
    std::map<std::string, std::string> selector_context;
    std::map<std::string, std::string> selector_sources;
    friend bool operator==(const AgentRuntimeDefaults&, const AgentRuntimeDefaults&) = default;
};

}  // namespace krelo::protocol

KRELO_RECORD(krelo::protocol::AgentRuntimeDefaults);
