// The machine's platform UUID. Where the I/O registry tool exists, its
// "IOPlatformUUID" line answers (none when it fails); where it does not (this
// machine), the DMI product UUID when readable, else /etc/machine-id, written
// as an upper-case 8-4-4-4-12 UUID, stands in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krelo::platform {

std::optional<std::string> hardware_uuid();

// `ioreg -rd1 -c IOPlatformExpertDevice` and its parse; none when the tool
// cannot start, fails, prints non-UTF-8 or prints no usable line.
std::optional<std::string> ioreg_platform_uuid();
// The value after the first "=" of the first line naming "IOPlatformUUID"
// that has one, trimmed and stripped of double quotes at both ends.
std::optional<std::string> ioplatform_uuid_from_output(std::string_view output);

// The stand-in: the first candidate file holding 32 hex digits (dashes allowed) wins.
std::optional<std::string> hardware_uuid_from(const std::vector<std::filesystem::path>& candidates);

}  // namespace krelo::platform
