// Everything the daemon knows about one observed agent. Kept as the
// `last_health` of the source's state file and read back at start; a fault
// anywhere inside fails the whole record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/account_records.h"
#include "protocol/agent_plan_observation.h"
#include "protocol/agent_status_snapshot.h"
#include "protocol/codec.h"
#include "protocol/collector_health.h"
#include "protocol/descriptors.h"
#include "protocol/detected_use.h"
#include "protocol/repair.h"
#include "protocol/shared_enums.h"
#include "protocol/source_config.h"

namespace krelo::protocol {

enum class SourceState { Healthy, NeedsRepair, NeedsConfirmation, NotFound, Verifying, Failed, Unsupported };
template <>
struct Enum<SourceState> {
    // Positions follow SourceState, read row by row: Verifying is 4 and wire[4] is "verifying".
    static constexpr std::array<std::string_view, 7> wire{"healthy",   "needs_repair", "needs_confirmation",
                                                          "not_found", "verifying",    "failed",
                                                          "unsupported"};
};

// Unknown comes last, after Critical, so the numeric order is not an order of severity.
enum class HealthGrade { Ok, Warning, Critical, Unknown };
template <>
struct Enum<HealthGrade> {
    static constexpr std::array<std::string_view, 4> wire{"ok", "warning", "critical", "unknown"};
};

enum class StableProblemCode {
    ConfigMissing,
    ConfigDrift,
    SecretMissing,
    SecretExpired,
    RelayUnavailable,
    TelemetryNotVerified,
    SourceNotInstalled,
    UnsupportedPlatform,
    Unknown
};
template <>
struct Enum<StableProblemCode> {
    // Entries run across the rows in the order of StableProblemCode: RelayUnavailable is 4 and
    // wire[4] is "relay_unavailable". The texts end up in stored health records, so changing one
    // affects reading them back.
    static constexpr std::array<std::string_view, 9> wire{
        "config_missing",         "config_drift",         "secret_missing",
        "secret_expired",         "relay_unavailable",    "telemetry_not_verified",
        "source_not_installed",   "unsupported_platform", "unknown"};
};

// A problem built without further data has code Unknown and is not retryable.
struct HealthProblem {
    StableProblemCode code = StableProblemCode::Unknown;
    std::string title;
    std::string detail;
    bool retryable = false;
    friend bool operator==(const HealthProblem&, const HealthProblem&) = default;
};

// The defaults describe a source about which nothing is known yet: state Unsupported, grade
// Unknown, no problems and no timestamps. source is Codex by default, so code that builds a record
// for another agent has to set it.
struct SourceHealth {
    SourceKind source = SourceKind::Codex;
    SourceDescriptor descriptor;
    SourceState state = SourceState::Unsupported;
    HealthGrade grade = HealthGrade::Unknown;
    AccountBindingState account_binding;
    SourceConfigState config;
    // An empty collector or agent_status is left out of the output, unlike the two timestamps
    // below, which become null.
    std::optional<LocalCollectorHealth> collector;
    std::optional<AgentStatusSnapshot> agent_status;
    std::vector<AgentStatusPlanObservation> plan_observations;
    std::vector<DetectedUse> detected_uses;
    std::optional<std::string> last_seen_at;
    std::optional<std::string> last_verified_at;
    std::vector<HealthProblem> problems;
    std::vector<RepairAction> recommended_actions;
    std::optional<std::string> connected_at;
    // Without a value the setting is not known, which is not the same as false.
    std::optional<bool> telemetry_configured;
    std::optional<bool> reconciliation_enabled;
    friend bool operator==(const SourceHealth&, const SourceHealth&) = default;
};

// State, grade and the one problem (code, retryable) a fresh record takes
// from the agent's observed status.
struct SourceStatusMapping {
    // state and grade have no default, so a mapping should be built with both given, as
    // map_agent_status does.
    SourceState state;
    HealthGrade grade;
    // Empty only for Available; the other statuses each yield a code.
    std::optional<StableProblemCode> problem;
    // True for the outcomes NeedsConfirmation and Failed, false for the rest.
    bool retryable = false;
};
SourceStatusMapping map_agent_status(AgentStatusState status);

}  // namespace krelo::protocol

KRELO_RECORD(krelo::protocol::HealthProblem);
KRELO_RECORD(krelo::protocol::SourceHealth);
