#include "krelo-core/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "krelo-core/atomic_file.h"
#include "krelo-core/path_trust.h"

namespace krelo::core {
namespace {

std::unexpected<FileReadError> os_failure(int err) { return std::unexpected(FileReadError{err, os_error_text(err)}); }

std::unexpected<FileReadError> too_large(std::size_t max_bytes) {
    return std::unexpected(FileReadError{0, "file is larger than " + std::to_string(max_bytes) + " bytes"});
}

}  // namespace

std::expected<std::string, FileReadError> read_open_regular_file(int fd, std::size_t max_bytes, struct ::stat* status) {
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) return os_failure(errno);
    if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadError{0, "not a regular file"});
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large(max_bytes);
    // One byte past the cap is room enough to notice a file that grew past it.
    const std::size_t limit = std::max(max_bytes, max_bytes + 1);
    std::string data(std::min(static_cast<std::size_t>(st.st_size) + 1, limit), '\0');
    std::size_t have = 0;
    for (;;) {
        if (have == data.size()) {
            if (have >= limit) return too_large(max_bytes);
            data.resize(std::min(std::max<std::size_t>(have * 2, 4096), limit));
        }
        ssize_t n = ::read(fd, data.data() + have, data.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_failure(errno);
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    data.resize(have);
    if (status != nullptr) *status = st;
    return data;
}

std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                            struct ::stat* status, FinalLink final_link) {
    std::filesystem::path at = path;
    int no_follow = final_link == FinalLink::Refuse ? O_NOFOLLOW : 0;
    if (final_link == FinalLink::FollowTrusted) {
        std::error_code ec;
        auto real = follow_trusted_links(std::filesystem::absolute(path, ec));
        if (real) {
            // Read where the judged links lead, no link followed again.
            at = std::move(*real);
            no_follow = O_NOFOLLOW;
        } else if (real.error().is(PathTrustError::Untrusted)) {
            return std::unexpected(FileReadError{0, real.error().message()});
        } else {
            // Nothing to read: the system says why (missing, a loop). A file
            // the kernel finds there now is still not one the walk accepted.
            const int probe = ::open(path.c_str(), O_PATH | O_CLOEXEC);
            if (probe < 0) return os_failure(errno);
            ::close(probe);
            return std::unexpected(FileReadError{0, real.error().message()});
        }
    }
    // O_NONBLOCK keeps a FIFO at the path from holding the open; it changes
    // nothing for the regular files that are read.
    int fd = ::open(at.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | no_follow);
    if (fd < 0) return os_failure(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    return read_open_regular_file(fd, max_bytes, status);
}

}  // namespace krelo::core
