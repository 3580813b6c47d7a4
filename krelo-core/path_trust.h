// The one rule for whether another account could change a file or folder
// Krelo trusts, and the walk that applies it to the whole way to that file.
//
// An entry passes when it belongs to this user, to root or to an
// administrator, others cannot write to it, and its group can only where
// that group is the administrators' or has no member but this user (a
// private group, as Debian gives each user; Homebrew's folders are
// `admin`'s). A folder others can write to still holds an entry safely when
// it is sticky and the entry is this user's or root's (/tmp). Everything
// else another account could replace, or make lead elsewhere.
//
// The walk resolves a path as the kernel would, one name at a time, links
// included (relative ones against their own folder), and judges each folder
// on the way from "/": so what it answers is a real path no other account
// can change, not one whose last folder alone was looked at.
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

// Why another account could change the entry `st` describes ("owned by
// another user (uid N)", "writable by other users", "writable by its group
// (gid N), which has other members"); none when none could.
std::optional<std::string> untrusted_because(const struct stat& st);

// The real path of a program no other account can change or replace: the
// file, every folder from "/" down to the file's own, and every link on the
// way pass the rule. Errors name the first entry that fails it.
protocol::Result<std::filesystem::path> trusted_program_path(const std::filesystem::path& path);

// The same for a folder (of a search path): the folder itself passes too,
// so what is found in it is as trusted as it is.
protocol::Result<std::filesystem::path> trusted_folder_path(const std::filesystem::path& path);

// The real path of a user's file, following a link only where no other
// account can have planted or changed it: the link is this user's, root's
// or an administrator's, and its folder and every folder above pass the
// rule. Folders with no link in them are not judged (the user's own folders
// may be shared with a group); the last name may be missing (a file not
// written yet). Errors (Untrusted) name the refused link; a dangling link,
// a loop or a folder that is no folder are Unresolved.
protocol::Result<std::filesystem::path> follow_trusted_links(const std::filesystem::path& path);

}  // namespace krelo::core
