#include "krelo-service/scan/jsonl_lines.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace krelo::service {
namespace {

// The long-line budget: one count for the process, waited on when full.
struct Budget {
    std::mutex mutex;
    std::condition_variable freed;
    std::size_t limit = kLongLineBudgetBytes;
    std::size_t held = 0;
    std::size_t peak = 0;
};

Budget& budget() {
    static Budget b;
    return b;
}

// A request is granted once the bytes are free, or at once when nothing is
// held (one larger than the whole budget then goes alone); a holder never
// waits for more while it holds some.
void take_budget(std::size_t bytes) {
    Budget& b = budget();
    std::unique_lock lock(b.mutex);
    b.freed.wait(lock, [&] { return b.held == 0 || b.held + bytes <= b.limit; });
    b.held += bytes;
    b.peak = std::max(b.peak, b.held);
}

void give_budget(std::size_t bytes) {
    Budget& b = budget();
    {
        std::lock_guard lock(b.mutex);
        b.held -= bytes;
    }
    b.freed.notify_all();
}

// Each thread reads through one block, from file to file.
struct ThreadBlock {
    std::unique_ptr<char[]> data;
    bool busy = false;
};
thread_local ThreadBlock thread_block;

// One read at an offset, retried when interrupted.
protocol::Result<std::size_t> read_at(int fd, char* buf, std::size_t n, std::uint64_t offset) {
    while (true) {
        const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(read_error(errno));
    }
}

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
    // O_NONBLOCK stays: it has no effect on a regular file's reads, and two
    // more system calls a file are a measurable part of a scan's kernel time.
    if (!S_ISREG(st.st_mode)) return std::optional<FileDescriptor>{};
    return std::optional<FileDescriptor>(std::move(fd));
}

std::size_t long_line_bytes_held() {
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    return b.held;
}

std::size_t take_long_line_bytes_peak() {
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    return std::exchange(b.peak, b.held);
}

std::size_t set_long_line_budget_bytes(std::size_t bytes) {
    Budget& b = budget();
    std::size_t was;
    {
        std::lock_guard lock(b.mutex);
        was = std::exchange(b.limit, bytes);
    }
    b.freed.notify_all();
    return was;
}

LineSource::LineSource(int fd, std::uint64_t byte_limit) : fd_(fd), limit_(byte_limit) {
    if (!thread_block.busy) {
        if (!thread_block.data) thread_block.data = std::make_unique_for_overwrite<char[]>(kLineBlockBytes);
        thread_block.busy = true;
        thread_block_ = true;
        block_ = thread_block.data.get();
    } else {
        own_block_ = std::make_unique_for_overwrite<char[]>(kLineBlockBytes);
        block_ = own_block_.get();
    }
}

LineSource::~LineSource() {
    drop();
    if (thread_block_) thread_block.busy = false;
}

// The buffer is a mapping of its own, so that its memory goes back to the
// system when it is dropped: a freed block of many MiB would stay in the
// allocator's arena of the thread that freed it, one such block per worker.
protocol::Status LineSource::hold(std::size_t bytes) {
    drop();
    take_budget(bytes);
    void* room = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) {
        const int err = errno;
        give_budget(bytes);
        return std::unexpected(read_error(err));
    }
    long_ = static_cast<char*>(room);
    long_size_ = bytes;
    return {};
}

void LineSource::drop() {
    if (long_size_ == 0) return;
    ::munmap(long_, long_size_);
    long_ = nullptr;
    give_budget(long_size_);
    long_size_ = 0;
}

protocol::Status LineSource::fill() {
    // Only the unfinished line moves, once per block.
    if (pos_ > 0) {
        std::memmove(block_, block_ + pos_, filled_ - pos_);
        filled_ -= pos_;
        searched_ -= pos_;
        pos_ = 0;
    }
    auto got = read_at(fd_, block_ + filled_, kLineBlockBytes - filled_, offset_);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) end_ = true;
    filled_ += *got;
    offset_ += *got;
    if (offset_ > limit_) end_ = true;
    return {};
}

protocol::Result<bool> LineSource::next(std::optional<std::string_view>& line) {
    while (true) {
        if (searched_ < filled_) {
            const void* nl = std::memchr(block_ + searched_, '\n', filled_ - searched_);
            if (nl != nullptr) {
                const auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - block_);
                line = std::string_view(block_ + pos_, at - pos_);
                pos_ = searched_ = at + 1;
                return true;
            }
            searched_ = filled_;
        }
        if (end_) {
            if (pos_ == filled_) return false;
            line = std::string_view(block_ + pos_, filled_ - pos_);
            pos_ = searched_ = filled_;
            return true;
        }
        if (pos_ == 0 && filled_ == kLineBlockBytes) return long_line(line);
        KRELO_TRY_VOID(fill());
    }
}

// The block holds the start of a line and no newline: the line is measured
// by reading on through the block, then read whole at its offset.
protocol::Result<bool> LineSource::long_line(std::optional<std::string_view>& line) {
    const std::uint64_t start = offset_ - filled_;
    std::uint64_t length = filled_;
    pos_ = searched_ = filled_ = 0;
    while (!end_) {
        auto got = read_at(fd_, block_, kLineBlockBytes, offset_);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) {
            end_ = true;
            break;
        }
        offset_ += *got;
        if (offset_ > limit_) end_ = true;
        if (const void* nl = std::memchr(block_, '\n', *got)) {
            const auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - block_);
            length += at;
            // The lines after it stay in the block.
            pos_ = searched_ = at + 1;
            filled_ = *got;
            break;
        }
        length += *got;
    }
    if (length > kMaxJsonlLineBytes) {
        line.reset();
        return true;
    }
    const auto size = static_cast<std::size_t>(length);
    if (size > long_size_) KRELO_TRY_VOID(hold(std::min(std::max(size, 2 * long_size_), kMaxJsonlLineBytes)));
    std::size_t have = 0;
    while (have < size) {
        auto got = read_at(fd_, long_ + have, size - have, start + have);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) {
            // The file shrank since the line was measured: what is left of
            // it is the last line.
            end_ = true;
            pos_ = searched_ = filled_ = 0;
            break;
        }
        have += *got;
    }
    line = std::string_view(long_, have);
    return true;
}

protocol::Error read_error(int err) { return protocol::Error(std::strerror(err)); }

}  // namespace krelo::service
