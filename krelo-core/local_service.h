// The user's launchd domain, the daemon's service target and the install
// owner of an executable path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/control_request.h"

namespace krelo::core {

inline constexpr std::string_view kServiceLabel = "local.krelo.service";

// UID parsed as an unsigned 32-bit decimal ("+" allowed, nothing else), else
// `id -u` trimmed and parsed the same way, else 0.
std::string user_launchctl_domain();
// domain + "/local.krelo.service"
std::string macos_launch_agent_target();
std::optional<std::uint32_t> parse_user_id(std::string_view text);
protocol::InstallOwner install_owner_for_path(const std::filesystem::path& executable);

}  // namespace krelo::core
