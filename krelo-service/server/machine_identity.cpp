/*
 * Builds the identity of this machine from a stored binding, or derives a new one and saves it.
 * Machine ids are hashes of a prefixed seed, so the same hardware UUID or host name gives the same
 * id again, while installation ids are random and last only through the store. local_machine ties
 * the steps together: it finds the host name, loads or creates the binding, and falls back to
 * derived values when the store fails.
 */
#include "krelo-service/server/machine_identity.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "krelo-core/platform/hardware_uuid.h"
#include "krelo-core/status.h"
#include "krelo-core/token_store.h"
#include "protocol/text.h"

namespace krelo::service {

std::string stable_machine_id_from_seed(std::string_view seed) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "krm_";
    // Half of the 32-byte digest is used, high four bits first: 16 bytes give 32 digits, and a
    // byte 0x3f becomes "3f".
    for (int i = 0; i < 16; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

std::optional<std::string> platform_machine_id_from(const std::optional<std::string>& hardware_uuid) {
    if (!hardware_uuid) return std::nullopt;
    // The UUID is hashed exactly as given, so a change of its letter case or of the prefix would
    // give the same machine another id.
    return stable_machine_id_from_seed("macos:" + *hardware_uuid);
}

std::optional<std::string> platform_machine_id() { return platform_machine_id_from(platform::hardware_uuid()); }

std::string fallback_machine_id(std::string_view hostname) {
    return stable_machine_id_from_seed("macos:arm64:" + std::string(hostname));
}

std::string fallback_installation_id() {
    auto token = core::generate_control_token();
    // A token that is too short counts as a failure, so an id never has fewer than 32 characters
    // after its prefix.
    if (!token || token->size() < 32) return std::string(kInstallationIdGenerationFailed);
    return "kri_" + token->substr(0, 32);
}

std::string hostname_from(const std::optional<std::string>& env_hostname,
                          const std::optional<std::string>& system_name) {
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
    // gethostname may leave a truncated name unterminated; offering it one byte less than the
    // zeroed array keeps a final zero.
    if (::gethostname(name, sizeof(name) - 1) == 0) system_name = std::string(name);
    const char* env = std::getenv("HOSTNAME");
    std::optional<std::string> env_name;
    if (env != nullptr) {
        std::string value(env);
        // A value that the UTF-8 conversion would alter is passed over, which leaves the system
        // name to be used.
        if (protocol::text::lossy_utf8(value) == value) env_name = value;
    }
    return hostname_from(env_name, system_name);
}

bool installation_id_may_be_saved(std::string_view installation_id) {
    return installation_id != kInstallationIdGenerationFailed;
}

}  // namespace krelo::service

namespace krelo::service {

protocol::Result<core::LocalMachineBinding> load_or_create_machine_binding(const core::FileMachineStore& store,
                                                                          std::string_view hostname) {
    KRELO_TRY(auto loaded, store.load());
    // Both ids must pass: if only the installation id is bad, the machine id is derived again too
    // and the pair is replaced.
    if (loaded && core::is_persistent_machine_id(loaded->machine_id) &&
        core::is_persistent_installation_id(loaded->installation_id))
        return std::move(*loaded);
    core::LocalMachineBinding fresh;
    fresh.hardware_uuid = platform::hardware_uuid();
    fresh.machine_id = platform_machine_id_from(fresh.hardware_uuid).value_or(fallback_machine_id(hostname));
    fresh.installation_id = fallback_installation_id();
    if (!installation_id_may_be_saved(fresh.installation_id)) return fresh;
    KRELO_TRY_VOID(store.save(fresh));
    return fresh;
}

protocol::MachineIdentity local_machine() {
    const std::string hostname = local_hostname();
    core::FileMachineStore store;
    core::LocalMachineBinding binding;
    bool stored = false;
    if (auto loaded = load_or_create_machine_binding(store, local_hostname())) {
        binding = std::move(*loaded);
        // Governs the later write-back: it stays false for the fallback binding and for the
        // failure marker, so neither reaches the store.
        stored = installation_id_may_be_saved(binding.installation_id);
    } else {
        binding.machine_id = fallback_machine_id(hostname);
        binding.installation_id = fallback_installation_id();
        binding.hardware_uuid = platform::hardware_uuid();
    }
    if (!binding.hardware_uuid) {
        binding.hardware_uuid = platform::hardware_uuid();
        // Completes a binding that was stored without a UUID. The machine id stays as it was, even
        // if it came from the host name, so the machine keeps its name. A failed save is ignored
        // because this run already has the value.
        if (binding.hardware_uuid && stored) (void)store.save(binding);
    }
    protocol::MachineIdentity m;
    m.machine_id = binding.machine_id;
    m.installation_id = binding.installation_id;
    m.display_name = hostname;
    m.hostname = hostname;
    m.os = protocol::OperatingSystem::Macos;
    m.arch = "arm64";
    m.local_platform_version = core::compiled_release_version();
    m.hardware_uuid = binding.hardware_uuid;
    return m;
}

}  // namespace krelo::service
