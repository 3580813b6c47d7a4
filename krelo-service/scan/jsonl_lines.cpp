#include "krelo-service/scan/jsonl_lines.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace krelo::service {
namespace {

// Not a std::mutex: the permit is taken again by the thread that holds it.
struct PermitState {
    std::mutex mutex;
    std::condition_variable free;
    bool taken = false;
};

PermitState& permit_state() {
    static PermitState state;
    return state;
}

thread_local bool holds_permit = false;

}  // namespace

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

protocol::Result<std::optional<FileDescriptor>> open_regular_file(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(read_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(read_error(errno));
    if (!S_ISREG(st.st_mode)) return std::optional<FileDescriptor>{};
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return std::optional<FileDescriptor>(std::move(fd));
}

LargeLinePermit::LargeLinePermit() : owner_(!holds_permit) {
    if (!owner_) return;
    // The allocator would otherwise raise its threshold for mapping large
    // blocks to the largest block freed so far, and keep such blocks, freed,
    // in each worker's own heap: every worker would then hold on to the
    // largest line tree it ever built. With a fixed threshold a large line's
    // buffers and arrays go back to the system when they are freed.
    static const bool fixed = ::mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1;
    (void)fixed;
    auto& s = permit_state();
    std::unique_lock lock(s.mutex);
    s.free.wait(lock, [&] { return !s.taken; });
    s.taken = true;
    holds_permit = true;
}

LargeLinePermit::~LargeLinePermit() {
    if (!owner_) return;
    auto& s = permit_state();
    {
        std::lock_guard lock(s.mutex);
        s.taken = false;
        holds_permit = false;
    }
    s.free.notify_one();
}

LineCutter::LineCutter() = default;
LineCutter::~LineCutter() = default;

void LineCutter::append(const char* data, std::size_t n) {
    if (overlong_) return;
    const std::size_t size = line_.size() + n;
    if (size > kMaxJsonlLineBytes) {
        overlong_ = true;
        std::string().swap(line_);
        permit_.reset();
        return;
    }
    if (size > kSmallLineBytes && !permit_) permit_.emplace();
    line_.append(data, n);
}

void LineCutter::reset() {
    overlong_ = false;
    if (permit_) {
        // A large line's buffer goes back before the permit does.
        std::string().swap(line_);
        permit_.reset();
    } else {
        line_.clear();
    }
}

long read_some(int fd, char* buf, std::size_t n) {
    while (true) {
        const ssize_t got = ::read(fd, buf, n);
        if (got < 0 && errno == EINTR) continue;
        return static_cast<long>(got);
    }
}

protocol::Error read_error(int err) { return protocol::Error(std::strerror(err)); }

}  // namespace krelo::service
