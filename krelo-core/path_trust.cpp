#include "krelo-core/path_trust.h"

#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <vector>

#include "krelo-core/atomic_file.h"
#include "krelo-core/platform/user_groups.h"

namespace krelo::core {
namespace {

namespace fs = std::filesystem;

// The kernel's own bound on the links one lookup follows.
constexpr int kMaxLinks = 40;

bool own_or_roots(uid_t uid) { return uid == ::geteuid() || uid == 0; }

bool trusted_owner(uid_t uid) { return own_or_roots(uid) || platform::is_administrator(uid); }

std::optional<std::string> owner_fault(const struct stat& st) {
    if (trusted_owner(st.st_uid)) return std::nullopt;
    return "owned by another user (uid " + std::to_string(st.st_uid) + ")";
}

// A link's own mode bits mean nothing: only its folder decides who can
// change it.
std::optional<std::string> write_fault(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return std::nullopt;
    if ((st.st_mode & S_IWOTH) != 0) return std::string("writable by other users");
    if ((st.st_mode & S_IWGRP) != 0 && !platform::is_administrators_group(st.st_gid) &&
        !platform::group_has_no_member_but(st.st_gid, ::geteuid()))
        return "writable by its group (gid " + std::to_string(st.st_gid) + "), which has other members";
    return std::nullopt;
}

protocol::Error refusal(PathTrustError kind, const fs::path& at, std::string reason) {
    return protocol::Error(kind, at.string() + ": " + reason);
}

// A folder on the way, and the first thing on the way to it another account
// could change ("path: reason"), if any.
struct Folder {
    fs::path path;
    struct stat st {};
    std::optional<std::string> fault;
};

// What could change the entry `entry` (none: a name not there yet) names
// in `folder`: anything on the way to the folder, the folder's owner, or who
// can write to it, unless it is sticky and the entry is this user's or
// root's, so that no one else can take that name away.
std::optional<std::string> place_fault(const Folder& folder, const struct stat* entry) {
    if (folder.fault) return folder.fault;
    if (auto owner = owner_fault(folder.st)) return folder.path.string() + ": " + *owner;
    if (auto writers = write_fault(folder.st)) {
        const bool kept_by_sticky_bit =
            (folder.st.st_mode & S_ISVTX) != 0 && (entry == nullptr || own_or_roots(entry->st_uid));
        if (!kept_by_sticky_bit) return folder.path.string() + ": " + *writers;
    }
    return std::nullopt;
}

// Where a walk ended: the resolved path and its entry (none when the last
// name is missing), and the first thing another account could change on
// the way, links included.
struct Reached {
    fs::path path;
    std::optional<struct stat> st;
    std::optional<std::string> fault;
    bool through_link = false;
};

std::deque<std::string> names_of(const fs::path& path) {
    std::deque<std::string> out;
    for (const auto& part : path.relative_path()) out.push_back(part.string());
    return out;
}

bool only_empty_names(const std::deque<std::string>& names) {
    for (const auto& n : names)
        if (!n.empty() && n != ".") return false;
    return true;
}

protocol::Result<fs::path> read_link(const fs::path& link) {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(refusal(PathTrustError::Unresolved, link, os_error_text(errno)));
        if (static_cast<std::size_t>(n) < buffer.size()) return fs::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
        buffer.resize(buffer.size() * 2);
    }
}

// Resolves `path` one name at a time. With `stop_at_untrusted_link`, a link
// another account could have planted or changed ends the walk with its
// refusal; without, it is the walk's fault and the walk goes on.
protocol::Result<Reached> walk(const fs::path& path, bool stop_at_untrusted_link) {
    if (!path.is_absolute()) return std::unexpected(refusal(PathTrustError::Unresolved, path, "not an absolute path"));
    std::vector<Folder> way(1);
    way[0].path = "/";
    if (::lstat("/", &way[0].st) != 0) return std::unexpected(refusal(PathTrustError::Unresolved, "/", os_error_text(errno)));
    std::deque<std::string> names = names_of(path);
    std::optional<std::string> link_fault;
    int links = 0;
    bool through_link = false;
    while (!names.empty()) {
        const std::string name = std::move(names.front());
        names.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (way.size() > 1) way.pop_back();
            continue;
        }
        const Folder& folder = way.back();
        const fs::path next = folder.path / name;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            const int err = errno;
            if (err == ENOENT && only_empty_names(names))
                return Reached{next, std::nullopt, link_fault ? link_fault : place_fault(folder, nullptr), through_link};
            return std::unexpected(refusal(PathTrustError::Unresolved, next, os_error_text(err)));
        }
        std::optional<std::string> fault = place_fault(folder, &st);
        if (S_ISLNK(st.st_mode)) {
            std::optional<std::string> refused;
            if (fault) refused = next.string() + ": " + *fault;
            else if (auto owner = owner_fault(st)) refused = next.string() + ": a link " + *owner;
            if (refused) {
                if (stop_at_untrusted_link) return std::unexpected(protocol::Error(PathTrustError::Untrusted, *refused));
                if (!link_fault) link_fault = refused;
            }
            if (++links > kMaxLinks) return std::unexpected(refusal(PathTrustError::Unresolved, path, os_error_text(ELOOP)));
            KRELO_TRY(fs::path target, read_link(next));
            if (target.is_absolute()) way.resize(1);
            std::deque<std::string> ahead = names_of(target);
            names.insert(names.begin(), ahead.begin(), ahead.end());
            through_link = true;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            way.push_back(Folder{next, st, fault});
            continue;
        }
        if (!only_empty_names(names))
            return std::unexpected(refusal(PathTrustError::Unresolved, next, os_error_text(ENOTDIR)));
        return Reached{next, st, link_fault ? link_fault : fault, through_link};
    }
    const Folder& last = way.back();
    return Reached{last.path, last.st, link_fault ? link_fault : last.fault, through_link};
}

// The strict form: the entry is of the kind asked for, and nothing on the
// way to it, nor the entry itself, can be changed by another account.
protocol::Result<fs::path> trusted_entry(const fs::path& path, bool folder) {
    KRELO_TRY(Reached reached, walk(path, false));
    if (!reached.st) return std::unexpected(refusal(PathTrustError::Unresolved, reached.path, os_error_text(ENOENT)));
    if (folder && !S_ISDIR(reached.st->st_mode))
        return std::unexpected(refusal(PathTrustError::Unresolved, reached.path, os_error_text(ENOTDIR)));
    if (!folder && !S_ISREG(reached.st->st_mode))
        return std::unexpected(refusal(PathTrustError::Unresolved, reached.path, "not a regular file"));
    if (reached.fault) return std::unexpected(protocol::Error(PathTrustError::Untrusted, *reached.fault));
    if (auto own = untrusted_because(*reached.st))
        return std::unexpected(refusal(PathTrustError::Untrusted, reached.path, *own));
    return reached.path;
}

}  // namespace

std::optional<std::string> untrusted_because(const struct stat& st) {
    if (auto owner = owner_fault(st)) return owner;
    return write_fault(st);
}

protocol::Result<fs::path> trusted_program_path(const fs::path& path) { return trusted_entry(path, false); }

protocol::Result<fs::path> trusted_folder_path(const fs::path& path) { return trusted_entry(path, true); }

protocol::Result<fs::path> follow_trusted_links(const fs::path& path) {
    KRELO_TRY(Reached reached, walk(path, true));
    if (!reached.st && reached.through_link)
        return std::unexpected(protocol::Error(PathTrustError::Unresolved, "dangling symbolic link to " + reached.path.string()));
    return reached.path;
}

}  // namespace krelo::core
