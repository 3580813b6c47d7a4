// Where the per-user state lives. Every call reads the environment afresh
// and never fails: an unusable override counts as unset.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace krelo::core {

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name);

// HOME when it is set, valid UTF-8 and absolute: an empty or relative HOME
// counts as unset, so no path is resolved against the working directory.
std::optional<std::string> absolute_home();

// Per-user temporary directory used when HOME is unset: the first of TMPDIR
// and $XDG_RUNTIME_DIR that is an absolute directory owned by the euid with
// no group or other access; else /tmp/krelo-<uid>, created 0700 when absent
// and accepted only when lstat shows a directory (not a link) owned by the
// euid without group or other access. A hostile /tmp/krelo-<uid> yields a
// path under /dev/null, so every later write fails instead of landing there.
std::filesystem::path per_user_temp_dir();

// A path below the user's home: HOME when it is an absolute path, else the
// per-user temporary directory (an empty or relative HOME counts as unset),
// joined with `relative` (an absolute argument replaces the base).
std::filesystem::path home_path(const std::filesystem::path& relative);

// The one check for a per-user directory: a real directory, owned by the
// euid, with no group or other permission bits.
bool is_private_directory(const std::filesystem::path& dir);

}  // namespace krelo::core
