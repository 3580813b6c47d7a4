#include "krelo-service/sources/config_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "krelo-core/atomic_file.h"
#include "krelo-core/support_paths.h"

namespace krelo::service {

std::expected<std::string, ConfigReadError> read_config_file(const std::filesystem::path& path) {
    // Non-blocking, so opening a FIFO without a writer returns at once.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        return std::unexpected(ConfigReadError{err == ENOENT, core::os_error_text(err)});
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(ConfigReadError{false, core::os_error_text(err)});
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(
            ConfigReadError{false, S_ISDIR(st.st_mode) ? core::os_error_text(EISDIR) : "not a regular file"});
    }
    std::string bytes;
    if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(ConfigReadError{false, core::os_error_text(err)});
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

bool config_path_exists(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<mode_t> config_file_mode(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode & 07777;
}

std::filesystem::path home_path(const std::filesystem::path& relative) {
    const char* home = std::getenv("HOME");
    std::filesystem::path base = home != nullptr ? std::filesystem::path(home) : core::per_user_temp_dir();
    return base / relative;
}

}  // namespace krelo::service
