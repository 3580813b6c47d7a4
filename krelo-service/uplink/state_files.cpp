/*
 * Collects a file in 64 KiB pieces and hands the bytes out only once end of file is reached, so an
 * error midway gives none rather than a cut-off state.
 */
#include "krelo-service/uplink/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace krelo::service {

std::optional<std::string> read_state_file(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open itself from waiting on a FIFO without a writer; the type check
    // comes only after it, on the open descriptor.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string data;
        data.reserve(static_cast<std::size_t>(st.st_size));
        char buffer[1 << 16];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) {
                // An empty file ends here too and gives an empty string, not none.
                out = std::move(data);
                break;
            }
            data.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

}  // namespace krelo::service
