// Two names of one filesystem changed in a single step, so that what a name
// held can be checked after it was replaced and put back when it was not what
// the replacement expected. Linux has renameat2 with RENAME_EXCHANGE and
// RENAME_NOREPLACE; a macOS build would call renamex_np with RENAME_SWAP and
// RENAME_EXCL (it answers ENOTSUP where a volume has neither).
#pragma once

#include <filesystem>

namespace krelo::platform {

// Swaps what the two paths name: afterwards `a` names the file `b` named and
// `b` the file `a` named. Both must exist. 0, or the errno of the failure.
int exchange_names(const std::filesystem::path& a, const std::filesystem::path& b);

// Renames `from` to `to` only while nothing stands at `to` (EEXIST
// otherwise), in one step. 0, or the errno of the failure.
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The filesystem (or the kernel) offers neither of the two steps above: the
// caller falls back to a plain rename.
bool name_exchange_unsupported(int err);

// Test seam: the call both steps above make, with RENAME_EXCHANGE or
// RENAME_NOREPLACE as `flags` (renameat2 when none is set). Returns the
// previous one.
using RenameWithFlagsFunction = int (*)(const char* from, const char* to, unsigned flags);
RenameWithFlagsFunction set_rename_with_flags_for_testing(RenameWithFlagsFunction function);

}  // namespace krelo::platform
