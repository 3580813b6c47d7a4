/*
 * Turns an agent's observed status into the state, grade and problem of a health record, and
 * describes how health records and their problems are written and read. The mapping is a pure
 * function without shared state. The field lists use the same three policy macros as the repair
 * records, defined here again and removed after use.
 */
#include "protocol/source_health.h"

#include "protocol/record_codec.h"

namespace krelo::protocol {

SourceStatusMapping map_agent_status(AgentStatusState status) {
    // There is no default label, so a compiler can warn when a new AgentStatusState has no case.
    // NeedsRepair and Verifying are never produced here.
    switch (status) {
    case AgentStatusState::Available: return {SourceState::Healthy, HealthGrade::Ok, std::nullopt, false};
    // Three statuses share one outcome: a retryable warning that needs confirmation. AuthRequired,
    // for example, gives NeedsConfirmation, Warning and SecretMissing.
    case AgentStatusState::Degraded:
    case AgentStatusState::AuthRequired:
    case AgentStatusState::Unknown:
        return {SourceState::NeedsConfirmation, HealthGrade::Warning, StableProblemCode::SecretMissing, true};
    case AgentStatusState::NotInstalled:
        return {SourceState::NotFound, HealthGrade::Unknown, StableProblemCode::SourceNotInstalled, false};
    case AgentStatusState::Unsupported:
        return {SourceState::Unsupported, HealthGrade::Unknown, StableProblemCode::UnsupportedPlatform, false};
    // Leaves the switch for the return below, which also covers a value outside the enumerators,
    // so that the function returns a mapping on every path.
    case AgentStatusState::Error: break;
    }
    return {SourceState::Failed, HealthGrade::Critical, StableProblemCode::Unknown, true};
}

}  // namespace krelo::protocol

#define KRELO_REQ(key) field(#key, &T::key, Write::Always, Read::Required)
#define KRELO_NULLABLE(key) field(#key, &T::key, Write::NullWhenAbsent, Read::Optional)
#define KRELO_OMIT(key) field(#key, &T::key, Write::OmitWhenAbsent, Read::Optional)
template <>
struct krelo::protocol::Record<krelo::protocol::HealthProblem> {
    using T = krelo::protocol::HealthProblem;
    static constexpr std::string_view name = "HealthProblem";
    static constexpr auto fields = std::tuple{KRELO_REQ(code), KRELO_REQ(title), KRELO_REQ(detail), KRELO_REQ(retryable)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::SourceHealth> {
    using T = krelo::protocol::SourceHealth;
    static constexpr std::string_view name = "SourceHealth";
    // The two entries written out in full are lists that may be missing when read and then stay
    // empty. They differ in writing: plan_observations is present even when empty, detected_uses
    // is not. The other lists, problems and recommended_actions, are required.
    static constexpr auto fields = std::tuple{
        KRELO_REQ(source),
        KRELO_REQ(descriptor),
        KRELO_REQ(state),
        KRELO_REQ(grade),
        KRELO_REQ(account_binding),
        KRELO_REQ(config),
        KRELO_OMIT(collector),
        KRELO_OMIT(agent_status),
        field("plan_observations", &T::plan_observations, Write::Always, Read::Defaulted),
        field("detected_uses", &T::detected_uses, Write::OmitWhenEmpty, Read::Defaulted),
        KRELO_NULLABLE(last_seen_at),
        KRELO_NULLABLE(last_verified_at),
        KRELO_REQ(problems),
        KRELO_REQ(recommended_actions),
        KRELO_OMIT(connected_at),
        KRELO_OMIT(telemetry_configured),
        KRELO_OMIT(reconciliation_enabled)};
};

#undef KRELO_REQ
#undef KRELO_NULLABLE
#undef KRELO_OMIT

KRELO_RECORD_CODEC(krelo::protocol::HealthProblem);
KRELO_RECORD_CODEC(krelo::protocol::SourceHealth);
