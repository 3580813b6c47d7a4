// Who besides a file's owner can change it: the system's user and group
// records, read afresh on every call. The stand-in reads them through the C
// library (passwd and group); a macOS build asks the same of Directory
// Services through the same calls, with `admin` and `wheel` as the
// administrators' groups.
#pragma once

#include <sys/types.h>

namespace krelo::platform {

// The administrators' groups, whose members can become root: here root's own
// group and `sudo`; on macOS `admin` and `wheel`.
bool is_administrators_group(gid_t gid);

// Whether `uid` is in one of the administrators' groups, by its own group or
// by the group's list of members.
bool is_administrator(uid_t uid);

// Whether no account but `uid` is in the group, by its own group or by the
// group's list of members: a user's private group, or a group nobody is in.
// False when the group has no record, as its members cannot be listed.
bool group_has_no_member_but(gid_t gid, uid_t uid);

}  // namespace krelo::platform
