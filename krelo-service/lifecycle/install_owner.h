// Which installation method owns a daemon executable: the protocol's value,
// named here for the lifecycle code.
#pragma once

#include "protocol/control_request.h"

namespace krelo::service {

using protocol::InstallOwner;

}  // namespace krelo::service
