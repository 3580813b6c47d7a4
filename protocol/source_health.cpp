#include "protocol/source_health.h"

namespace krelo::protocol {

SourceStatusMapping map_agent_status(AgentStatusState status) {
    switch (status) {
    case AgentStatusState::Available: return {SourceState::Healthy, HealthGrade::Ok, std::nullopt, false};
    case AgentStatusState::Degraded:
    case AgentStatusState::AuthRequired:
    case AgentStatusState::Unknown:
        return {SourceState::NeedsConfirmation, HealthGrade::Warning, StableProblemCode::SecretMissing, true};
    case AgentStatusState::NotInstalled:
        return {SourceState::NotFound, HealthGrade::Unknown, StableProblemCode::SourceNotInstalled, false};
    case AgentStatusState::Unsupported:
        return {SourceState::Unsupported, HealthGrade::Unknown, StableProblemCode::UnsupportedPlatform, false};
    case AgentStatusState::Error: break;
    }
    return {SourceState::Failed, HealthGrade::Critical, StableProblemCode::Unknown, true};
}

}  // namespace krelo::protocol
