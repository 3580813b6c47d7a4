// One balance an agent's account holds besides its quota windows: credits,
// or a count of rate-limit resets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/agent_quota_window.h"
#include "protocol/codec.h"

namespace krelo::protocol {

enum class AgentCreditBalanceUnit { Credits, Usd, Tokens, Resets, Unknown };
template <>
struct Enum<AgentCreditBalanceUnit> {
    // Amounts carry no unit of their own, so a `remaining` of 3 means three resets only beside
    // "resets".
    static constexpr std::array<std::string_view, 5> wire{"credits", "usd", "tokens", "resets", "unknown"};
};

enum class AgentCreditBalanceStatus { Ok, Low, Exhausted, Unlimited, Unsupported, Stale, Error, Unknown };
template <>
struct Enum<AgentCreditBalanceStatus> {
    // Eight texts in enumerator order, laid out in two rows of four; a new state goes at the same
    // position in both lists.
    static constexpr std::array<std::string_view, 8> wire{"ok",          "low",   "exhausted", "unlimited",
                                                          "unsupported", "stale", "error",     "unknown"};
};

struct AgentCreditBalance {
    std::string name;
    AgentCreditBalanceStatus status = AgentCreditBalanceStatus::Unknown;
    AgentQuotaWindowFreshness freshness = AgentQuotaWindowFreshness::Unknown;
    AgentCreditBalanceUnit unit = AgentCreditBalanceUnit::Unknown;
    std::optional<std::string> account_label;
    // Whole and unsigned, so neither a fraction nor an overdrawn balance fits. Zero is a known
    // amount, while absent means none was given.
    std::optional<std::uint64_t> remaining;
    std::optional<std::uint64_t> used;
    std::optional<std::uint64_t> quota;
    // Separate from AgentCreditBalanceStatus::Unlimited: setting one does not set the other.
    std::optional<bool> unlimited;
    std::optional<std::string> updated_at;
    friend bool operator==(const AgentCreditBalance&, const AgentCreditBalance&) = default;
};

}  // namespace krelo::protocol

KRELO_RECORD(krelo::protocol::AgentCreditBalance);
