/*
 * Sorts a local request into token holder, companion app or neither, from what the client
 * presented and what the kernel says about its process. A presented token decides at once and is
 * handed on uncompared; control_tokens_match is the later comparison. Without one, a claim to be
 * the companion counts only if the peer's user and executable path bear it out against a list of
 * locations rebuilt on each call. Nothing is cached or shared between calls.
 */
#include "krelo-service/state/caller_auth.h"

#include "krelo-core/platform/peer_credentials.h"
#include "krelo-core/support_paths.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace krelo::service {
namespace {

namespace fs = std::filesystem;

// A variable set to empty text still counts as set.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Resolving links lets two spellings of one file compare equal. A path that cannot be resolved,
// such as a missing candidate, is compared as written.
fs::path canonical_or_as_written(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

bool trusted_companion(const std::optional<PeerCredentials>& peer) {
    // An unknown user or process id refuses, as does a peer running as another user.
    if (!peer || !peer->uid || *peer->uid != ::geteuid() || !peer->pid) return false;
    std::optional<fs::path> peer_path = process_executable_path(*peer->pid);
    if (!peer_path) return false;
    fs::path peer_canonical = canonical_or_as_written(*peer_path);
    bool located = false;
    for (const fs::path& candidate : trusted_companion_locations()) {
        if (canonical_or_as_written(candidate) == peer_canonical) {
            located = true;
            break;
        }
    }
    if (!located) return false;
    // A configured code requirement cannot be checked on this platform, so a
    // companion that must meet one is never trusted here.
    if (env_text("KRELO_COMPANION_CODE_REQUIREMENT") || env_text("KRELO_COMPANION_TEAM_ID")) return false;
    return true;
}

}  // namespace

bool control_tokens_match(std::string_view presented, std::string_view expected) {
    if (presented.size() != expected.size()) return false;
    if (expected.empty()) return true;
    return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

LocalClientAuth classify_local_client(const std::optional<std::string>& token,
                                      const std::optional<std::string>& client_kind,
                                      const std::optional<PeerCredentials>& peer) {
    if (token) return {LocalClientAuth::Kind::Token, *token};
    if (client_kind != "companion_app") return {};
    if (trusted_companion(peer)) return {LocalClientAuth::Kind::TrustedCompanion, {}};
    return {};
}

void push_companion_path_variants(std::vector<fs::path>& paths, const fs::path& path) {
    paths.push_back(path);
    if (path.extension() == ".app") paths.push_back(path / "Contents" / "MacOS" / "Krelo");
}

std::vector<fs::path> trusted_companion_locations() {
    std::vector<fs::path> out;
    if (auto trusted = env_text("KRELO_COMPANION_TRUSTED_PATH")) push_companion_path_variants(out, *trusted);
    if (auto self = process_executable_path(static_cast<std::int32_t>(::getpid()))) {
        // For /X/Krelo.app/Contents/MacOS/d this is /X/Krelo.app/Contents, which yields its
        // MacOS/Krelo and then /X/Krelo.app.
        fs::path grandparent = self->parent_path().parent_path();
        std::error_code ec;
        if (!grandparent.empty() && fs::exists(grandparent, ec)) {
            out.push_back(grandparent / "MacOS" / "Krelo");
            // The root is its own parent, so the inequality leaves it out.
            if (grandparent.has_parent_path() && grandparent.parent_path() != grandparent)
                out.push_back(grandparent.parent_path());
        }
    }
    if (auto home = core::absolute_home())
        push_companion_path_variants(out, fs::path(*home) / "Applications" / "Krelo.app");
    push_companion_path_variants(out, fs::path("/Applications") / "Krelo.app");
    return out;
}

std::optional<fs::path> process_executable_path(std::int32_t pid) {
    auto target = platform::peer_executable(static_cast<pid_t>(pid));
    if (!target || target->empty()) return std::nullopt;
    return std::move(*target);
}

}  // namespace krelo::service
