/*
 * Defines the wire form of one credit balance, in which a name, status, freshness and unit are
 * always written and the amounts appear only when known.
 */
#include "protocol/agent_credit_balance.h"

#include "protocol/record_codec.h"

template <>
struct krelo::protocol::Record<krelo::protocol::AgentCreditBalance> {
    using R = AgentCreditBalance;
    static constexpr std::string_view name = "AgentCreditBalance";
    // `unit` is written every time but may be missing on reading, unlike `status` and `freshness`.
    // An absent amount has no key at all, so a reader must not take a missing `remaining` for
    // zero.
    static constexpr auto fields = std::tuple{
        field("name", &R::name, Write::Always, Read::Required),
        field("status", &R::status, Write::Always, Read::Required),
        field("freshness", &R::freshness, Write::Always, Read::Required),
        field("unit", &R::unit, Write::Always, Read::Defaulted),
        field("account_label", &R::account_label, Write::OmitWhenAbsent, Read::Optional),
        field("remaining", &R::remaining, Write::OmitWhenAbsent, Read::Optional),
        field("used", &R::used, Write::OmitWhenAbsent, Read::Optional),
        field("quota", &R::quota, Write::OmitWhenAbsent, Read::Optional),
        field("unlimited", &R::unlimited, Write::OmitWhenAbsent, Read::Optional),
        field("updated_at", &R::updated_at, Write::OmitWhenAbsent, Read::Optional)};
};

KRELO_RECORD_CODEC(krelo::protocol::AgentCreditBalance);
