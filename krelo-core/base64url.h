// The URL-safe base64 alphabet of RFC 4648 section 5, without padding: the
// encoding of the segments of signed tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace krelo::core {

// The bytes, or none when the text holds a character outside the alphabet
// (an "=" included), has a length that no unpadded encoding has, or leaves
// set bits in its last character's unused part.
std::optional<std::string> decode_base64url_unpadded(std::string_view text);

}  // namespace krelo::core
