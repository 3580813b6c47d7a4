#include "krelo-core/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "krelo-core/atomic_file.h"

namespace krelo::core {

protocol::Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // O_NONBLOCK makes opening a FIFO return at once; a regular file ignores it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return protocol::fail(os_error_text(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return protocol::fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return protocol::fail("not a regular file");
    auto too_large = [&] { return protocol::fail("file is larger than " + std::to_string(max_bytes) + " bytes"); };
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return protocol::fail(os_error_text(errno));
        if (n == 0) break;
        // The file may grow while it is read.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace krelo::core
