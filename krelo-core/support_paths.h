// Where the per-user state lives. Every call reads the environment afresh
// and never fails: an unusable override counts as unset. Also the one rule
// for HOME and the one check of a directory that holds owner-only files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "protocol/result.h"

namespace krelo::core {

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name);

// HOME when it is set and an absolute path (any bytes). An empty or relative
// HOME counts as unset in both programs, so that no path is ever resolved
// against the working directory.
std::optional<std::filesystem::path> home_dir();
// home_dir() when it is also valid UTF-8, for the callers that read HOME as text.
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

// The variable that names `dir` (KRELO_LOCAL_PLATFORM_SUPPORT_DIR,
// KRELO_SERVICE_SECRET_FALLBACK_DIR or KRELO_XPC_SERVICE_DIR) when `dir` is
// the existing directory one of them names; none for our own directories.
std::optional<std::string> naming_variable(const std::filesystem::path& dir);

// What ensure_private_directory could not do; the kind of its error.
enum class PrivateDirectoryStep { Create, Restrict, Refuse };

// Readies `dir` for owner-only files. A missing directory is created 0700
// (missing parents keep the default mode). An existing directory the user
// named (naming_variable) is never chmod-ed: it is refused, with an error
// naming it, unless it is a directory owned by this user or root that
// neither group nor others can write (a sticky 1777 directory is refused
// too). An existing directory of our own is made 0700. Create and Restrict
// errors carry the operating system's text only; callers add the context.
protocol::Status ensure_private_directory(const std::filesystem::path& dir);

}  // namespace krelo::core
