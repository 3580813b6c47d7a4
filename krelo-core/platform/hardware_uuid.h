// The machine's platform UUID: the DMI product UUID when readable, else
// /etc/machine-id, written as an upper-case 8-4-4-4-12 UUID.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace krelo::platform {

std::optional<std::string> hardware_uuid();
// The first candidate file holding 32 hex digits (dashes allowed) wins.
std::optional<std::string> hardware_uuid_from(const std::vector<std::filesystem::path>& candidates);

}  // namespace krelo::platform
