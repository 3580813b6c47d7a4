// Where the per-user state lives. Every call reads the environment afresh.
// The one rule for HOME (an unusable one counts as unset), the one rule for
// a search path and for a directory the user names (relative ones are
// skipped or refused), and the one check of a directory that holds
// owner-only files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The absolute entries of a PATH-style list, in order: the one rule for a
// search path. An empty or relative entry names a directory against the
// working directory, so it is skipped and no program is ever looked up there.
std::vector<std::string_view> absolute_search_entries(std::string_view list);

// A path below the user's home: HOME when it is an absolute path, else the
// per-user temporary directory (an empty or relative HOME counts as unset),
// joined with `relative` (an absolute argument replaces the base).
std::filesystem::path home_path(const std::filesystem::path& relative);

// The widest mode of a folder Krelo creates: another user never writes to
// it, whatever the umask (which may narrow it further).
inline constexpr mode_t kCreatedDirectoryMode = 0755;

// Creates `dir` and each missing parent with `mode` (the umask may narrow it;
// it never widens it), leaving existing folders as they are. An existing
// non-directory is ENOTDIR. Returns 0, else the errno of the step that failed.
int make_directories(const std::filesystem::path& dir, mode_t mode = kCreatedDirectoryMode);

// The one check for a per-user directory: a real directory, owned by the
// euid, with no group or other permission bits.
bool is_private_directory(const std::filesystem::path& dir);

// The variables through which the user names a directory of ours.
inline constexpr const char* kSupportDirVariable = "KRELO_LOCAL_PLATFORM_SUPPORT_DIR";
inline constexpr const char* kSecretFallbackDirVariable = "KRELO_SERVICE_SECRET_FALLBACK_DIR";
inline constexpr const char* kXpcServiceDirVariable = "KRELO_XPC_SERVICE_DIR";

// What ensure_private_directory could not do, or the refusal of a directory
// the user named; the kind of the error.
enum class PrivateDirectoryStep { Create, Restrict, Refuse };

// The one rule for a directory named by one of the variables above: none
// when the variable is unset or empty (or, for the support directory, not
// valid UTF-8; the others are raw bytes); the value exactly as given when it
// is an absolute path; otherwise a Refuse error naming the variable, since a
// relative path would be resolved against the working directory (as an
// empty or relative HOME counts as unset).
protocol::Result<std::optional<std::filesystem::path>> named_directory(const char* variable);

// named_directory() for the resolvers, which never fail: a refused value
// gives a path under /dev/null that names the variable, so that every read
// and write there fails instead of landing in the working directory. The
// programs report the refusal itself before they use the path.
std::optional<std::filesystem::path> named_directory_or_refused(const char* variable);

// The refusal of the first of the three variables that names a relative
// directory; the daemon does not start with one.
protocol::Status check_named_directories();

// The variable that names `dir` when `dir` is the existing directory one of
// them names; none for our own directories.
std::optional<std::string> naming_variable(const std::filesystem::path& dir);

// Readies `dir` for owner-only files. A missing directory is created 0700
// (missing parents at most kCreatedDirectoryMode). An existing directory the user
// named (naming_variable) is never chmod-ed: it is refused, with an error
// naming it, unless it is a directory owned by this user or root that
// neither group nor others can write (a sticky 1777 directory is refused
// too). An existing directory of our own is made 0700. Create and Restrict
// errors carry the operating system's text only; callers add the context.
protocol::Status ensure_private_directory(const std::filesystem::path& dir);

}  // namespace krelo::core
