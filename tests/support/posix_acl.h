// POSIX ACLs as the kernel keeps them in the `system.posix_acl_access` and
// `system.posix_acl_default` attributes, built and read here without libacl:
// a version (2), then (tag, permissions, id) entries in the order of their
// tags, each 8 bytes, little-endian.
#pragma once

#include <sys/types.h>
#include <sys/xattr.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace krelo::testing {

inline constexpr std::uint16_t kAclUser = 0x02;
inline constexpr std::uint16_t kAclGroup = 0x08;
inline constexpr std::uint16_t kAclMask = 0x10;

// A named entry: a user (kAclUser) or a group (kAclGroup) and its permissions.
struct AclGrant {
    std::uint16_t tag;
    std::uint32_t id;
    unsigned perm;
};

// The ACL of a file of mode `mode` that also grants each of `grants` (named
// users first, then named groups, each kind by ascending id, as the kernel
// wants them) with the mask `mask`, or else the mask letting every grant
// through. Setting it makes the mode's group bits the mask.
inline std::string posix_acl_bytes_granting(mode_t mode, const std::vector<AclGrant>& grants,
                                            std::optional<unsigned> mask = std::nullopt) {
    std::string out;
    const auto put = [&](auto value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); };
    const auto entry = [&](std::uint16_t tag, unsigned p, std::uint32_t id) {
        put(tag);
        put(static_cast<std::uint16_t>(p));
        put(id);
    };
    constexpr std::uint32_t kUndefined = ~std::uint32_t{0};
    unsigned through = (mode >> 3) & 7;
    for (const auto& g : grants) through |= g.perm;
    put(std::uint32_t{2});
    entry(0x01, (mode >> 6) & 7, kUndefined);  // the owner
    for (const auto& g : grants)
        if (g.tag == kAclUser) entry(kAclUser, g.perm, g.id);
    entry(0x04, (mode >> 3) & 7, kUndefined);  // the owning group
    for (const auto& g : grants)
        if (g.tag == kAclGroup) entry(kAclGroup, g.perm, g.id);
    entry(kAclMask, mask.value_or(through), kUndefined);
    entry(0x20, mode & 7, kUndefined);  // others
    return out;
}

// The ACL of a file of mode `mode` that also grants `user` the permissions
// `perm` (the mask letting them through).
inline std::string posix_acl_bytes(mode_t mode, uid_t user, unsigned perm) {
    return posix_acl_bytes_granting(mode, {{kAclUser, user, perm}});
}

// The permissions of the entry with `tag` (and `id`, for a named one).
inline std::optional<unsigned> posix_acl_entry(const std::string& acl, std::uint16_t tag,
                                               std::uint32_t id = ~std::uint32_t{0}) {
    for (std::size_t at = 4; at + 8 <= acl.size(); at += 8) {
        std::uint16_t t = 0, p = 0;
        std::uint32_t i = 0;
        std::memcpy(&t, acl.data() + at, 2);
        std::memcpy(&p, acl.data() + at + 2, 2);
        std::memcpy(&i, acl.data() + at + 4, 4);
        if (t == tag && (tag != kAclUser || i == id)) return p;
    }
    return std::nullopt;
}

// An extended attribute of the file (no link followed), none when unset.
inline std::optional<std::string> file_attribute(const std::filesystem::path& file, const char* name) {
    char buffer[4096];
    const ssize_t n = ::lgetxattr(file.c_str(), name, buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

inline bool set_file_attribute(const std::filesystem::path& file, const char* name, const std::string& value) {
    return ::lsetxattr(file.c_str(), name, value.data(), value.size(), 0) == 0;
}

}  // namespace krelo::testing
