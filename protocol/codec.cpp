/*
 * Words the list of accepted texts that ends the error for an unknown enumeration value.
 */
#include "protocol/codec.h"

namespace krelo::protocol {

std::string expected_one_of(const std::string_view* names, std::size_t count) {
    auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    // Returns before names is touched, so the pointer may be null when count is 0.
    if (count == 0) return "nothing";
    if (count == 1) return quoted(names[0]);
    if (count == 2) return quoted(names[0]) + " or " + quoted(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out += ", ";
        out += quoted(names[i]);
    }
    return out;
}

}  // namespace krelo::protocol
