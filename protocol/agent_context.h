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

template <>
struct Record<AgentContextStatus> {
    using R = AgentContextStatus;
    static constexpr std::string_view name = "AgentContextStatus";
    static constexpr auto fields = std::tuple{
        field("status", &R::status, Write::Always, Read::Required),
        field("active_tokens", &R::active_tokens, Write::NullWhenAbsent, Read::Optional),
        field("max_tokens", &R::max_tokens, Write::NullWhenAbsent, Read::Optional),
        field("used_percent", &R::used_percent, Write::NullWhenAbsent, Read::Optional),
        field("remaining_tokens", &R::remaining_tokens, Write::NullWhenAbsent, Read::Optional),
        field("source", &R::source, Write::NullWhenAbsent, Read::Optional)};
};

template <>
struct Record<AgentCapabilityGap> {
    using R = AgentCapabilityGap;
    static constexpr std::string_view name = "AgentCapabilityGap";
    static constexpr auto fields = std::tuple{
        field("capability", &R::capability, Write::Always, Read::Required),
        field("status", &R::status, Write::Always, Read::Required),
        field("detail", &R::detail, Write::NullWhenAbsent, Read::Optional)};
};

template <>
struct Record<AgentStatusDiagnostic> {
    using R = AgentStatusDiagnostic;
    static constexpr std::string_view name = "AgentStatusDiagnostic";
    static constexpr auto fields = std::tuple{
        field("code", &R::code, Write::Always, Read::Required),
        field("severity", &R::severity, Write::Always, Read::Required),
        field("message", &R::message, Write::Always, Read::Required),
        field("account_label", &R::account_label, Write::OmitWhenAbsent, Read::Optional),
        field("scope", &R::scope, Write::OmitWhenAbsent, Read::Optional)};
};

}  // namespace krelo::protocol
