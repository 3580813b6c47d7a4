#include "protocol/control_replies.h"

#include <ostream>

namespace krelo::protocol {

std::ostream& operator<<(std::ostream& os, const AuthStartResponse& r) {
    return os << "AuthStartResponse{account=" << wire_name(r.account.state) << ", claim_url=" << r.claim_url
              << ", claim_code=<redacted>, nonce=<redacted>, expires_at=" << r.expires_at << "}";
}

}  // namespace krelo::protocol
