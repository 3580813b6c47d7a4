/*
 * Maps the kind of credential a local request carries to success or to one of two distinct errors.
 */
#include "krelo-service/sources/local_caller.h"

namespace krelo::service {

std::expected<void, LocalApiError> authorize_local_caller(const LocalDaemon& daemon, const LocalClientAuth& auth) {
    switch (auth.kind) {
    case LocalClientAuth::Kind::Token:
        if (!control_tokens_match(auth.token, daemon.control_token()))
            return std::unexpected(LocalApiError(LocalApiErrorKind::Unauthorized));
        return {};
    case LocalClientAuth::Kind::TrustedCompanion: return {};
    // Breaks to the final refusal, so a kind with no case here is refused as well.
    case LocalClientAuth::Kind::Untrusted: break;
    }
    return std::unexpected(LocalApiError(LocalApiErrorKind::LocalClientNotTrusted));
}

}  // namespace krelo::service
