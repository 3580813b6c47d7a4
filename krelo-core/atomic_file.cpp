#include "krelo-core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

protocol::Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                   std::optional<mode_t> mode) {
    std::filesystem::path temp;
    return write_file_atomic(target, bytes, mode, temp);
}

protocol::Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                   std::optional<mode_t> mode, std::filesystem::path& temp) {
    mode_t final_mode = 0644;
    if (mode) {
        final_mode = *mode;
    } else {
        struct stat st{};
        if (::stat(target.c_str(), &st) == 0) final_mode = st.st_mode & 07777;
    }

    constexpr unsigned kMaxAttempts = 17;
    int fd = -1;
    for (unsigned attempt = 0;; ++attempt) {
        temp = atomic_temp_path(target, ::getpid(), now_epoch_nanos(), attempt);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) break;
        int err = errno;
        if (err == EEXIST && attempt + 1 < kMaxAttempts) continue;
        return os_fail(AtomicWriteStep::CreateTemp, err);
    }

    auto abandon = [&](AtomicWriteStep step, int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return os_fail(step, err);
    };
    if (!write_all(fd, bytes)) return abandon(AtomicWriteStep::WriteTemp, errno);
    if (::fsync(fd) != 0) return abandon(AtomicWriteStep::WriteTemp, errno);
    if (::fchmod(fd, final_mode) != 0) return abandon(AtomicWriteStep::WriteTemp, errno);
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
