// One usage-limit window of an agent, and the freshness enumeration that
// quota windows and credit balances share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/codec.h"

namespace krelo::protocol {

enum class AgentQuotaWindowScope { Source, Account, Organization, Model, Unknown };
template <>
struct Enum<AgentQuotaWindowScope> {
    // Indexed by the enumerator's value, in both directions, so texts and enumerators must keep
    // the same order and number. An enumerator added without its text would make wire_name read
    // past the array.
    static constexpr std::array<std::string_view, 5> wire{"source", "account", "organization", "model", "unknown"};
};

enum class AgentQuotaWindowStatus { Ok, NearLimit, Exhausted, RateLimited, Unsupported, Stale, Error, Unknown };
template <>
struct Enum<AgentQuotaWindowStatus> {
    // RateLimited has value 3 and so is written as entry 3, "rate_limited". A text outside this
    // list fails the read; it does not become Unknown.
    static constexpr std::array<std::string_view, 8> wire{"ok",          "near_limit", "exhausted", "rate_limited",
                                                          "unsupported", "stale",      "error",     "unknown"};
};

// Stale, Unsupported, Error and Unknown also occur in the status enumeration, but the two are
// separate fields and nothing here keeps them in step.
enum class AgentQuotaWindowFreshness { Fresh, Stale, Unsupported, Error, Unknown };
template <>
struct Enum<AgentQuotaWindowFreshness> {
    static constexpr std::array<std::string_view, 5> wire{"fresh", "stale", "unsupported", "error", "unknown"};
};

struct AgentQuotaWindow {
    std::string name;
    AgentQuotaWindowScope scope = AgentQuotaWindowScope::Unknown;
    AgentQuotaWindowStatus status = AgentQuotaWindowStatus::Unknown;
    AgentQuotaWindowFreshness freshness = AgentQuotaWindowFreshness::Unknown;
    std::optional<std::string> model;
    std::optional<std::string> account_label;
    std::optional<std::uint64_t> window_seconds;
    std::optional<std::string> started_at;
    std::optional<std::string> resets_at;
    std::optional<std::uint64_t> quota;
    std::optional<std::uint64_t> remaining;
    // The type admits 0 to 255. On reading, 300 is refused as out of range and 45.5 as the wrong
    // type, so percentages must be whole numbers.
    std::optional<std::uint8_t> used_percent;
    std::optional<std::uint8_t> left_percent;
    friend bool operator==(const AgentQuotaWindow&, const AgentQuotaWindow&) = default;
};

}  // namespace krelo::protocol

KRELO_RECORD(krelo::protocol::AgentQuotaWindow);
