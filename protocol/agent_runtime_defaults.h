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

template <>
struct Record<AgentRuntimeDefaults> {
    using R = AgentRuntimeDefaults;
    static constexpr std::string_view name = "AgentRuntimeDefaults";
    static constexpr auto fields = std::tuple{
        field("captured_at", &R::captured_at, Write::OmitWhenAbsent, Read::Optional),
        field("provenance", &R::provenance, Write::OmitWhenAbsent, Read::Optional),
        field("machine_id", &R::machine_id, Write::OmitWhenAbsent, Read::Optional),
        field("model", &R::model, Write::OmitWhenAbsent, Read::Optional),
        field("service_tier", &R::service_tier, Write::OmitWhenAbsent, Read::Optional),
        field("speed_mode", &R::speed_mode, Write::OmitWhenAbsent, Read::Optional),
        field("fast_mode_enabled", &R::fast_mode_enabled, Write::OmitWhenAbsent, Read::Optional),
        field("priority_enabled", &R::priority_enabled, Write::OmitWhenAbsent, Read::Optional),
        field("reasoning_effort", &R::reasoning_effort, Write::OmitWhenAbsent, Read::Optional),
        field("approval_policy", &R::approval_policy, Write::OmitWhenAbsent, Read::Optional),
        field("sandbox_mode", &R::sandbox_mode, Write::OmitWhenAbsent, Read::Optional),
        field("selector_context", &R::selector_context, Write::OmitWhenEmpty, Read::Defaulted),
        field("selector_sources", &R::selector_sources, Write::OmitWhenEmpty, Read::Defaulted)};
};

}  // namespace krelo::protocol
