// Reading and locating the agents' configuration files. The daemon reads and
// replaces only regular files: a FIFO would block the request thread for
// ever, a device could hand it endless bytes, and writing through a symbolic
// link would replace the link with a copy; each is reported as unreadable.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "krelo-core/support_paths.h"

namespace krelo::service {

struct ConfigReadError {
    bool missing = false;  // nothing at the path (ENOENT)
    std::string text;      // the operating system's account, for messages
};

// The bytes of a regular file, never following a symbolic link at the last
// path component.
std::expected<std::string, ConfigReadError> read_config_file(const std::filesystem::path& path);

// Whether anything (a link included) stands at the path.
bool config_path_exists(const std::filesystem::path& path);

// The permission bits of what stands at the path, when it can be queried.
std::optional<mode_t> config_file_mode(const std::filesystem::path& path);

// Paths below the user's home, as everywhere in the daemon.
using core::home_path;

// The text read as UTF-8 is valid; the message of a failed read otherwise.
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

}  // namespace krelo::service
