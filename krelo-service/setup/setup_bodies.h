// The pieces of the sign-in and setup requests: the body members that
// describe this machine and this daemon (every object built with its keys in
// sorted order).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krelo-service/backend/backend_http.h"
#include "protocol/daemon_status.h"
#include "protocol/json/value.h"

namespace krelo::service {

// {"capabilities":{"deeplink":{"registered":true},"setup_run":true,"smoke_verification":true},
//  "client_name":"krelo-service","local_platform_version":…,"protocol_version":15}
protocol::json::Value setup_client_metadata(const protocol::MachineIdentity& machine);

// hardware_uuid (null when unknown), machine_id, machine_name, platform.
protocol::json::Value machine_body(const protocol::MachineIdentity& machine, std::string_view platform);

}  // namespace krelo::service
