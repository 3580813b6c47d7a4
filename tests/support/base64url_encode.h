// Encodes bytes the way signed tokens carry their segments, so tests can
// build tokens whose claims they choose.
#pragma once

#include <string>
#include <string_view>

namespace krelo::testing {

// URL-safe base64 without padding.
std::string base64url_unpadded(std::string_view bytes);

}  // namespace krelo::testing
