/*
 * Reads loopback relay ports out of endpoint texts by stripping a signal ending, matching a fixed
 * prefix and parsing digits, and writes the base URL for a port. A text that fails at any stage
 * gives no port.
 */
#include "krelo-service/health/relay_endpoint.h"

#include "protocol/text.h"

namespace krelo::service {

std::optional<std::uint16_t> parse_port(std::string_view s, bool plus_allowed) {
    if (plus_allowed && s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the value is at most 65535 before the next step and can't
        // overflow 32 bits: 65536 is refused at its last digit.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> local_relay_port_from_endpoint(std::string_view endpoint) {
    for (std::string_view prefix : {std::string_view("http://127.0.0.1:"), std::string_view("http://localhost:")}) {
        if (!endpoint.starts_with(prefix)) continue;
        // Without a slash, find gives npos and the substr below takes the whole rest.
        std::string_view port = endpoint.substr(prefix.size());
        // "+" allowed as the number parsers of the agents' own tools allow it.
        return parse_port(port.substr(0, port.find('/')), true);
    }
    return std::nullopt;
}

std::optional<std::uint16_t> relay_port_from_signal_endpoint(std::string_view endpoint, std::string_view signal) {
    std::string suffix = "/v1/" + std::string(signal);
    if (!endpoint.ends_with(suffix)) return std::nullopt;
    return local_relay_port_from_endpoint(endpoint.substr(0, endpoint.size() - suffix.size()));
}

std::string local_relay_base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string_view trimmed_relay_base(std::string_view base) { return protocol::text::trim_trailing_slashes(base); }

}  // namespace krelo::service
