/*
 * Defines the wire form of an agent's context, capability gaps and diagnostics, and builds
 * diagnostics that concern the agent as a whole. The three tables are independent of each other,
 * and none of these records contains another. Absent values follow two conventions: the context
 * and gap records write null, while a diagnostic leaves the key out.
 */
#include "protocol/agent_context.h"

#include "protocol/record_codec.h"

namespace krelo::protocol {

AgentStatusDiagnostic AgentStatusDiagnostic::source(std::string_view code, AgentDiagnosticSeverity severity,
                                                    std::string_view message) {
    // `account_label` and `scope` stay unset, so neither key is written; in particular the scope
    // is not set to AgentDiagnosticScope::Source. Code and message are copied, so the caller's
    // text need not outlive the call.
    AgentStatusDiagnostic d;
    d.code = std::string(code);
    d.severity = severity;
    d.message = std::string(message);
    return d;
}

}  // namespace krelo::protocol

template <>
struct krelo::protocol::Record<krelo::protocol::AgentContextStatus> {
    using R = AgentContextStatus;
    static constexpr std::string_view name = "AgentContextStatus";
    // The four numbers are carried independently. `remaining_tokens` is not worked out from the
    // maximum and the active count, so a reader may find one without the others.
    static constexpr auto fields = std::tuple{
        field("status", &R::status, Write::Always, Read::Required),
        field("active_tokens", &R::active_tokens, Write::NullWhenAbsent, Read::Optional),
        field("max_tokens", &R::max_tokens, Write::NullWhenAbsent, Read::Optional),
        field("used_percent", &R::used_percent, Write::NullWhenAbsent, Read::Optional),
        field("remaining_tokens", &R::remaining_tokens, Write::NullWhenAbsent, Read::Optional),
        field("source", &R::source, Write::NullWhenAbsent, Read::Optional)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::AgentCapabilityGap> {
    using R = AgentCapabilityGap;
    static constexpr std::string_view name = "AgentCapabilityGap";
    // `status` here takes the AgentCapabilityStatus texts, such as "supported", not those of the
    // context record's field of the same name.
    static constexpr auto fields = std::tuple{
        field("capability", &R::capability, Write::Always, Read::Required),
        field("status", &R::status, Write::Always, Read::Required),
        field("detail", &R::detail, Write::NullWhenAbsent, Read::Optional)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::AgentStatusDiagnostic> {
    using R = AgentStatusDiagnostic;
    static constexpr std::string_view name = "AgentStatusDiagnostic";
    // Here `source` is the static function that builds a diagnostic, not a member, so it has no
    // entry in the table.
    static constexpr auto fields = std::tuple{
        field("code", &R::code, Write::Always, Read::Required),
        field("severity", &R::severity, Write::Always, Read::Required),
        field("message", &R::message, Write::Always, Read::Required),
        field("account_label", &R::account_label, Write::OmitWhenAbsent, Read::Optional),
        field("scope", &R::scope, Write::OmitWhenAbsent, Read::Optional)};
};

KRELO_RECORD_CODEC(krelo::protocol::AgentContextStatus);
KRELO_RECORD_CODEC(krelo::protocol::AgentCapabilityGap);
KRELO_RECORD_CODEC(krelo::protocol::AgentStatusDiagnostic);
