// Who is asking: a token holder, the trusted companion app, or neither. The
// classification refuses nothing; each command decides what it allows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krelo-service/state/peer_credentials.h"

namespace krelo::service {

struct LocalClientAuth {
    enum class Kind { Token, TrustedCompanion, Untrusted };
    Kind kind = Kind::Untrusted;
    std::string token;  // the presented token (Token only), not yet compared
};

// Same length and the same bytes, compared in constant time over the bytes.
bool control_tokens_match(std::string_view presented, std::string_view expected);

// `client_kind` is the request's wire text ("cli", "companion_app", "web_ui").
LocalClientAuth classify_local_client(const std::optional<std::string>& token,
                                      const std::optional<std::string>& client_kind,
                                      const std::optional<PeerCredentials>& peer);

// Appends the path and, for an ".app" bundle, its main executable.
void push_companion_path_variants(std::vector<std::filesystem::path>& paths, const std::filesystem::path& path);

// The trusted companion locations, read afresh from the environment.
std::vector<std::filesystem::path> trusted_companion_locations();

// The executable of a running process, as the kernel reports it.
std::optional<std::filesystem::path> process_executable_path(std::int32_t pid);

}  // namespace krelo::service
