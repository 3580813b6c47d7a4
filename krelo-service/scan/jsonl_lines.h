// Reading the agents' files: regular files only, opened without blocking (a
// FIFO or device under a log's or side file's name can neither hang nor
// flood a scan), cut into lines with a cap per line.
//
// A file is read in blocks of kLineBlockBytes, each thread's own, and every
// line that fits in a block is handed over where it lies. A longer line is
// measured first and then read whole into a buffer of its own size, which
// the file keeps for its later long lines; the bytes of such buffers held
// at once, across every file being read, stay within kLongLineBudgetBytes,
// so however many files are read side by side, memory stays bounded. (What
// the line reader keeps of a line does not grow with the line: see
// line_values.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/result.h"

namespace krelo::service {

inline constexpr std::size_t kMaxJsonlLineBytes = 16'777'216;
inline constexpr std::uint64_t kMaxJsonlFileBytes = 268'435'456;
inline constexpr std::size_t kLineBlockBytes = 256 * 1024;
inline constexpr std::size_t kLongLineBudgetBytes = 64 * 1024 * 1024;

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

// The bytes of long-line buffers held now, across the process.
std::size_t long_line_bytes_held();
// The most held at once since the last call (or the start).
std::size_t take_long_line_bytes_peak();
// Replaces the budget (kLongLineBudgetBytes at start) and gives the one it
// replaces: tests show its effect with lines of a few MiB.
std::size_t set_long_line_budget_bytes(std::size_t bytes);

// The lines of one descriptor, in order. A line longer than
// kMaxJsonlLineBytes is consumed without being held and given as none.
class LineSource {
public:
    // Reading stops once more than `byte_limit` bytes were read; what was
    // read of the last line then is its last line.
    LineSource(int fd, std::uint64_t byte_limit);
    ~LineSource();
    LineSource(const LineSource&) = delete;
    LineSource& operator=(const LineSource&) = delete;

    // False at the end; else `line` is the next line (without its newline),
    // valid until the next call. The error is the system's, without context.
    protocol::Result<bool> next(std::optional<std::string_view>& line);

private:
    protocol::Result<bool> long_line(std::optional<std::string_view>& line);
    protocol::Status fill();
    protocol::Status hold(std::size_t bytes);
    void drop();

    int fd_;
    std::uint64_t limit_;
    std::uint64_t offset_ = 0;  // of the byte after the block's data
    char* block_;
    std::unique_ptr<char[]> own_block_;  // when the thread's block is taken
    bool thread_block_ = false;
    std::size_t pos_ = 0, filled_ = 0, searched_ = 0;
    bool end_ = false;
    char* long_ = nullptr;       // the file's long-line buffer
    std::size_t long_size_ = 0;  // its size, held against the budget
};

// Reads the descriptor to its end (or past `byte_limit` bytes), handing each
// line to `on_line` until it returns false. The error is the system's,
// without context.
template <class F>
protocol::Status read_lines(int fd, std::uint64_t byte_limit, F&& on_line) {
    LineSource source(fd, byte_limit);
    std::optional<std::string_view> line;
    while (true) {
        auto more = source.next(line);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more || !on_line(line)) return {};
    }
}

protocol::Error read_error(int err);

}  // namespace krelo::service
