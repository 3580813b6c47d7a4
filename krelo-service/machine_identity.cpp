/*
 * Derives the machine id and the installation id, and picks a host name. Both machine id paths
 * hash a prefixed seed with SHA-256, so the same input gives the same id again. The installation
 * id is instead cut from a generated control token, with a marker value standing for failure.
 */
#include "krelo-service/machine_identity.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "krelo-core/platform/hardware_uuid.h"
#include "krelo-core/token_store.h"
#include "protocol/text.h"

namespace krelo::service {

std::string stable_machine_id_from_seed(std::string_view seed) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "krm_";
    // Half of the 32-byte digest is kept: 16 bytes make 32 hex digits, so 0x3f adds "3f" and the
    // id has 36 characters.
    for (int i = 0; i < 16; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

std::optional<std::string> platform_machine_id_from(const std::optional<std::string>& hardware_uuid) {
    // Hashing the bare prefix instead would give every machine without a UUID the same id.
    if (!hardware_uuid) return std::nullopt;
    return stable_machine_id_from_seed("macos:" + *hardware_uuid);
}

std::optional<std::string> platform_machine_id() { return platform_machine_id_from(platform::hardware_uuid()); }

std::string fallback_machine_id(std::string_view hostname) {
    return stable_machine_id_from_seed("macos:arm64:" + std::string(hostname));
}

std::string fallback_installation_id() {
    auto token = core::generate_control_token();
    // A shorter token would yield a truncated id, so it counts as failure too.
    if (!token || token->size() < 32) return std::string(kInstallationIdGenerationFailed);
    return "kri_" + token->substr(0, 32);
}

std::string hostname_from(const std::optional<std::string>& env_hostname,
                          const std::optional<std::string>& system_name) {
    // A blank value falls through to the system name; any other is returned untrimmed.
    if (env_hostname && !protocol::text::trim(*env_hostname).empty()) return *env_hostname;
    if (system_name) {
        std::string_view trimmed = protocol::text::trim(*system_name);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return "localhost";
}

std::string local_hostname() {
    char name[HOST_NAME_MAX + 1] = {};
    std::optional<std::string> system_name;
    // The zeroed buffer's last byte is never offered, so a truncated name still ends in NUL.
    if (::gethostname(name, sizeof(name) - 1) == 0) system_name = std::string(name);
    const char* env = std::getenv("HOSTNAME");
    std::optional<std::string> env_name;
    if (env != nullptr) {
        std::string value(env);
        // A value that lossy conversion alters is not valid UTF-8 and counts as unset.
        if (protocol::text::lossy_utf8(value) == value) env_name = value;
    }
    return hostname_from(env_name, system_name);
}

bool installation_id_may_be_saved(std::string_view installation_id) {
    return installation_id != kInstallationIdGenerationFailed;
}

}  // namespace krelo::service
