// Atomic file replacement: a uniquely named temporary file beside the target
// (created exclusively), written, fully synchronised and renamed over the
// target, and the directory synchronised, so that after a power loss the
// target holds either its old or its whole new content. A replaced file's
// group, extended attributes and ACL pass to the new file before the swap.
// On any failure the temporary file is removed and the target left
// untouched. An edit of a file
// someone else also writes swaps the new file in with one exchange of names,
// so that what it replaced can be checked and put back.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "protocol/result.h"

namespace krelo::core {

// Which step of a replacement failed: the kind of its error.
// SaveTakenOut: a save that landed in the instant of the swap could not be
// put back in place; the version the swap took out is left where
// `AtomicWriteOptions::taken_out` says, for the caller to keep.
enum class AtomicWriteStep { CreateTemp, WriteTemp, Rename, ResolveTarget, TargetChanged, SaveTakenOut };

// What a target held when the new content was planned from it.
struct PlannedFrom {
    bool existed = false;
    std::string_view bytes;  // when it existed
};

struct AtomicWriteOptions {
    // The file's mode. Without it a replaced file keeps its mode, and a new
    // file gets 0644, or with `umask_mode_for_new_file` 0644 less the umask
    // (never the 0666 a permissive umask would leave others able to write).
    std::optional<mode_t> mode = std::nullopt;
    bool umask_mode_for_new_file = false;
    // A symbolic link at the target (or a chain of them) is followed, once,
    // as resolve_final_link does: the file it finally names is replaced
    // beside itself, so the link stays a link. That file must be a regular
    // file; a dangling link is an error, as nothing says where the new file
    // should live, and so are a link another account could have planted and
    // a file another user owns. Without this the link itself is replaced by
    // the new file.
    bool follow_final_link = false;
    // The target is a user's file (an agent's configuration): the temporary
    // file beside it is named users_file_temp_path, and a file that a new
    // file cannot stand in for is refused (users_file_rewritable).
    bool users_file = false;
    // Where the rename alone decides (caches and state the next pass writes
    // again), a failing fsync is ignored instead of failing the write.
    bool ignore_fsync_failure = false;
    // When set, receives the temporary file used (the last one tried when
    // none could be created), for an error that must name it.
    std::filesystem::path* temp_used = nullptr;
    // An edit of a file someone else also writes (an agent's file, which the
    // user's editor may save at any moment): the target (through its link)
    // must still hold these bytes, or be missing still. It is compared first,
    // then the new file is swapped in by an exchange of names (a new file by
    // a rename that never replaces), and what the swap took out is compared
    // again: a save that landed in between is swapped back into place while
    // the target still holds the new bytes. Either way nothing of ours stays
    // and the error's kind is TargetChanged, so the caller can plan again
    // from the save. When the file changed yet again, the save that came out
    // cannot go back: the kind is SaveTakenOut and that version is left at
    // `*taken_out`. Where the filesystem cannot exchange names, the
    // comparison is followed by a plain rename.
    std::optional<PlannedFrom> planned_from = std::nullopt;
    // With planned_from: receives the file holding the version a swap took
    // out (SaveTakenOut), a name beside the target.
    std::filesystem::path* taken_out = nullptr;
};

// Writes `bytes` to `target`. The file's mode is `mode` when given, else the
// replaced target's mode, else 0644. The temporary file is created 0600 and
// only widened after the data is synchronised, so a secret is never exposed.
protocol::Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                   std::optional<mode_t> mode = std::nullopt);
protocol::Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                   const AtomicWriteOptions& options);

// The owner-only form every secret and binding file goes through.
protocol::Status write_secret_file_0600(const std::filesystem::path& target, std::string_view bytes);

// Whether a new file may stand in for the user's file at `path` (its links
// followed as resolve_final_link follows them): none stands there, or it is
// a regular file of this user with its owner's write bit, one name, and a
// group this user may give a file. Replacing a file with two hard links
// would part them, a read-only one was made so by its user, one of another
// user would become ours, and one shared through a group this user is not
// in would lose that group. The error (kind ResolveTarget) gives the reason,
// after the file's path when a link was followed.
protocol::Status users_file_rewritable(const std::filesystem::path& path);

// The real path of the user's file a path names, every symbolic link on the
// way followed (relative links against the link's directory) only where no
// other account can have planted or changed it (core::follow_trusted_links):
// the link is this user's, root's or an administrator's and its folder and
// every folder above pass the trust rule. The path itself when nothing
// stands there. Errors (kind ResolveTarget) for a link refused so ("<link>:
// a link owned by another user (uid N)", "<link>: <folder>: <reason>"), a
// dangling link, a loop, and a link to anything but a regular file.
protocol::Result<std::filesystem::path> resolve_final_link(const std::filesystem::path& path);

// "." + file name + ".tmp." + pid + "." + nanoseconds + "." + attempt: the
// daemon's own files.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, long long pid,
                                       long long nanos, unsigned attempt);
// "." + file name + ".krelo-tmp-" + pid + "-" + nanoseconds + "-" + attempt:
// beside a user's file the name says whose it is, and it carries what the
// start-up sweep needs to judge whether its writer is gone.
std::filesystem::path users_file_temp_path(const std::filesystem::path& target, long long pid, long long nanos,
                                           unsigned attempt);

// Synchronises the directory that holds `path`, so that a rename or link
// made there survives a power loss. Best effort: the change is made either way.
void sync_parent_directory(const std::filesystem::path& path);

// The platform's text for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Every byte written to fd, retrying interrupted writes; false (errno set)
// on the first failed write.
bool write_all(int fd, std::string_view bytes);

// Test seam: the call that synchronises a temporary file and then its
// directory, for every atomic write of the process (fsync when none is set).
// Returns the previous one.
using FsyncFunction = int (*)(int fd);
FsyncFunction set_fsync_for_testing(FsyncFunction fsync_function);

// Test seam: called with the target just before a checked write compares it
// with what the edit was planned from (an editor's save landing there).
using BeforeRenameFunction = void (*)(const std::filesystem::path& target);
BeforeRenameFunction set_before_rename_for_testing(BeforeRenameFunction function);

// Test seam: called with the target in the instants no comparison can see, a
// checked write's comparison done: just before each swap (the one that puts
// the new file in place and the one that puts a save back), and right after
// the first, before what it took out is compared.
enum class SwapInstant { BeforeSwap, AfterSwap };
using AroundSwapFunction = void (*)(const std::filesystem::path& target, SwapInstant instant);
AroundSwapFunction set_around_swap_for_testing(AroundSwapFunction function);

}  // namespace krelo::core
