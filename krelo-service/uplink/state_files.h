// Reading the uplink's own state files in the support directory (the
// backfill state, the detected-uses cache): whole, and only when the path is
// a regular file, so a FIFO or a device left there can never block a pass.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace krelo::service {

// The file's bytes, or none when it is missing, not a regular file or
// cannot be read.
std::optional<std::string> read_state_file(const std::filesystem::path& path);

}  // namespace krelo::service
