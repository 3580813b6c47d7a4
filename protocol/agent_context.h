// What the daemon learned about an agent beside its account, models and
// quotas: its active context, its capability gaps and the findings of one
// status collection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/codec.h"

namespace krelo::protocol {

enum class AgentContextState { Available, Unsupported, Unknown };
template <>
struct Enum<AgentContextState> {
    static constexpr std::array<std::string_view, 3> wire{"available", "unsupported", "unknown"};
};

enum class AgentCapabilityStatus { Supported, Unsupported, Unknown };
template <>
struct Enum<AgentCapabilityStatus> {
    static constexpr std::array<std::string_view, 3> wire{"supported", "unsupported", "unknown"};
};

enum class AgentDiagnosticSeverity { Info, Warning, Error };
template <>
struct Enum<AgentDiagnosticSeverity> {
    static constexpr std::array<std::string_view, 3> wire{"info", "warning", "error"};
};

enum class AgentDiagnosticScope { Source, Account, Organization };
template <>
struct Enum<AgentDiagnosticScope> {
    static constexpr std::array<std::string_view, 3> wire{"source", "account", "organization"};
};

struct AgentContextStatus {
    AgentContextState status = AgentContextState::Unknown;
    std::optional<std::uint64_t> active_tokens;
    std::optional<std::uint64_t> max_tokens;
    // Not capped at 100: whatever the agent reports is kept.
    std::optional<std::uint8_t> used_percent;
    std::optional<std::uint64_t> remaining_tokens;
    // The collector that produced the record ("codex_cli_v1"), not a source kind.
    std::optional<std::string> source;
    friend bool operator==(const AgentContextStatus&, const AgentContextStatus&) = default;
};

struct AgentCapabilityGap {
    std::string capability;
    AgentCapabilityStatus status = AgentCapabilityStatus::Unknown;
    std::optional<std::string> detail;
    friend bool operator==(const AgentCapabilityGap&, const AgentCapabilityGap&) = default;
};

struct AgentStatusDiagnostic {
    std::string code;
    AgentDiagnosticSeverity severity = AgentDiagnosticSeverity::Info;
    std::string message;
    std::optional<std::string> account_label;
    std::optional<AgentDiagnosticScope> scope;

    // A finding about the agent as a whole: no account label, no scope.
    static AgentStatusDiagnostic source(std::string_view code, AgentDiagnosticSeverity severity,
                                        std::string_view message);

    friend bool operator==(const AgentStatusDiagnostic&, const AgentStatusDiagnostic&) = default;
};

}  // namespace krelo::protocol

KRELO_RECORD(krelo::protocol::AgentContextStatus);
KRELO_RECORD(krelo::protocol::AgentCapabilityGap);
KRELO_RECORD(krelo::protocol::AgentStatusDiagnostic);
