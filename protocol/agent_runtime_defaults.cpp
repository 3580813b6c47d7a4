/*
 * Gives the runtime defaults their JSON form, with one table driving both directions and the macro
 * below building the codec from it. No key is required on reading, and none is written for a
 * member that holds nothing.
 */
#include "protocol/agent_runtime_defaults.h"

#include "protocol/record_codec.h"

template <>
struct krelo::protocol::Record<krelo::protocol::AgentRuntimeDefaults> {
    using R = AgentRuntimeDefaults;
    static constexpr std::string_view name = "AgentRuntimeDefaults";
    // Absent is not the same as false: a flag set to false is written, and only an empty optional
    // is left out. The two selector maps have no absent state, so emptiness stands in for it; a
    // missing key and an explicit {} both read back as an empty map.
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

KRELO_RECORD_CODEC(krelo::protocol::AgentRuntimeDefaults);
