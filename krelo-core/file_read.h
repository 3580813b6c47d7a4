// Reading a file that someone else controls: only a regular file is read,
// opened without blocking (a FIFO or a device never stalls the reader) and
// refused beyond a size cap, so a hostile or odd path costs nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "protocol/result.h"

namespace krelo::core {

// The whole file. Errors: the platform's text for a failed open or read,
// "not a regular file", or "file is larger than N bytes".
protocol::Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace krelo::core
