/*
 * Loads the device binding and then its secret as one pair, checks whether a binding covers a
 * source, and builds a relay-token request body from the binding alone, so the secret never enters
 * that body.
 */
#include "krelo-service/health/relay_device_credentials.h"

#include <algorithm>

#include "krelo-core/status.h"
#include "krelo-core/token_store.h"
#include "protocol/text.h"

namespace krelo::service {

protocol::Result<RelayDeviceCredentials> load_snapshot_device_credentials() {
    auto binding = core::FileDeviceStore().load();
    if (!binding) return std::unexpected(std::move(binding.error()).set_kind(RelayDeviceCredentialsError::BindingUnreadable));
    // The load has two layers: the outer one reports a store failure, the inner one says whether a
    // binding exists. Hence the double dereference when the pair is returned.
    if (!*binding) return protocol::fail(RelayDeviceCredentialsError::BindingMissing, "relay device binding is missing");
    auto secret = core::KeychainSecretStore(core::kRelayDeviceSecretAccount).load();
    // Every failure of the secret store becomes SecretMissing; the store's own text remains in the
    // message.
    if (!secret)
        return protocol::fail(RelayDeviceCredentialsError::SecretMissing,
                              "relay device secret is missing: " + secret.error().display());
    return RelayDeviceCredentials{std::move(**binding), std::move(*secret)};
}

bool binding_lists_source(const core::LocalDeviceBinding& binding, protocol::SourceKind source) {
    return std::find(binding.sources.begin(), binding.sources.end(), protocol::wire_name(source)) != binding.sources.end();
}

protocol::json::Value relay_token_request_payload(const core::LocalDeviceBinding& binding, std::string_view source) {
    // Members pushed in sorted order, so every writer gives the sorted body.
    protocol::json::Value body = protocol::json::Value::object();
    body.push("client_name", std::string("krelo-service"));
    body.push("client_version", core::compiled_release_version());
    // An absent machine id and a blank one both leave the member out, so it is never sent empty.
    if (binding.machine_id) {
        std::string_view machine = protocol::text::trim(*binding.machine_id);
        if (!machine.empty()) body.push("machine_id", std::string(machine));
    }
    body.push("platform", std::string("macos"));
    body.push("source", std::string(source));
    return body;
}

}  // namespace krelo::service
