#include "krelo-core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "krelo-core/clock.h"
#include "krelo-core/path_trust.h"
#include "krelo-core/platform/file_attributes.h"
#include "krelo-core/platform/name_exchange.h"
#include "krelo-core/platform/user_groups.h"
#include "protocol/text.h"

namespace krelo::core {

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {

std::filesystem::path temp_path(const std::filesystem::path& target, std::string_view fallback,
                                std::string_view marker, char separator, long long pid, long long nanos,
                                unsigned attempt) {
    std::string name = target.filename().string();
    if (name.empty() || !protocol::text::is_valid_utf8(name)) name = fallback;
    std::string temp = "." + name + std::string(marker) + std::to_string(pid) + separator + std::to_string(nanos) +
                       separator + std::to_string(attempt);
    return target.parent_path() / temp;
}

}  // namespace

std::filesystem::path atomic_temp_path(const std::filesystem::path& target, long long pid,
                                       long long nanos, unsigned attempt) {
    return temp_path(target, "secret", ".tmp.", '.', pid, nanos, attempt);
}

std::filesystem::path users_file_temp_path(const std::filesystem::path& target, long long pid, long long nanos,
                                           unsigned attempt) {
    return temp_path(target, "config", ".krelo-tmp-", '-', pid, nanos, attempt);
}

namespace {

protocol::Status os_fail(AtomicWriteStep step, int err) { return protocol::fail(step, os_error_text(err)); }

}  // namespace

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

std::atomic<FsyncFunction> g_fsync{nullptr};
std::atomic<BeforeRenameFunction> g_before_rename{nullptr};
std::atomic<AroundSwapFunction> g_around_swap{nullptr};

void around_swap(const std::filesystem::path& target, SwapInstant instant) {
    if (AroundSwapFunction hook = g_around_swap.load()) hook(target, instant);
}

int sync_file(int fd) {
    FsyncFunction f = g_fsync.load();
    return f != nullptr ? f(fd) : ::fsync(fd);
}

// Whether the file at `target` (no link: already resolved) holds exactly
// what the edit was planned from. Anything but a regular file never does.
bool target_holds(const std::filesystem::path& target, const PlannedFrom& planned) {
    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT && !planned.existed;
    struct stat st{};
    bool same = planned.existed && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<std::uint64_t>(st.st_size) == planned.bytes.size();
    std::string_view rest = planned.bytes;
    char buffer[64 * 1024];
    while (same) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            same = n == 0 && rest.empty();
            break;
        }
        const auto got = static_cast<std::size_t>(n);
        same = got <= rest.size() && std::string_view(buffer, got) == rest.substr(0, got);
        rest.remove_prefix(std::min(got, rest.size()));
    }
    ::close(fd);
    return same;
}

protocol::Error resolve_error(std::string message) {
    return protocol::Error(AtomicWriteStep::ResolveTarget, std::move(message));
}

}  // namespace

FsyncFunction set_fsync_for_testing(FsyncFunction fsync_function) { return g_fsync.exchange(fsync_function); }

BeforeRenameFunction set_before_rename_for_testing(BeforeRenameFunction function) {
    return g_before_rename.exchange(function);
}

AroundSwapFunction set_around_swap_for_testing(AroundSwapFunction function) { return g_around_swap.exchange(function); }

void sync_parent_directory(const std::filesystem::path& path) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // A failure here cannot be taken back: the entry is already in place.
    (void)sync_file(fd);
    ::close(fd);
}

namespace {

// Follows the links at the end of `path` by their text alone, as the kernel
// would: only for the words of an error, once the walk that judges every
// link found no file to go to.
protocol::Result<std::filesystem::path> follow_link_text(const std::filesystem::path& path) {
    // The kernel's own bound on a chain of links.
    constexpr int kMaxHops = 40;
    std::filesystem::path current = path;
    for (int hops = 0;; ++hops) {
        struct stat st{};
        if (::lstat(current.c_str(), &st) != 0) {
            int err = errno;
            if (err == ENOENT && hops == 0) return current;
            if (err == ENOENT) return std::unexpected(resolve_error("dangling symbolic link to " + current.string()));
            protocol::Error failed = resolve_error(os_error_text(err));
            if (hops > 0) failed.context(current.string());
            return std::unexpected(std::move(failed));
        }
        if (!S_ISLNK(st.st_mode)) return current;
        if (hops == kMaxHops) return std::unexpected(resolve_error(os_error_text(ELOOP)));
        std::error_code ec;
        std::filesystem::path next = std::filesystem::read_symlink(current, ec);
        if (ec) return std::unexpected(resolve_error(os_error_text(ec.value())).context(current.string()));
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
}

}  // namespace

protocol::Result<std::filesystem::path> resolve_final_link(const std::filesystem::path& path) {
    std::error_code ec;
    // Resolved as the kernel would (a ".." after a link is the link's
    // target's parent); only the comparison below reads it lexically.
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return std::unexpected(resolve_error(os_error_text(ec.value())));
    auto trusted = follow_trusted_links(absolute);
    if (!trusted) {
        if (trusted.error().is(PathTrustError::Untrusted)) return std::unexpected(resolve_error(trusted.error().message()));
        // Nothing at the name at all: a file not written yet, in a folder
        // that may not be there yet either.
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
        // A dangling link or a loop: the chain's own words say which. Were
        // the chain to reach a file now, the walk's refusal still holds.
        auto by_text = follow_link_text(path);
        if (!by_text) return by_text;
        return std::unexpected(resolve_error(trusted.error().message()));
    }
    const std::filesystem::path& file = *trusted;
    // Named through a link: an error says which file it met.
    auto located = [&](protocol::Error failed) {
        if (file != absolute.lexically_normal()) failed.context(file.string());
        return std::unexpected(std::move(failed));
    };
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return file;
        return located(resolve_error(os_error_text(errno)));
    }
    if (S_ISREG(st.st_mode)) return file;
    return located(resolve_error(S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : std::string("not a regular file")));
}

namespace {

// Whether this process may give a file of its own the group `gid`: one of
// its groups, or any group as root.
bool may_set_group(gid_t gid) { return ::geteuid() == 0 || platform::process_in_group(gid); }

// The checks of users_file_rewritable on a file no link leads on from.
protocol::Status rewritable_file(const std::filesystem::path& file) {
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0) return {};  // nothing there yet, or the write says why
    auto refused = [](std::string reason) { return protocol::fail(AtomicWriteStep::ResolveTarget, std::move(reason)); };
    // Root included: the daemon serves one user.
    if (st.st_uid != ::geteuid()) return refused("owned by another user (uid " + std::to_string(st.st_uid) + ")");
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return refused("has " + std::to_string(st.st_nlink) + " hard links");
    if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return refused(std::string("not writable by its owner (mode ") + mode + ")");
    }
    // The new file must keep the group the file is shared through.
    if (S_ISREG(st.st_mode) && !may_set_group(st.st_gid))
        return refused("its group (gid " + std::to_string(st.st_gid) + ") is not one of this user's groups");
    return {};
}

protocol::Status taken_out_at(std::filesystem::path* taken_out, const std::filesystem::path& temp) {
    if (taken_out != nullptr) *taken_out = temp;
    return protocol::fail(AtomicWriteStep::SaveTakenOut, "the file changed while Krelo was editing it");
}

// Puts the written temporary file in place of the target only over the
// bytes the edit was planned from. The comparison and the swap are one step
// where names can be exchanged: what the exchange took out is compared
// again, and a save found there goes back while the file holds ours.
protocol::Status swap_in_checked(const std::filesystem::path& temp, const std::filesystem::path& target,
                                 std::string_view ours, const PlannedFrom& planned,
                                 std::filesystem::path* taken_out) {
    auto changed = [&] {
        ::unlink(temp.c_str());
        return protocol::fail(AtomicWriteStep::TargetChanged, "the file changed while Krelo was editing it");
    };
    auto failed = [&](int err) {
        ::unlink(temp.c_str());
        return os_fail(AtomicWriteStep::Rename, err);
    };
    auto landed = [&] {
        sync_parent_directory(target);
        return protocol::Status{};
    };
    auto plain_rename = [&] { return ::rename(temp.c_str(), target.c_str()) == 0 ? landed() : failed(errno); };

    if (BeforeRenameFunction hook = g_before_rename.load()) hook(target);
    if (!target_holds(target, planned)) return changed();
    around_swap(target, SwapInstant::BeforeSwap);
    if (!planned.existed) {
        const int err = platform::rename_without_replacing(temp, target);
        if (err == 0) return landed();
        if (err == EEXIST) return changed();  // made meanwhile: nothing was replaced
        return platform::name_exchange_unsupported(err) ? plain_rename() : failed(err);
    }
    if (const int err = platform::exchange_names(temp, target); err != 0) {
        if (err == ENOENT) return changed();  // removed meanwhile
        return platform::name_exchange_unsupported(err) ? plain_rename() : failed(err);
    }
    around_swap(target, SwapInstant::AfterSwap);
    // The temporary name now holds what the swap replaced.
    if (target_holds(temp, planned)) {
        ::unlink(temp.c_str());
        return landed();
    }
    // A save landed in the instant before the swap. It goes back while the
    // file still holds ours; a save landing after this comparison comes out
    // of the swap back instead of ours, and is the one taken out.
    const PlannedFrom ours_in_place{true, ours};
    if (target_holds(target, ours_in_place)) {
        around_swap(target, SwapInstant::BeforeSwap);
        if (platform::exchange_names(temp, target) == 0 && target_holds(temp, ours_in_place)) {
            sync_parent_directory(target);
            return changed();
        }
    }
    sync_parent_directory(target);
    return taken_out_at(taken_out, temp);
}

}  // namespace

protocol::Status users_file_rewritable(const std::filesystem::path& path) {
    auto resolved = resolve_final_link(path);
    if (!resolved) return std::unexpected(std::move(resolved).error());
    auto checked = rewritable_file(*resolved);
    if (!checked && *resolved != path) checked.error().context(resolved->string());
    return checked;
}

protocol::Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                   std::optional<mode_t> mode) {
    return write_file_atomic(target, bytes, AtomicWriteOptions{.mode = mode});
}

protocol::Status write_file_atomic(const std::filesystem::path& requested, std::string_view bytes,
                                   const AtomicWriteOptions& options) {
    std::filesystem::path target = requested;
    if (options.follow_final_link) {
        auto resolved = resolve_final_link(requested);
        if (!resolved) return std::unexpected(std::move(resolved).error());
        target = std::move(*resolved);
    }
    // Written through a link: a failure names the file that was written.
    auto located = [&](protocol::Status failed) {
        if (!failed && target != requested) failed.error().context(target.string());
        return failed;
    };
    // The rename would put a file of ours in place of another user's file
    // wherever a link points; a user's file is checked whole.
    if (options.users_file) {
        if (auto rewritable = rewritable_file(target); !rewritable) return located(std::move(rewritable));
    } else if (target != requested) {
        struct stat st{};
        if (::lstat(target.c_str(), &st) == 0 && st.st_uid != ::geteuid())
            return located(protocol::fail(AtomicWriteStep::ResolveTarget,
                                          "owned by another user (uid " + std::to_string(st.st_uid) + ")"));
    }

    // A regular file replaced hands its group, extended attributes and ACL
    // on to the new file; its mode too, unless one is given.
    std::optional<struct stat> replaced;
    if (struct stat st{}; ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) replaced = st;
    // Without a mode to set, the temporary file is created as any new file
    // would be, and keeps that mode.
    mode_t final_mode = 0644;
    bool set_mode = true;
    if (options.mode) {
        final_mode = *options.mode;
    } else if (struct stat st{}; ::stat(target.c_str(), &st) == 0) {
        final_mode = st.st_mode & 07777;
    } else if (options.umask_mode_for_new_file) {
        set_mode = false;
    }

    constexpr unsigned kMaxAttempts = 17;
    std::filesystem::path temp;
    int fd = -1;
    for (unsigned attempt = 0;; ++attempt) {
        temp = options.users_file ? users_file_temp_path(target, ::getpid(), now_epoch_nanos(), attempt)
                                  : atomic_temp_path(target, ::getpid(), now_epoch_nanos(), attempt);
        if (options.temp_used != nullptr) *options.temp_used = temp;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, set_mode ? 0600 : 0644);
        if (fd >= 0) break;
        int err = errno;
        if (err == EEXIST && attempt + 1 < kMaxAttempts) continue;
        return located(os_fail(AtomicWriteStep::CreateTemp, err));
    }

    auto abandon = [&](AtomicWriteStep step, int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return located(os_fail(step, err));
    };
    if (!write_all(fd, bytes)) return abandon(AtomicWriteStep::WriteTemp, errno);
    if (sync_file(fd) != 0 && !options.ignore_fsync_failure) return abandon(AtomicWriteStep::WriteTemp, errno);
    // The group first (a change of group drops the set-group-ID bit, which
    // the mode then sets again), the attributes before the mode, so that the
    // mode given wins over an ACL's mask.
    if (replaced) {
        struct stat own{};
        if (::fstat(fd, &own) != 0) return abandon(AtomicWriteStep::WriteTemp, errno);
        if (own.st_gid != replaced->st_gid && ::fchown(fd, static_cast<uid_t>(-1), replaced->st_gid) != 0)
            return abandon(AtomicWriteStep::WriteTemp, errno);
        if (const int err = platform::copy_extended_attributes(target, fd); err != 0)
            return abandon(AtomicWriteStep::WriteTemp, err);
    }
    if (set_mode && ::fchmod(fd, final_mode) != 0) return abandon(AtomicWriteStep::WriteTemp, errno);
    if (::close(fd) != 0) {
        fd = -1;
        return abandon(AtomicWriteStep::WriteTemp, errno);
    }
    fd = -1;
    if (options.planned_from)
        return located(swap_in_checked(temp, target, bytes, *options.planned_from, options.taken_out));
    if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(AtomicWriteStep::Rename, errno);
    sync_parent_directory(target);
    return {};
}

protocol::Status write_secret_file_0600(const std::filesystem::path& target, std::string_view bytes) {
    return write_file_atomic(target, bytes, 0600);
}

}  // namespace krelo::core
