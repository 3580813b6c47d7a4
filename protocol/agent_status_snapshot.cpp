/*
 * Gives the whole snapshot its JSON form. The nested records and lists go through their own
 * codecs, so a change to one of their tables changes the snapshot's JSON as well.
 */
#include "protocol/agent_status_snapshot.h"

#include "protocol/record_codec.h"

template <>
struct krelo::protocol::Record<krelo::protocol::AgentStatusSnapshot> {
    using R = AgentStatusSnapshot;
    static constexpr std::string_view name = "AgentStatusSnapshot";
    // The smallest snapshot writes ten keys: five required values and five empty lists. Reading
    // needs only the first five. They are required because their members have ordinary starting
    // values, so a missing source or status could otherwise pass for a real one.
    static constexpr auto fields = std::tuple{
        field("source", &R::source, Write::Always, Read::Required),
        field("status", &R::status, Write::Always, Read::Required),
        field("collection_method", &R::collection_method, Write::Always, Read::Required),
        field("captured_at", &R::captured_at, Write::Always, Read::Required),
        field("expires_at", &R::expires_at, Write::Always, Read::Required),
        field("account", &R::account, Write::OmitWhenAbsent, Read::Optional),
        field("model", &R::model, Write::OmitWhenAbsent, Read::Optional),
        field("quota_windows", &R::quota_windows, Write::Always, Read::Defaulted),
        field("credit_balances", &R::credit_balances, Write::Always, Read::Defaulted),
        field("context", &R::context, Write::OmitWhenAbsent, Read::Optional),
        field("capabilities", &R::capabilities, Write::Always, Read::Defaulted),
        field("plan_observations", &R::plan_observations, Write::Always, Read::Defaulted),
        field("diagnostics", &R::diagnostics, Write::Always, Read::Defaulted),
        field("runtime_defaults", &R::runtime_defaults, Write::OmitWhenAbsent, Read::Optional)};
};

KRELO_RECORD_CODEC(krelo::protocol::AgentStatusSnapshot);
