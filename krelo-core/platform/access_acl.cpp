#include "krelo-core/platform/access_acl.h"

#include <fcntl.h>
#include <sys/acl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "krelo-core/atomic_file.h"

#ifdef __APPLE__
#include <membership.h>
#else
#include <acl/libacl.h>
#include <sys/xattr.h>
#endif

namespace krelo::platform {
namespace {

protocol::Error unreadable(const std::string& why) { return protocol::Error("its ACL cannot be read (" + why + ")"); }

// Frees what libacl hands out, whichever way the reading ends.
class AclHandle {
public:
    explicit AclHandle(acl_t acl) : acl_(acl) {}
    ~AclHandle() {
        if (acl_ != nullptr) ::acl_free(acl_);
    }
    AclHandle(const AclHandle&) = delete;
    AclHandle& operator=(const AclHandle&) = delete;
    acl_t get() const { return acl_; }

private:
    acl_t acl_;
};

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

#ifdef __APPLE__

// Every right that lets an account change a file, or what a folder holds.
constexpr acl_perm_t kWritingRights[] = {ACL_WRITE_DATA, ACL_APPEND_DATA, ACL_ADD_FILE, ACL_ADD_SUBDIRECTORY,
                                         ACL_DELETE_CHILD};

protocol::Result<EntryWriters> acl_writers(const std::filesystem::path& path, const struct stat& st) {
    EntryWriters out;
    out.owning_group = (st.st_mode & S_IWGRP) != 0;
    AclHandle acl(::acl_get_link_np(path.c_str(), ACL_TYPE_EXTENDED));
    if (acl.get() == nullptr) {
        if (errno == ENOENT || errno == ENOTSUP) return out;  // none, or a volume without ACLs
        return std::unexpected(unreadable(core::os_error_text(errno)));
    }
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
        if (::acl_get_entry(acl.get(), which, &entry) != 0) break;
        acl_tag_t tag{};
        if (::acl_get_tag_type(entry, &tag) != 0) return std::unexpected(unreadable(core::os_error_text(errno)));
        if (tag != ACL_EXTENDED_ALLOW) continue;
        acl_permset_t rights = nullptr;
        if (::acl_get_permset(entry, &rights) != 0) return std::unexpected(unreadable(core::os_error_text(errno)));
        bool writes = false;
        for (acl_perm_t right : kWritingRights) writes = writes || ::acl_get_perm_np(rights, right) == 1;
        if (!writes) continue;
        auto* who = static_cast<guid_t*>(::acl_get_qualifier(entry));
        if (who == nullptr) return std::unexpected(unreadable(core::os_error_text(errno)));
        id_t id = 0;
        int kind = 0;
        const int err = ::mbr_uuid_to_id(who->g_guid, &id, &kind);
        ::acl_free(who);
        if (err != 0) return std::unexpected(unreadable("an entry names no known account"));
        if (kind == ID_TYPE_UID) out.users.push_back(static_cast<uid_t>(id));
        else if (kind == ID_TYPE_GID) out.groups.push_back(static_cast<gid_t>(id));
        else return std::unexpected(unreadable("an entry names no known account"));
    }
    return out;
}

#else

constexpr const char* kAccessAclAttribute = "system.posix_acl_access";

// Whether the ACL's entry grants write.
protocol::Result<bool> entry_writes(acl_entry_t entry) {
    acl_permset_t rights = nullptr;
    if (::acl_get_permset(entry, &rights) != 0) return std::unexpected(unreadable(core::os_error_text(errno)));
    const int writes = ::acl_get_perm(rights, ACL_WRITE);
    if (writes < 0) return std::unexpected(unreadable(core::os_error_text(errno)));
    return writes == 1;
}

// The ACL of the entry itself: opened without following a link and checked
// to be the entry `st` describes, then read through its descriptor's name
// (libacl reads no ACL through an O_PATH descriptor).
protocol::Result<EntryWriters> acl_writers(const std::filesystem::path& path, const struct stat& st) {
    const Descriptor fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0) return std::unexpected(unreadable(core::os_error_text(errno)));
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return std::unexpected(unreadable("it was replaced"));
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd.get());
    const AclHandle acl(::acl_get_file(by_descriptor.c_str(), ACL_TYPE_ACCESS));
    if (acl.get() == nullptr) return std::unexpected(unreadable(core::os_error_text(errno)));

    bool mask_writes = true;  // no mask: no named entries either
    bool group_writes = false;
    std::vector<uid_t> users;
    std::vector<gid_t> groups;
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
        const int got = ::acl_get_entry(acl.get(), which, &entry);
        if (got == 0) break;
        if (got < 0) return std::unexpected(unreadable(core::os_error_text(errno)));
        acl_tag_t tag{};
        if (::acl_get_tag_type(entry, &tag) != 0) return std::unexpected(unreadable(core::os_error_text(errno)));
        if (tag == ACL_USER_OBJ || tag == ACL_OTHER) continue;  // the mode's owner and others bits
        KRELO_TRY(bool writes, entry_writes(entry));
        if (tag == ACL_MASK) {
            mask_writes = writes;
            continue;
        }
        if (tag == ACL_GROUP_OBJ) {
            group_writes = writes;
            continue;
        }
        if (!writes) continue;
        void* who = ::acl_get_qualifier(entry);
        if (who == nullptr) return std::unexpected(unreadable(core::os_error_text(errno)));
        if (tag == ACL_USER) users.push_back(*static_cast<uid_t*>(who));
        else if (tag == ACL_GROUP) groups.push_back(*static_cast<gid_t*>(who));
        ::acl_free(who);
    }
    EntryWriters out;
    if (!mask_writes) return out;
    out.owning_group = group_writes;
    out.users = std::move(users);
    out.groups = std::move(groups);
    return out;
}

#endif

}  // namespace

protocol::Result<EntryWriters> entry_writers(const std::filesystem::path& path, const struct stat& st) {
    EntryWriters out;
    if (S_ISLNK(st.st_mode)) return out;
#ifdef __APPLE__
    return acl_writers(path, st);
#else
    // With or without an ACL the group bits bound every writer but the
    // owner and others: lacking write there, nothing else needs reading.
    if ((st.st_mode & S_IWGRP) == 0) return out;
    out.owning_group = true;
    // The common case, no ACL beyond the mode bits, costs one probe.
    if (::lgetxattr(path.c_str(), kAccessAclAttribute, nullptr, 0) < 0) {
        if (errno == ENODATA || errno == ENOTSUP) return out;  // none, or a filesystem without ACLs
        return std::unexpected(unreadable(core::os_error_text(errno)));
    }
    return acl_writers(path, st);
#endif
}

}  // namespace krelo::platform
