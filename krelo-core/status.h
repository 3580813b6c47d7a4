// Build constants and the baseline of every daemon status.
#pragma once

#include <string>

#include "protocol/daemon_status.h"

namespace krelo::core {

std::string compiled_release_version();                 // "0.1.42"
protocol::ReleaseChannel compiled_release_channel();     // stable
std::string compiled_build_id();                        // 12 lower-case hex digits, a build setting
protocol::DaemonStatus empty_status(protocol::MachineIdentity machine, std::string generated_at);

}  // namespace krelo::core
