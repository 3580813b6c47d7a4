// The security tool's "delete-generic-password" as the uninstall and the
// Keychain fallback run it. When the tool of the tool table is the default
// path and does not exist (this machine), the same Keychain stand-in answers
// in the tool's terms: exit 0 for a deletion, exit 44 and "could not be
// found" for a missing item.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "krelo-core/process_runner.h"
#include "krelo-core/tool_paths.h"
#include "protocol/result.h"

namespace krelo::platform {

// Without an account, one item of the service is deleted. A run that does not
// end within `timeout` is killed and fails like a tool that cannot start,
// with "security timed out after …".
protocol::Result<core::ProcessOutput> security_delete_generic_password(
    const std::string& service, const std::optional<std::string>& account,
    std::chrono::milliseconds timeout = core::kToolTimeout);

}  // namespace krelo::platform
