/*
 * Shifts bytes into an integer and emits one alphabet character for each six bits, highest first.
 */
#include "support/base64url_encode.h"

#include <cstdint>

namespace krelo::testing {

std::string base64url_unpadded(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (unsigned char c : bytes) {
        bits = (bits << 8) | c;
        held += 8;
        while (held >= 6) {
            held -= 6;
            out.push_back(kAlphabet[(bits >> held) & 63]);
        }
    }
    // The 2 or 4 bits left over are filled with zeros on the right: the single byte 0xFF gives
    // "_w".
    if (held > 0) out.push_back(kAlphabet[(bits << (6 - held)) & 63]);
    return out;
}

}  // namespace krelo::testing
