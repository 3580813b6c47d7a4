// Temporary files that a writer killed mid-write left behind (the names of
// atomic_temp_path), found and removed when the daemon starts: in the
// daemon's own directories, and beside the agents' files it edits, where such
// a copy of the user's file (tokens included) would otherwise stay for good. Two daemons
// may share a support directory, so a file is removed only when its writer is
// certainly gone: no process runs under the pid in its name, or the one that
// does started after the file was last written (a reused pid); and the file
// has not been touched for a while, so a writer the pid cannot show (another
// pid namespace sharing the directory) has long finished.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krelo::core {

// "." + target + ".tmp." + pid + "." + nanoseconds + "." + attempt (the
// daemon's own files, and the agents' files in earlier builds), or "." +
// target + ".krelo-tmp-" + pid + "-" + nanoseconds + "-" + attempt (beside an
// agent's file).
struct AtomicTempName {
    std::string target;
    pid_t pid = 0;
    std::int64_t nanos = 0;
    unsigned attempt = 0;
};
// None unless `name` is exactly such a name: a non-empty target, a positive
// pid, decimal digits only, an attempt of at most 16.
std::optional<AtomicTempName> parse_atomic_temp_name(std::string_view name);

inline constexpr std::chrono::seconds kStaleTempMinAge{60};

struct StaleTempSweep {
    std::size_t removed = 0;
    std::size_t kept = 0;  // ours by name, but the writer may still be there
};

// Looks in each directory (not below it; a missing one is skipped) for
// regular files of this user with such a name, and removes those whose
// writer is gone and whose last change is at least `min_age` before `now`.
StaleTempSweep remove_stale_temp_files(const std::vector<std::filesystem::path>& dirs, std::int64_t now_epoch_nanos,
                                       std::chrono::seconds min_age = kStaleTempMinAge);

// The same beside each file (and beside the file a final link names), where
// the directory is the user's: only temporary files of that very file count,
// every other name is left alone.
StaleTempSweep remove_stale_temp_files_beside(const std::vector<std::filesystem::path>& files,
                                              std::int64_t now_epoch_nanos,
                                              std::chrono::seconds min_age = kStaleTempMinAge);

// The directories the daemon writes its files in: the support directory, its
// sources, snapshots, detected_uses, keychain and secrets directories (or the
// secret fallback directory), and each directory one level below
// config-backups and telemetry-keys.
std::vector<std::filesystem::path> daemon_file_directories(const std::filesystem::path& support_dir);

}  // namespace krelo::core
