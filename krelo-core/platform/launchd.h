// launchd is driven only through the launchctl tool; its path comes from the
// tool table so tests can put a recording stand-in in its place.
#pragma once

#include <string>

namespace krelo::platform {

std::string launchctl_path();

}  // namespace krelo::platform
