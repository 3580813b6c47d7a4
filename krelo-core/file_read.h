// Reading a whole small file the programs keep (binding files, secret
// mirrors, caches, indexes). Only a regular file is read: the open never
// blocks (a FIFO in its place is refused, not waited on), the descriptor is
// close-on-exec, no stream exceptions are involved, and a size cap bounds
// what is read.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace krelo::core {

inline constexpr std::size_t kMaxReadFileBytes = 64 * 1024 * 1024;

struct FileReadError {
    int os_error = 0;     // the errno behind the failure, 0 when it is ours
    std::string message;  // "Is a directory (os error 21)", "not a regular file", ...
};

// Whether a symbolic link as the last path component is followed; files the
// daemon replaces in place are read without following one. A user's file
// (an agent's configuration) is read where its links lead only when no other
// account can have planted or changed them (core::follow_trusted_links).
enum class FinalLink { Follow, Refuse, FollowTrusted };

// The file's bytes. `status`, when given, receives the metadata of the file
// that was read (for owner and mode checks). A refused final link fails with
// the system's ELOOP text; a link FollowTrusted refuses, with the refusal
// naming it ("<link>: a link owned by another user (uid N)"; os_error 0).
std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                            std::size_t max_bytes = kMaxReadFileBytes,
                                                            struct ::stat* status = nullptr,
                                                            FinalLink final_link = FinalLink::Follow);

// The same for a file already open (not closed here): what an open
// descriptor holds, when it is a regular file within the cap.
std::expected<std::string, FileReadError> read_open_regular_file(int fd, std::size_t max_bytes = kMaxReadFileBytes,
                                                                 struct ::stat* status = nullptr);

}  // namespace krelo::core
