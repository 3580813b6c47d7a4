// The one rule for whether another account could change a file or folder
// Krelo trusts, and the walk that applies it to the whole way to that file.
//
// An entry passes when it belongs to this user, to root or to an
// administrator, others cannot write to it, and every group and account
// that can besides its owner (its group by the mode bits, and whoever its
// access ACL names) is one the owner could be: the user, root or an
// administrator, the administrators' group (`sudo`, `wheel`, `admin`:
// Homebrew's folders are `admin`'s) or a group shown to be private to this
// user (platform::group_is_private_to). A folder others can write to still
// holds an entry safely when it is sticky and the entry is this user's or
// root's (/tmp). Everything else another account could replace, or make lead
// elsewhere.
//
// The walk resolves a path as the kernel would, one name at a time, links
// included (relative ones against their own folder), and judges each folder
// on the way from "/": so what it answers is a real path no other account
// can change, not one whose last folder alone was looked at. It judges only
// what its answer uses: following a user's links asks nothing of a folder
// with no link in it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "protocol/result.h"

namespace krelo::core {

// The kind of every refusal below: Untrusted when another account could
// change something on the way, Unresolved when the path does not lead to
// what was asked for (missing, a loop, not a directory or regular file).
enum class PathTrustError { Untrusted, Unresolved };

// Why another account could change the entry at `path`, which `st` (from
// lstat) describes: "owned by another user (uid N)", "writable by other
// users", "writable by its group (gid N), which has other members",
// "writable by another user (uid N) through its ACL", "writable by a group
// (gid N) through its ACL, which has other members", "its ACL cannot be read
// (…)"; none when none could.
std::optional<std::string> untrusted_because(const std::filesystem::path& path, const struct stat& st);

// Whether an entry is this user's alone, stricter than the rule above: root's
// or an administrator's entry is not the user's own, and nobody but the
// owner may write to it, through its mode bits or its ACL, whatever the group.
enum class NotPrivateKind { AnotherOwner, OtherWriters };
struct NotPrivate {
    NotPrivateKind kind;
    // "owned by another user (uid N)"; "writable by other users", "writable
    // by its group (gid N)", "writable by another user (uid N) through its
    // ACL", "writable by a group (gid N) through its ACL", "its ACL cannot be
    // read (…)".
    std::string reason;
};
std::optional<NotPrivate> not_private_because(const std::filesystem::path& path, const struct stat& st);

// The real path of a program no other account can change or replace: the
// file, every folder from "/" down to the file's own, and every link on the
// way pass the rule. Errors name the first entry that fails it.
protocol::Result<std::filesystem::path> trusted_program_path(const std::filesystem::path& path);

// The same for a folder (of a search path): the folder itself passes too,
// so what is found in it is as trusted as it is.
protocol::Result<std::filesystem::path> trusted_folder_path(const std::filesystem::path& path);

// For a path that leads to nothing yet (a program written before its files
// are put in place): the real path of the nearest folder on the way that is
// there, which passes as trusted_folder_path's does, so that no other account
// can put anything in its place later. After the first missing name only
// plain names may follow: a '..' there cannot be resolved (the kernel cannot
// either), and is Unresolved, as is a path that leads to an entry.
protocol::Result<std::filesystem::path> trusted_folder_of_missing(const std::filesystem::path& path);

// The real path of a user's file, following a link only where no other
// account can have planted or changed it: the link is this user's, root's
// or an administrator's, and its folder and every folder above pass the
// rule. Folders with no link in them are not judged (the user's own folders
// may be shared with a group); the last name may be missing (a file not
// written yet). Errors (Untrusted) name the refused link; a dangling link,
// a loop or a folder that is no folder are Unresolved.
protocol::Result<std::filesystem::path> follow_trusted_links(const std::filesystem::path& path);

}  // namespace krelo::core
