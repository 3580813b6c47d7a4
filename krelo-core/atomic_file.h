// Atomic file replacement: a uniquely named temporary file beside the target
// (created exclusively), written, fully synchronised and renamed over the
// target. The target holds either its old or its whole new content; on any
// failure the temporary file is removed and the target left untouched.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "protocol/result.h"

namespace krelo::core {

// Which step of a replacement failed: the kind of its error.
enum class AtomicWriteStep { CreateTemp, WriteTemp, Rename };

// Writes `bytes` to `target`. The file's mode is `mode` when given, else the
// replaced target's mode, else 0644. The temporary file is created 0600 and
// only widened after the data is synchronised, so a secret is never exposed.
protocol::Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                   std::optional<mode_t> mode = std::nullopt);
// The same, and `temp` names the temporary file it used (the last one it
// tried when none could be created), for an error that must name it.
protocol::Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                   std::optional<mode_t> mode, std::filesystem::path& temp);

// The owner-only form every secret and binding file goes through.
protocol::Status write_secret_file_0600(const std::filesystem::path& target, std::string_view bytes);

// "." + file name + ".tmp." + pid + "." + nanoseconds + "." + attempt.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, long long pid,
                                       long long nanos, unsigned attempt);

// The platform's text for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Every byte written to fd, retrying interrupted writes; false (errno set)
// on the first failed write.
bool write_all(int fd, std::string_view bytes);

}  // namespace krelo::core
