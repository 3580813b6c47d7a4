/*
 * Asks the tool table anew on each call, keeping no copy.
 */
#include "krelo-core/platform/launchd.h"

#include "krelo-core/tool_paths.h"

namespace krelo::platform {

std::string launchctl_path() { return core::tool_path(core::Tool::Launchctl); }

}  // namespace krelo::platform
