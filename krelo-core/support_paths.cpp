/*
 * Resolves per-user directories from the environment and readies them for owner-only files. Where
 * no usable directory is found, the resolvers answer with a path below /dev/null, which cannot be
 * opened or created because /dev/null is no directory. The decision on user-named variables is
 * made in one place and shared by the resolvers, the check of all three variables and the lookup
 * that matches an existing directory to its variable. That lookup tells ensure_private_directory
 * whether it may change a mode or only check it.
 */
#include "krelo-core/support_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "krelo-core/atomic_file.h"
#include "protocol/text.h"

namespace krelo::core {

std::optional<std::string> utf8_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !protocol::text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

bool is_private_directory(const std::filesystem::path& dir) {
    // lstat examines a final symbolic link itself, so a link fails the S_ISDIR test even when its
    // target would pass.
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    // For example, 0700 passes, while 0750 fails because 0750 & 077 leaves 050.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

int make_directories(const std::filesystem::path& dir, mode_t mode) {
    // Top down, one mkdir each: std::filesystem's form asks for 0777, which a
    // permissive umask leaves writable by the group or everyone.
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        // The part is joined before this skip, so "..", "." and the root still shape the later
        // paths; they need no mkdir. A trailing slash yields the empty part.
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (::mkdir(partial.c_str(), mode) == 0) continue;
        // Saved at once, since the stat below may overwrite errno. Only EEXIST continues, and stat
        // follows links, so a link to a directory is accepted as a parent.
        const int err = errno;
        struct stat st{};
        if (err != EEXIST) return err;
        if (::stat(partial.c_str(), &st) != 0) return errno;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    }
    return 0;
}

std::optional<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return std::nullopt;
    return std::filesystem::path(home);
}

std::optional<std::string> absolute_home() {
    auto home = home_dir();
    if (!home || !protocol::text::is_valid_utf8(home->native())) return std::nullopt;
    return home->native();
}

// The views point into the caller's text, which must outlive them. "/bin::lib:/usr/bin" gives
// "/bin" and "/usr/bin". Without a colon, find returns npos and substr takes the whole remainder
// as the last entry.
std::vector<std::string_view> absolute_search_entries(std::string_view list) {
    std::vector<std::string_view> entries;
    for (;;) {
        const std::size_t colon = list.find(':');
        const std::string_view entry = list.substr(0, colon);
        if (entry.starts_with('/')) entries.push_back(entry);
        if (colon == std::string_view::npos) return entries;
        list.remove_prefix(colon + 1);
    }
}

std::filesystem::path home_path(const std::filesystem::path& relative) {
    auto home = absolute_home();
    // A HOME that is not valid UTF-8 also falls back here. The temporary directory is resolved,
    // and possibly created, only when there is no usable HOME.
    return (home ? std::filesystem::path(*home) : per_user_temp_dir()) / relative;
}

std::filesystem::path per_user_temp_dir() {
    // A shared temporary directory (TMPDIR=/tmp) would let others see or
    // plant our state: only a private, absolute one is used as given.
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"})
        if (auto dir = utf8_env(name); dir && dir->starts_with('/') && is_private_directory(*dir)) return *dir;
    std::string name = "krelo-" + std::to_string(::geteuid());
    std::filesystem::path dir = std::filesystem::path("/tmp") / name;
    ::mkdir(dir.c_str(), 0700);
    // The result of mkdir is not needed: this check decides alike for a new directory, one left by
    // an earlier run and a failed creation.
    if (is_private_directory(dir)) return dir;
    return std::filesystem::path("/dev/null") / name;
}

namespace {

constexpr const char* kNamingVariables[] = {kSupportDirVariable, kSecretFallbackDirVariable, kXpcServiceDirVariable};

// Device and inode together identify a file, so different spellings of a path, or a link to it,
// still match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Unset, refused and nonexistent directories are passed over. When two variables name the same
// directory, the earlier one in kNamingVariables is returned.
std::optional<std::string> naming_variable_of(const struct stat& dir) {
    for (const char* name : kNamingVariables) {
        auto named = named_directory(name);
        struct stat st{};
        if (named && *named && ::stat((*named)->c_str(), &st) == 0 && same_file(st, dir)) return name;
    }
    return std::nullopt;
}

std::unexpected<protocol::Error> refuse(const std::string& variable, const std::filesystem::path& dir,
                                        const char* why) {
    return protocol::fail(PrivateDirectoryStep::Refuse,
                          "refusing " + variable + " " + protocol::text::lossy_utf8(dir.native()) + ": " + why);
}

}  // namespace

protocol::Result<std::optional<std::filesystem::path>> named_directory(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return std::nullopt;
    if (std::string_view(variable) == kSupportDirVariable && !protocol::text::is_valid_utf8(value))
        return std::nullopt;
    if (value[0] != '/') return refuse(variable, value, "not an absolute path");
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> named_directory_or_refused(const char* variable) {
    auto named = named_directory(variable);
    // KRELO_XPC_SERVICE_DIR=state, for example, becomes
    // /dev/null/KRELO_XPC_SERVICE_DIR-not-absolute.
    if (!named) return std::filesystem::path("/dev/null") / (std::string(variable) + "-not-absolute");
    return std::move(*named);
}

protocol::Status check_named_directories() {
    for (const char* name : kNamingVariables)
        if (auto named = named_directory(name); !named) return std::unexpected(std::move(named.error()));
    return {};
}

std::optional<std::string> naming_variable(const std::filesystem::path& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    return naming_variable_of(st);
}

protocol::Status ensure_private_directory(const std::filesystem::path& dir) {
    struct stat st{};
    // Only a missing path leads to creation; another failure, such as a denied search, is
    // reported. stat follows links, so a linked directory is judged by its target.
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return protocol::fail(PrivateDirectoryStep::Create, os_error_text(errno));
        if (dir.has_parent_path())
            if (const int err = make_directories(dir.parent_path()); err != 0)
                return protocol::fail(PrivateDirectoryStep::Create, os_error_text(err));
        if (::mkdir(dir.c_str(), 0700) == 0) return {};
        // Another process created it meanwhile: check it like any existing one.
        if (errno != EEXIST || ::stat(dir.c_str(), &st) != 0)
            return protocol::fail(PrivateDirectoryStep::Create, os_error_text(errno));
    }
    // Reached only for a directory that already existed or that another process just made; one
    // created above has returned already, even if the user named it.
    if (auto variable = naming_variable_of(st)) {
        // Someone else's or a shared directory stays as it is: a chmod here
        // could lock every other user out of it (a named /tmp).
        if (!S_ISDIR(st.st_mode)) return refuse(*variable, dir, "not a directory");
        if (st.st_uid != ::geteuid() && st.st_uid != 0) return refuse(*variable, dir, "owned by another user");
        // Reading by others is tolerated here: 0755 passes, while 0775 is refused because its
        // group write bit remains.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return refuse(*variable, dir, "group or other users can write to it; name a directory only you can write to");
        return {};
    }
    if (!S_ISDIR(st.st_mode)) return protocol::fail(PrivateDirectoryStep::Create, os_error_text(ENOTDIR));
    // The mask includes the setuid, setgid and sticky bits, so 02700 is reset too. A directory
    // already at exactly 0700 needs no chmod.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return protocol::fail(PrivateDirectoryStep::Restrict, os_error_text(errno));
    return {};
}

}  // namespace krelo::core
