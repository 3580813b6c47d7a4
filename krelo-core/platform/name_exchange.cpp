/*
 * Runs both rename steps through one helper, which passes the flag on and turns a failed call into
 * its errno.
 */
#include "krelo-core/platform/name_exchange.h"

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>

namespace krelo::platform {
namespace {

std::atomic<RenameWithFlagsFunction> g_rename_with_flags{nullptr};

int rename_with_flags(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags) {
    // Loaded once, so the null test and the call see the same pointer even if another thread
    // replaces it.
    RenameWithFlagsFunction f = g_rename_with_flags.load();
    const int rc = f != nullptr ? f(from.c_str(), to.c_str(), flags)
                                : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
    // A function set by a test must set errno on failure, as renameat2 does.
    return rc == 0 ? 0 : errno;
}

}  // namespace

int exchange_names(const std::filesystem::path& a, const std::filesystem::path& b) {
    return rename_with_flags(a, b, RENAME_EXCHANGE);
}

int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    return rename_with_flags(from, to, RENAME_NOREPLACE);
}

// EINVAL: a filesystem without the flag; ENOSYS: a kernel (or a sandbox's
// system call filter) without renameat2.
bool name_exchange_unsupported(int err) { return err == EINVAL || err == ENOSYS; }

// Passing null brings renameat2 back.
RenameWithFlagsFunction set_rename_with_flags_for_testing(RenameWithFlagsFunction function) {
    return g_rename_with_flags.exchange(function);
}

}  // namespace krelo::platform
