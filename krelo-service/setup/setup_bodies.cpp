/*
 * Builds the JSON objects that describe this machine and this daemon for requests to the backend.
 * Callers append their own members to what machine_body returns, such as the nonce or the metadata
 * object, and then serialise with to_sorted, so the order of those later pushes does not matter.
 */
#include "krelo-service/setup/setup_bodies.h"

#include "protocol/control_request.h"

namespace krelo::service {

using protocol::json::Value;

protocol::json::Value setup_client_metadata(const protocol::MachineIdentity& machine) {
    Value deeplink = Value::object();
    deeplink.push("registered", Value(true));
    Value capabilities = Value::object();
    capabilities.push("deeplink", std::move(deeplink));
    capabilities.push("setup_run", Value(true));
    capabilities.push("smoke_verification", Value(true));
    Value metadata = Value::object();
    metadata.push("capabilities", std::move(capabilities));
    metadata.push("client_name", Value("krelo-service"));
    metadata.push("local_platform_version", Value(machine.local_platform_version));
    // The braces make the build fail if the constant does not fit an unsigned.
    metadata.push("protocol_version", Value(unsigned{protocol::LOCAL_CONTROL_PROTOCOL_VERSION}));
    return metadata;
}

protocol::json::Value machine_body(const protocol::MachineIdentity& machine, std::string_view platform) {
    Value body = Value::object();
    // An unknown UUID is written as null, so the key is present in each body.
    body.push("hardware_uuid", machine.hardware_uuid ? Value(*machine.hardware_uuid) : Value());
    body.push("machine_id", Value(machine.machine_id));
    body.push("machine_name", Value(machine.display_name));
    body.push("platform", Value(platform));
    return body;
}

}  // namespace krelo::service
