#include "krelo-core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "krelo-core/clock.h"
#include "protocol/text.h"

namespace krelo::core {

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& target, long long pid,
                                       long long nanos, unsigned attempt) {
    std::string name = target.filename().string();
    if (name.empty() || !protocol::text::is_valid_utf8(name)) name = "secret";
    std::string temp = "." + name + ".tmp." + std::to_string(pid) + "." + std::to_string(nanos) + "." +
                       std::to_string(attempt);
    return target.parent_path() / temp;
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

int sync_file(int fd) {
    FsyncFunction f = g_fsync.load();
    return f != nullptr ? f(fd) : ::fsync(fd);
}

protocol::Error resolve_error(std::string message) {
    return protocol::Error(AtomicWriteStep::ResolveTarget, std::move(message));
}

}  // namespace

FsyncFunction set_fsync_for_testing(FsyncFunction fsync_function) { return g_fsync.exchange(fsync_function); }

protocol::Result<std::filesystem::path> resolve_final_link(const std::filesystem::path& path) {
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
        if (!S_ISLNK(st.st_mode)) {
            if (S_ISREG(st.st_mode)) return current;
            protocol::Error failed =
                resolve_error(S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : std::string("not a regular file"));
            if (hops > 0) failed.context(current.string());
            return std::unexpected(std::move(failed));
        }
        if (hops == kMaxHops) return std::unexpected(resolve_error(os_error_text(ELOOP)));
        std::error_code ec;
        std::filesystem::path next = std::filesystem::read_symlink(current, ec);
        if (ec) return std::unexpected(resolve_error(os_error_text(ec.value())).context(current.string()));
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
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
        if (target != requested) failed.error().context(target.string());
        return failed;
    };
    // The rename would put a file of ours in place of another user's file
    // wherever a link points (root included: the daemon serves one user).
    if (target != requested) {
        struct stat st{};
        if (::lstat(target.c_str(), &st) == 0 && st.st_uid != ::geteuid())
            return located(protocol::fail(AtomicWriteStep::ResolveTarget,
                                          "owned by another user (uid " + std::to_string(st.st_uid) + ")"));
    }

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
        temp = atomic_temp_path(target, ::getpid(), now_epoch_nanos(), attempt);
        if (options.temp_used != nullptr) *options.temp_used = temp;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, set_mode ? 0600 : 0666);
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
    if (set_mode && ::fchmod(fd, final_mode) != 0) return abandon(AtomicWriteStep::WriteTemp, errno);
    if (::close(fd) != 0) {
        fd = -1;
        return abandon(AtomicWriteStep::WriteTemp, errno);
    }
    fd = -1;
    if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(AtomicWriteStep::Rename, errno);
    return {};
}

protocol::Status write_secret_file_0600(const std::filesystem::path& target, std::string_view bytes) {
    return write_file_atomic(target, bytes, 0600);
}

}  // namespace krelo::core
