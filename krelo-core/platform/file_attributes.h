// What a file carries besides its bytes, owner, group and mode: its extended
// attributes, the access control list among them, carried over to a file
// that replaces it, as editors keep them. The stand-in uses llistxattr /
// lgetxattr on the file and flistxattr / fsetxattr / fremovexattr on its
// replacement; Linux keeps the POSIX ACL as the `system.posix_acl_access`
// attribute, so it comes along with the rest. A macOS build opens the file
// (O_RDONLY | O_NOFOLLOW) and calls fcopyfile(from, to, NULL,
// COPYFILE_XATTR | COPYFILE_ACL), which keeps Finder tags, `com.apple.*`
// attributes and the ACL the same way.
#pragma once

#include <filesystem>
#include <string_view>

namespace krelo::platform {

// Whether the system itself gives every new file this attribute (a security
// label: `security.*` here, SELinux's and the capabilities among them), so
// that it is left to the system rather than copied.
bool attribute_set_by_system(std::string_view name);

// Gives the open file `to` exactly the extended attributes of the file at
// `from` (no link followed): each of `from`'s set to its value, and any
// `to` has that `from` lacks (one inherited from a folder's default ACL)
// removed; attributes set by the system are left alone on both. A
// filesystem without extended attributes has none to carry. 0, or the errno
// of the step that failed.
int copy_extended_attributes(const std::filesystem::path& from, int to);

}  // namespace krelo::platform
