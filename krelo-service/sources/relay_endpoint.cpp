#include "krelo-service/sources/relay_endpoint.h"

#include <charconv>

namespace krelo::service {

std::optional<std::uint16_t> local_relay_port_from_endpoint(std::string_view endpoint) {
    std::string_view rest;
    for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:"})
        if (endpoint.starts_with(prefix)) {
            rest = endpoint.substr(prefix.size());
            break;
        }
    // Null means no prefix matched; a match with nothing behind it has a non-null pointer and ends
    // at the empty check.
    if (rest.data() == nullptr) return std::nullopt;
    rest = rest.substr(0, rest.find('/'));
    if (rest.empty()) return std::nullopt;
    for (char c : rest)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    // 70000 passes the digit check but overflows 16 bits, which from_chars reports as an error.
    if (ec != std::errc{} || end != rest.data() + rest.size()) return std::nullopt;
    return port;
}

std::optional<std::uint16_t> relay_port_from_signal_endpoint(std::string_view endpoint, std::string_view signal) {
    std::string suffix = "/v1/" + std::string(signal);
    if (!endpoint.ends_with(suffix)) return std::nullopt;
    return local_relay_port_from_endpoint(endpoint.substr(0, endpoint.size() - suffix.size()));
}

std::string local_relay_base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string_view trimmed_relay_base(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return base;
}

}  // namespace krelo::service
