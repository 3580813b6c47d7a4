/*
 * Gives a quota window its JSON form: a table of keys and rules, and the macro that builds the
 * codec from it.
 */
#include "protocol/agent_quota_window.h"

#include "protocol/record_codec.h"

template <>
struct krelo::protocol::Record<krelo::protocol::AgentQuotaWindow> {
    using R = AgentQuotaWindow;
    // This is the record's own name; the "name" entry in the table below refers to R::name, the
    // window's name, and the two do not clash.
    static constexpr std::string_view name = "AgentQuotaWindow";
    // A window with no optional value set writes ten keys: the four required ones and six nulls.
    // Only model, account_label and started_at disappear when absent.
    static constexpr auto fields = std::tuple{
        field("name", &R::name, Write::Always, Read::Required),
        field("scope", &R::scope, Write::Always, Read::Required),
        field("status", &R::status, Write::Always, Read::Required),
        field("freshness", &R::freshness, Write::Always, Read::Required),
        field("model", &R::model, Write::OmitWhenAbsent, Read::Optional),
        field("account_label", &R::account_label, Write::OmitWhenAbsent, Read::Optional),
        field("window_seconds", &R::window_seconds, Write::NullWhenAbsent, Read::Optional),
        field("started_at", &R::started_at, Write::OmitWhenAbsent, Read::Optional),
        field("resets_at", &R::resets_at, Write::NullWhenAbsent, Read::Optional),
        field("quota", &R::quota, Write::NullWhenAbsent, Read::Optional),
        field("remaining", &R::remaining, Write::NullWhenAbsent, Read::Optional),
        field("used_percent", &R::used_percent, Write::NullWhenAbsent, Read::Optional),
        field("left_percent", &R::left_percent, Write::NullWhenAbsent, Read::Optional)};
};

KRELO_RECORD_CODEC(krelo::protocol::AgentQuotaWindow);
