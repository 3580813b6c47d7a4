// One agent's observed status at one moment: the envelope of the account,
// plan observations, models, quota windows, credits, context, capabilities,
// diagnostics and runtime defaults. A copy is a deep copy.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/agent_account.h"
#include "protocol/agent_context.h"
#include "protocol/agent_credit_balance.h"
#include "protocol/agent_model_status.h"
#include "protocol/agent_plan_observation.h"
#include "protocol/agent_quota_window.h"
#include "protocol/agent_runtime_defaults.h"
#include "protocol/codec.h"
#include "protocol/shared_enums.h"

namespace krelo::protocol {

enum class AgentStatusState { Available, Degraded, AuthRequired, NotInstalled, Unsupported, Error, Unknown };
template <>
struct Enum<AgentStatusState> {
    static constexpr std::array<std::string_view, 7> wire{"available",   "degraded", "auth_required", "not_installed",
                                                          "unsupported", "error",    "unknown"};
};

enum class AgentStatusCollectionMethod {
    AppServer,
    CliJson,
    CliText,
    ConfigFile,
    StatusLine,
    CommandProbe,
    ManualFallback,
    Unsupported
};
template <>
struct Enum<AgentStatusCollectionMethod> {
    static constexpr std::array<std::string_view, 8> wire{"app_server",   "cli_json",      "cli_text",
                                                          "config_file",  "status_line",   "command_probe",
                                                          "manual_fallback", "unsupported"};
};

struct AgentStatusSnapshot {
    SourceKind source = SourceKind::Codex;
    AgentStatusState status = AgentStatusState::Unknown;
    AgentStatusCollectionMethod collection_method = AgentStatusCollectionMethod::CommandProbe;
    // Carried as text, never parsed.
    std::string captured_at;
    std::string expires_at;
    std::optional<AgentAccountStatus> account;
    std::optional<AgentModelStatus> model;
    std::vector<AgentQuotaWindow> quota_windows;
    std::vector<AgentCreditBalance> credit_balances;
    std::optional<AgentContextStatus> context;
    std::vector<AgentCapabilityGap> capabilities;
    std::vector<AgentStatusPlanObservation> plan_observations;
    std::vector<AgentStatusDiagnostic> diagnostics;
    std::optional<AgentRuntimeDefaults> runtime_defaults;

    // The copy that may leave the machine: unsafe texts removed or replaced,
    // identifiers and labels removed. Takes the snapshot by value; pass a copy
    // to keep the original. Pure: no state, no log, safe on any thread.
    static AgentStatusSnapshot redacted_for_backend(AgentStatusSnapshot snapshot);

    friend bool operator==(const AgentStatusSnapshot&, const AgentStatusSnapshot&) = default;
};

}  // namespace krelo::protocol

KRELO_RECORD(krelo::protocol::AgentStatusSnapshot);
