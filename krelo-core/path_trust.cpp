#include "krelo-core/path_trust.h"

#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <vector>

#include "krelo-core/atomic_file.h"
#include "krelo-core/platform/access_acl.h"
#include "krelo-core/platform/user_groups.h"

namespace krelo::core {
namespace {

namespace fs = std::filesystem;

// The kernel's own bound on the links one lookup follows.
constexpr int kMaxLinks = 40;

bool own_or_roots(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// An account that may own what is trusted, or write to it.
bool trusted_owner(uid_t uid) { return own_or_roots(uid) || platform::is_administrator(uid); }

// A group that may write to what is trusted.
bool trusted_group(gid_t gid) {
    return platform::is_administrators_group(gid) || platform::group_is_private_to(gid, ::geteuid());
}

std::string owned_by_another(uid_t uid) { return "owned by another user (uid " + std::to_string(uid) + ")"; }

std::optional<std::string> owner_fault(const struct stat& st) {
    if (trusted_owner(st.st_uid)) return std::nullopt;
    return owned_by_another(st.st_uid);
}

// A link's own mode bits mean nothing: only its folder decides who can
// change it.
std::optional<std::string> write_fault(const fs::path& path, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return std::nullopt;
    if ((st.st_mode & S_IWOTH) != 0) return std::string("writable by other users");
    auto writers = platform::entry_writers(path, st);
    if (!writers) return writers.error().message();
    if (writers->owning_group && !trusted_group(st.st_gid))
        return "writable by its group (gid " + std::to_string(st.st_gid) + "), which has other members";
    for (uid_t uid : writers->users)
        if (!trusted_owner(uid)) return "writable by another user (uid " + std::to_string(uid) + ") through its ACL";
    for (gid_t gid : writers->groups)
        if (!trusted_group(gid))
            return "writable by a group (gid " + std::to_string(gid) + ") through its ACL, which has other members";
    return std::nullopt;
}

protocol::Error refusal(PathTrustError kind, const fs::path& at, std::string reason) {
    return protocol::Error(kind, at.string() + ": " + reason);
}

// A folder on the way, and the first thing on the way to it, its own place
// in the folder above included, another account could change ("path:
// reason"), if any: worked out only when something asks, once.
struct Folder {
    fs::path path;
    struct stat st {};
    std::optional<std::optional<std::string>> fault;
};
using Way = std::vector<Folder>;

// What could change an entry (`entry`, none: a name not there yet) of the
// folder way[at], whose own fault is known: anything on the way to the
// folder, its owner, or who can write to it, unless it is sticky and the
// entry is this user's or root's, so that no one else can take that name
// away.
std::optional<std::string> place_fault_below_known(const Way& way, std::size_t at, const struct stat* entry) {
    const Folder& folder = way[at];
    if (*folder.fault) return *folder.fault;
    if (auto owner = owner_fault(folder.st)) return folder.path.string() + ": " + *owner;
    if (auto writers = write_fault(folder.path, folder.st)) {
        const bool kept_by_sticky_bit =
            (folder.st.st_mode & S_ISVTX) != 0 && (entry == nullptr || own_or_roots(entry->st_uid));
        if (!kept_by_sticky_bit) return folder.path.string() + ": " + *writers;
    }
    return std::nullopt;
}

// The fault of way[at], working out those of the folders above it first
// ("/" has no place of its own: what its entries' places say covers it).
const std::optional<std::string>& folder_fault(Way& way, std::size_t at) {
    std::size_t known = at;
    while (known > 0 && !way[known].fault) --known;
    if (!way[0].fault) way[0].fault = std::optional<std::string>{};
    for (std::size_t i = known + 1; i <= at; ++i)
        if (!way[i].fault) way[i].fault = place_fault_below_known(way, i - 1, &way[i].st);
    return *way[at].fault;
}

std::optional<std::string> place_fault(Way& way, std::size_t at, const struct stat* entry) {
    folder_fault(way, at);
    return place_fault_below_known(way, at, entry);
}

// How a walk goes: Judge resolves the whole path and keeps the first link
// another account could have changed as its fault; FollowTrusted ends at
// such a link with its refusal and judges nothing else; UpToMissing judges
// as Judge does and ends at the folder that holds the first missing name.
enum class WalkMode { Judge, FollowTrusted, UpToMissing };

// Where a walk ended: the resolved path and its entry (none when the last
// name is missing), the folders on the way to it (the entry itself last
// when it is a folder), and the first link on the way another account
// could have changed.
struct Reached {
    fs::path path;
    std::optional<struct stat> st;
    Way way;
    bool entry_is_last_folder = false;
    std::optional<std::string> link_fault;
    bool through_link = false;
    bool stopped_at_missing = false;
};

// The first thing on the way, links included, another account could change.
std::optional<std::string> fault_of(Reached& reached) {
    if (reached.link_fault) return reached.link_fault;
    const std::size_t last = reached.way.size() - 1;
    if (reached.entry_is_last_folder) return folder_fault(reached.way, last);
    return place_fault(reached.way, last, reached.st ? &*reached.st : nullptr);
}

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

// Resolves `path` one name at a time.
protocol::Result<Reached> walk(const fs::path& path, WalkMode mode) {
    if (!path.is_absolute()) return std::unexpected(refusal(PathTrustError::Unresolved, path, "not an absolute path"));
    Reached out;
    Way& way = out.way;
    way.resize(1);
    way[0].path = "/";
    if (::lstat("/", &way[0].st) != 0) return std::unexpected(refusal(PathTrustError::Unresolved, "/", os_error_text(errno)));
    std::deque<std::string> names = names_of(path);
    int links = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.front());
        names.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (way.size() > 1) way.pop_back();
            continue;
        }
        const fs::path next = way.back().path / name;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            const int err = errno;
            if (err == ENOENT && mode == WalkMode::UpToMissing) {
                for (const auto& n : names)
                    if (n == "..")
                        return std::unexpected(refusal(PathTrustError::Unresolved, next,
                                                       os_error_text(err) + ", and a '..' after it cannot be resolved"));
                out.path = way.back().path;
                out.st = way.back().st;
                out.entry_is_last_folder = true;
                out.stopped_at_missing = true;
                return out;
            }
            if (err == ENOENT && only_empty_names(names)) {
                out.path = next;
                return out;
            }
            return std::unexpected(refusal(PathTrustError::Unresolved, next, os_error_text(err)));
        }
        if (S_ISLNK(st.st_mode)) {
            // Judged when the answer uses it: every link when following
            // only trusted ones, the first refused one otherwise.
            if (mode == WalkMode::FollowTrusted || !out.link_fault) {
                std::optional<std::string> refused;
                if (auto fault = place_fault(way, way.size() - 1, &st)) refused = next.string() + ": " + *fault;
                else if (auto owner = owner_fault(st)) refused = next.string() + ": a link " + *owner;
                if (refused && mode == WalkMode::FollowTrusted)
                    return std::unexpected(protocol::Error(PathTrustError::Untrusted, *refused));
                out.link_fault = std::move(refused);
            }
            if (++links > kMaxLinks) return std::unexpected(refusal(PathTrustError::Unresolved, path, os_error_text(ELOOP)));
            KRELO_TRY(fs::path target, read_link(next));
            if (target.is_absolute()) way.resize(1);
            std::deque<std::string> ahead = names_of(target);
            names.insert(names.begin(), ahead.begin(), ahead.end());
            out.through_link = true;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            way.push_back(Folder{next, st, std::nullopt});
            continue;
        }
        if (!only_empty_names(names))
            return std::unexpected(refusal(PathTrustError::Unresolved, next, os_error_text(ENOTDIR)));
        out.path = next;
        out.st = st;
        return out;
    }
    out.path = way.back().path;
    out.st = way.back().st;
    out.entry_is_last_folder = true;
    return out;
}

// The folder or file reached passes: nothing on the way to it can be
// changed by another account (judged first, so that the entry's own ACL is
// read only in a folder no one else can change), nor the entry itself.
protocol::Status passes(Reached& reached) {
    if (auto fault = fault_of(reached)) return std::unexpected(protocol::Error(PathTrustError::Untrusted, *fault));
    if (auto own = untrusted_because(reached.path, *reached.st))
        return std::unexpected(refusal(PathTrustError::Untrusted, reached.path, *own));
    return {};
}

// The strict form: the entry is of the kind asked for, and passes.
protocol::Result<fs::path> trusted_entry(const fs::path& path, bool folder) {
    KRELO_TRY(Reached reached, walk(path, WalkMode::Judge));
    if (!reached.st) return std::unexpected(refusal(PathTrustError::Unresolved, reached.path, os_error_text(ENOENT)));
    if (folder && !S_ISDIR(reached.st->st_mode))
        return std::unexpected(refusal(PathTrustError::Unresolved, reached.path, os_error_text(ENOTDIR)));
    if (!folder && !S_ISREG(reached.st->st_mode))
        return std::unexpected(refusal(PathTrustError::Unresolved, reached.path, "not a regular file"));
    KRELO_TRY_VOID(passes(reached));
    return reached.path;
}

}  // namespace

std::optional<std::string> untrusted_because(const fs::path& path, const struct stat& st) {
    if (auto owner = owner_fault(st)) return owner;
    return write_fault(path, st);
}

std::optional<NotPrivate> not_private_because(const fs::path& path, const struct stat& st) {
    const uid_t user = ::geteuid();
    if (st.st_uid != user) return NotPrivate{NotPrivateKind::AnotherOwner, owned_by_another(st.st_uid)};
    if (S_ISLNK(st.st_mode)) return std::nullopt;  // its owner alone chose where it leads
    auto others = [](std::string reason) { return NotPrivate{NotPrivateKind::OtherWriters, std::move(reason)}; };
    if ((st.st_mode & S_IWOTH) != 0) return others("writable by other users");
    auto writers = platform::entry_writers(path, st);
    if (!writers) return others(writers.error().message());
    if (writers->owning_group) return others("writable by its group (gid " + std::to_string(st.st_gid) + ")");
    for (uid_t uid : writers->users)
        if (uid != user) return others("writable by another user (uid " + std::to_string(uid) + ") through its ACL");
    if (!writers->groups.empty())
        return others("writable by a group (gid " + std::to_string(writers->groups.front()) + ") through its ACL");
    return std::nullopt;
}

protocol::Result<fs::path> trusted_program_path(const fs::path& path) { return trusted_entry(path, false); }

protocol::Result<fs::path> trusted_folder_path(const fs::path& path) { return trusted_entry(path, true); }

protocol::Result<fs::path> trusted_folder_of_missing(const fs::path& path) {
    KRELO_TRY(Reached reached, walk(path, WalkMode::UpToMissing));
    if (!reached.stopped_at_missing)
        return std::unexpected(refusal(PathTrustError::Unresolved, reached.path, os_error_text(EEXIST)));
    KRELO_TRY_VOID(passes(reached));
    return reached.path;
}

protocol::Result<fs::path> follow_trusted_links(const fs::path& path) {
    KRELO_TRY(Reached reached, walk(path, WalkMode::FollowTrusted));
    if (!reached.st && reached.through_link)
        return std::unexpected(protocol::Error(PathTrustError::Unresolved, "dangling symbolic link to " + reached.path.string()));
    return reached.path;
}

}  // namespace krelo::core
