// Who besides an entry's owner and "others" may write to it: its group by
// the mode bits, and every account and group its access ACL names. Linux
// keeps a POSIX ACL, read here through libacl: with an ACL the mode's group
// bits are the mask, so an entry whose group bits lack write has no other
// writer, and only then is the ACL read at all (a filesystem without ACLs
// has none). A macOS build reads the extended ACL with acl_get_link_np and
// counts every allow entry granting write, append, add_file,
// add_subdirectory or delete_child; there the mode bits say nothing of the
// ACL. A link has no ACL of its own: none is read through one.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "protocol/result.h"

namespace krelo::platform {

struct EntryWriters {
    bool owning_group = false;  // the entry's own group (after the mask)
    std::vector<uid_t> users;   // accounts the ACL names (after the mask)
    std::vector<gid_t> groups;  // groups the ACL names (after the mask)
};

// The writers of the entry at `path`, which `st` (from lstat) describes. An
// error when it has an ACL that cannot be read: who may write is then not
// known.
protocol::Result<EntryWriters> entry_writers(const std::filesystem::path& path, const struct stat& st);

}  // namespace krelo::platform
