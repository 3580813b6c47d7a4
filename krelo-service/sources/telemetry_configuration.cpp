/*
 * Asks the key store about both sources first and loads the relay device credentials only when at
 * least one source has no key there. The single-source query computes both answers and picks one
 * from them.
 */
#include "krelo-service/sources/telemetry_configuration.h"

#include <string>
#include <variant>

#include "krelo-service/health/relay_device_credentials.h"
#include "krelo-service/sources/keychain.h"

namespace krelo::service {
namespace {

// A failed lookup leaves another alternative in the variant, so get_if gives null and the answer
// is false, as it is for an empty id.
bool key_stored(TelemetryKeyStore& store, protocol::SourceKind source) {
    auto latest = store.latest_key_id(source);
    const auto* id = std::get_if<std::optional<std::string>>(&latest);
    return id != nullptr && id->has_value();
}

bool device_lists(const protocol::Result<RelayDeviceCredentials>& credentials, protocol::SourceKind source) {
    return credentials && binding_lists_source(credentials->binding, source);
}

}  // namespace

std::optional<bool> telemetry_configured_for_source(protocol::SourceKind source) {
    return current_telemetry_configuration().for_source(source);
}

TelemetryConfiguration current_telemetry_configuration() {
    auto store = TelemetryKeyStore::production();
    TelemetryConfiguration out;
    out.codex = key_stored(store, protocol::SourceKind::Codex);
    out.claude_code = key_stored(store, protocol::SourceKind::ClaudeCode);
    // With a key for Codex alone the credentials are still loaded, but they can only change the
    // answer for Claude Code.
    if (!out.codex || !out.claude_code) {
        const auto credentials = load_snapshot_device_credentials();
        out.codex = out.codex || device_lists(credentials, protocol::SourceKind::Codex);
        out.claude_code = out.claude_code || device_lists(credentials, protocol::SourceKind::ClaudeCode);
    }
    return out;
}

}  // namespace krelo::service
