// The machine's relay device credentials: the device binding (device.json)
// and the device secret in the secret store. Loaded afresh on every call and
// shared by the telemetry check, the uplink, the relay, setup and sources.
#pragma once

#include <string>
#include <string_view>

#include "krelo-core/account_store.h"
#include "protocol/json/value.h"
#include "protocol/result.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

struct RelayDeviceCredentials {
    core::LocalDeviceBinding binding;
    std::string device_secret;  // sent only in X-Krelo-Device-Secret; never logged
};

// Why the credentials could not be loaded: the error kind of the loader.
enum class RelayDeviceCredentialsError { BindingUnreadable, BindingMissing, SecretMissing };

// The default device store, then the "relay-device-secret" item. Errors:
// the store's own text (BindingUnreadable), "relay device binding is
// missing" (BindingMissing; the secret store is then not asked), "relay
// device secret is missing: {store error}" (SecretMissing).
protocol::Result<RelayDeviceCredentials> load_snapshot_device_credentials();

// Whether the binding's `sources` holds the source's wire name byte for byte.
bool binding_lists_source(const core::LocalDeviceBinding& binding, protocol::SourceKind source);

// The body of every relay-token request: client_name, client_version,
// machine_id (trimmed, only when not empty), platform, source; written
// compactly its keys come out sorted.
protocol::json::Value relay_token_request_payload(const core::LocalDeviceBinding& binding, std::string_view source);

}  // namespace krelo::service
