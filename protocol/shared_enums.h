// Enumerations every record family shares.
#pragma once

#include <array>
#include <string_view>

#include "protocol/codec.h"

namespace krelo::protocol {

// The observed agents; this order is the order of every per-source table.
enum class SourceKind { Codex, ClaudeCode, Pi };
template <>
struct Enum<SourceKind> {
    static constexpr std::array<std::string_view, 3> wire{"codex", "claude_code", "pi"};
};
inline constexpr std::array<SourceKind, 3> kAllSources{SourceKind::Codex, SourceKind::ClaudeCode, SourceKind::Pi};

enum class AgentLoginState { SignedIn, SignedOut, Unknown, Unsupported };
template <>
struct Enum<AgentLoginState> {
    static constexpr std::array<std::string_view, 4> wire{"signed_in", "signed_out", "unknown", "unsupported"};
};

enum class AgentStatusConfidence { High, Medium, Low, Unknown };
template <>
struct Enum<AgentStatusConfidence> {
    static constexpr std::array<std::string_view, 4> wire{"high", "medium", "low", "unknown"};
};

// The state of a source's local usage collector.
enum class LocalCollectorState { Hot, Warm, Idle, Cold, Failing, Disabled };
template <>
struct Enum<LocalCollectorState> {
    static constexpr std::array<std::string_view, 6> wire{"hot", "warm", "idle", "cold", "failing", "disabled"};
};

}  // namespace krelo::protocol
