// The loopback relay as the agents' configuration names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace krelo::service {

inline constexpr std::uint16_t kDefaultRelayPort = 43119;

// Decimal digits (after one "+" where allowed), at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text, bool plus_allowed);

// The port of "http://127.0.0.1:PORT" or "http://localhost:PORT" (PORT a
// decimal 16-bit number, "+" allowed before it), optionally followed by "/"
// and anything; none for every other text.
std::optional<std::uint16_t> local_relay_port_from_endpoint(std::string_view endpoint);

// The port of an endpoint that ends with "/v1/" and the signal and names the
// loopback relay before that ending.
std::optional<std::uint16_t> relay_port_from_signal_endpoint(std::string_view endpoint, std::string_view signal);

// "http://127.0.0.1:" and the port.
std::string local_relay_base_url(std::uint16_t port);

// The base with every trailing "/" removed.
std::string_view trimmed_relay_base(std::string_view base);

}  // namespace krelo::service
