#include "krelo-core/platform/user_groups.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace krelo::platform {
namespace {

constexpr const char* kAdministratorsGroupNames[] = {"sudo"};

struct GroupRecord {
    gid_t gid = 0;
    std::vector<std::string> members;
};

std::optional<GroupRecord> copy_group(const struct group* g) {
    if (g == nullptr) return std::nullopt;
    GroupRecord out{g->gr_gid, {}};
    for (char** m = g->gr_mem; m != nullptr && *m != nullptr; ++m) out.members.emplace_back(*m);
    return out;
}

// The reentrant lookups need a buffer; a large group may need more than the
// suggested size, so it grows on ERANGE.
template <class Lookup>
std::optional<GroupRecord> group_record(Lookup lookup) {
    std::vector<char> buffer(16 * 1024);
    for (;;) {
        struct group g {};
        struct group* found = nullptr;
        const int err = lookup(&g, buffer.data(), buffer.size(), &found);
        if (err == ERANGE && buffer.size() < (16u << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (err != 0) return std::nullopt;
        return copy_group(found);
    }
}

std::optional<GroupRecord> group_by_gid(gid_t gid) {
    return group_record([gid](struct group* g, char* b, std::size_t n, struct group** r) {
        return ::getgrgid_r(gid, g, b, n, r);
    });
}

std::optional<GroupRecord> group_by_name(const char* name) {
    return group_record([name](struct group* g, char* b, std::size_t n, struct group** r) {
        return ::getgrnam_r(name, g, b, n, r);
    });
}

struct UserRecord {
    std::string name;
    gid_t gid = 0;
};

std::optional<UserRecord> user_by_uid(uid_t uid) {
    std::vector<char> buffer(16 * 1024);
    struct passwd p {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &p, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return UserRecord{found->pw_name, found->pw_gid};
}

bool listed(const GroupRecord& group, const std::string& name) {
    for (const auto& m : group.members)
        if (m == name) return true;
    return false;
}

std::vector<GroupRecord> administrators_groups() {
    std::vector<GroupRecord> out;
    if (auto root = group_by_gid(0)) out.push_back(std::move(*root));
    for (const char* name : kAdministratorsGroupNames)
        if (auto g = group_by_name(name)) out.push_back(std::move(*g));
    return out;
}

// The enumeration of every account shares one cursor in the C library.
std::mutex g_passwd_walk;

// Whether an account other than `uid` has `gid` as its own group; true when
// the accounts cannot be walked to the end.
bool another_account_has_group(gid_t gid, uid_t uid) {
    std::lock_guard lock(g_passwd_walk);
    ::setpwent();
    std::vector<char> buffer(16 * 1024);
    bool found = false;
    for (;;) {
        struct passwd p {};
        struct passwd* next = nullptr;
        const int err = ::getpwent_r(&p, buffer.data(), buffer.size(), &next);
        if (err == ERANGE && buffer.size() < (16u << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (err == ENOENT || (err == 0 && next == nullptr)) break;
        if (err != 0) {
            found = true;
            break;
        }
        if (next->pw_gid == gid && next->pw_uid != uid) {
            found = true;
            break;
        }
    }
    ::endpwent();
    return found;
}

}  // namespace

bool is_administrators_group(gid_t gid) {
    if (gid == 0) return true;
    for (const char* name : kAdministratorsGroupNames)
        if (auto g = group_by_name(name); g && g->gid == gid) return true;
    return false;
}

bool is_administrator(uid_t uid) {
    if (uid == 0) return true;
    auto user = user_by_uid(uid);
    if (!user) return false;
    for (const auto& group : administrators_groups())
        if (user->gid == group.gid || listed(group, user->name)) return true;
    return false;
}

bool group_has_no_member_but(gid_t gid, uid_t uid) {
    auto group = group_by_gid(gid);
    if (!group) return false;
    auto user = user_by_uid(uid);
    for (const auto& m : group->members)
        if (!user || m != user->name) return false;
    return !another_account_has_group(gid, uid);
}

}  // namespace krelo::platform
