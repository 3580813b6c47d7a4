// Reading the agents' files: regular files only, opened without blocking (a
// FIFO or device under a log's or side file's name can neither hang nor
// flood a scan), cut into lines in fixed-size reads with a cap per line.
//
// Memory stays bounded whatever the lines: a line longer than
// kSmallLineBytes is held, parsed and dropped only under the one
// process-wide LargeLinePermit, so however many files are parsed at once, at
// most one large line (and its parse) is in memory at a time.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/result.h"

namespace krelo::service {

inline constexpr std::size_t kJsonlReadSize = 8'192;
inline constexpr std::size_t kMaxJsonlLineBytes = 16'777'216;
inline constexpr std::uint64_t kMaxJsonlFileBytes = 268'435'456;
// Lines up to this size are parsed side by side; longer ones one at a time.
inline constexpr std::size_t kSmallLineBytes = 64 * 1024;

// An open descriptor, closed with the object.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& o) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens `path` for reading without blocking and checks what was opened:
// none when it is not a regular file (a FIFO, device, socket or directory),
// else the descriptor, switched back to blocking reads. The error is the
// system's, without context.
protocol::Result<std::optional<FileDescriptor>> open_regular_file(const std::string& path);

// The one permit for large lines. A thread that already holds it takes it
// again without waiting (the line cutter takes it while it gathers a line,
// the line reader while it parses one).
class LargeLinePermit {
public:
    LargeLinePermit();
    ~LargeLinePermit();
    LargeLinePermit(const LargeLinePermit&) = delete;
    LargeLinePermit& operator=(const LargeLinePermit&) = delete;

private:
    bool owner_;
};

// Bytes readable after the end of every line a LineCutter delivers, so that
// a parser that reads ahead needs no copy of the line.
inline constexpr std::size_t kLinePadding = 64;

// Feeds complete lines (without the newline) to `on_line`; a line longer
// than kMaxJsonlLineBytes is consumed without being held, and reported as
// none. `on_line` returns false to stop. A line that lies whole in one
// chunk of data is handed over in place, without a copy.
class LineCutter {
public:
    LineCutter();
    ~LineCutter();
    LineCutter(const LineCutter&) = delete;
    LineCutter& operator=(const LineCutter&) = delete;

    // `data` must be followed by kLinePadding readable bytes. False once
    // `on_line` asked to stop.
    template <class F>
    bool feed(const char* data, std::size_t n, F&& on_line) {
        std::size_t pos = 0;
        while (pos < n) {
            const void* nl = std::memchr(data + pos, '\n', n - pos);
            const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : n;
            if (nl != nullptr && line_.empty() && !overlong_) {
                if (!on_line(std::optional<std::string_view>(std::string_view(data + pos, end - pos)))) return false;
                pos = end + 1;
                continue;
            }
            append(data + pos, end - pos);
            if (nl == nullptr) return true;
            if (!deliver(on_line)) return false;
            pos = end + 1;
        }
        return true;
    }
    // The last line, when the data did not end with a newline.
    template <class F>
    void finish(F&& on_line) {
        if (overlong_ || !line_.empty()) deliver(on_line);
    }

private:
    void append(const char* data, std::size_t n);
    template <class F>
    bool deliver(F& on_line) {
        if (!overlong_) line_.reserve(line_.size() + kLinePadding);
        bool go_on = overlong_ ? on_line(std::optional<std::string_view>{})
                               : on_line(std::optional<std::string_view>(line_));
        reset();
        return go_on;
    }
    void reset();

    std::string line_;
    bool overlong_ = false;
    std::optional<LargeLinePermit> permit_;
};

// Reads the descriptor to its end (or `byte_limit` bytes) through a
// LineCutter. The error is the system's, without context.
template <class F>
protocol::Status read_lines(int fd, std::uint64_t byte_limit, F&& on_line);

// Non-template part of read_lines: one read, retried on EINTR; -1 and errno
// on failure.
long read_some(int fd, char* buf, std::size_t n);
protocol::Error read_error(int err);

template <class F>
protocol::Status read_lines(int fd, std::uint64_t byte_limit, F&& on_line) {
    LineCutter cutter;
    char buf[kJsonlReadSize + kLinePadding] = {};
    std::uint64_t total = 0;
    while (total <= byte_limit) {
        const long n = read_some(fd, buf, kJsonlReadSize);
        if (n < 0) return std::unexpected(read_error(errno));
        if (n == 0) break;
        if (!cutter.feed(buf, static_cast<std::size_t>(n), on_line)) return {};
        total += static_cast<std::uint64_t>(n);
    }
    cutter.finish(on_line);
    return {};
}

}  // namespace krelo::service
