// Lenient readers for the numbers, flags and times the agents' rate-limit
// answers carry, whose members may be numbers or texts under several names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "krelo-service/collect/plan_identity.h"
#include "protocol/json/value.h"

namespace krelo::service {

// The first key whose member is a non-negative number (fractions rounded
// half away from zero, capped at the largest u64) or a text of one.
std::optional<std::uint64_t> json_u64(const protocol::json::Value& object, JsonKeys keys);

// A boolean, or a text "true"/"yes"/"1" or "false"/"no"/"0" (any ASCII case).
std::optional<bool> json_bool(const protocol::json::Value& object, JsonKeys keys);

// Epoch seconds (a number or a text of one) as UTC RFC 3339 text, or an RFC
// 3339 text kept in its own offset. Seconds out of the writable range give
// none at once, without trying later keys.
std::optional<std::string> json_timestamp_rfc3339(const protocol::json::Value& object, JsonKeys keys);

// A decimal or exponent-notation number after an optional sign ("1.5",
// "-2", "3e4"); none for anything else (no hex, no "inf" or "nan" words).
std::optional<double> parse_decimal_number(std::string_view text);

// The instant `seconds` before the given RFC 3339 text, in its offset.
std::optional<std::string> rfc3339_minus_seconds(std::string_view text, std::uint64_t seconds);

}  // namespace krelo::service
