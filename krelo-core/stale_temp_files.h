// Temporary files that a writer killed mid-write left behind (the names of
// atomic_temp_path), found and removed when the daemon starts and again
// while it runs: in the daemon's own directories, and beside the agents'
// files it edits, where such a copy of the user's file (tokens included)
// would otherwise stay for good. Beside a user's file a copy may also hold a
// save of the user's: the version a killed writer's swap took out and had
// not yet put back. So such a copy is removed only when its bytes are kept
// elsewhere (the file in place, or one of its backups); any other is moved
// into the file's backups, never deleted unread. Two daemons may share a
// support directory, so a file is judged only when its writer is certainly
// gone: no process runs under the pid in its name, or the one that does
// started after the file was last written (a reused pid); and the file has
// not been touched for a while, so a writer the pid cannot show (another pid
// namespace sharing the directory) has long finished. A restart right after
// a kill finds the copies too young, so the sweep comes back once they are
// old enough.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

// A dead writer's copy beside a user's file whose bytes no other file held:
// kept among the file's backups, or, when that failed, left where it is.
struct StaleCopyKept {
    std::filesystem::path copy;                 // where it was
    std::filesystem::path file;                 // the user's file, as listed
    std::optional<std::filesystem::path> backup;  // where it is kept; none: left at `copy`
    std::string reason;                         // why it was left
};

struct StaleTempSweep {
    std::size_t removed = 0;
    std::size_t kept = 0;  // ours by name, but the writer may still be there
    std::vector<StaleCopyKept> copies_kept;
    // When a kept file may be judged again: the moment the youngest one
    // kept for its age is old enough, or, when a live writer holds one, a
    // minimum age from now. None when nothing was kept.
    std::optional<std::int64_t> next_due_epoch_nanos;
};

// Where the copies beside a user's file may be found elsewhere, and kept
// when they are not. Either may be unset: then only a copy equal to the file
// in place is removed, and any other left where it is.
struct UsersFileCopies {
    // Whether `bytes` are those of a backup kept of `file` (as listed).
    std::function<bool(const std::filesystem::path& file, std::string_view bytes)> backed_up;
    // Keeps `bytes`, found beside `file`, among its backups: the backup's
    // path, or why it could not be kept.
    std::function<std::expected<std::filesystem::path, std::string>(const std::filesystem::path& file,
                                                                    std::string_view bytes)>
        keep;
};

// Where to look: each directory for every such name in it (not below it; a
// missing one is skipped), and beside each file (and beside the file its
// links name, followed only as core::follow_trusted_links allows) for the
// temporary files of that very file only, every other name left alone.
struct StaleTempPlaces {
    std::vector<std::filesystem::path> dirs;
    std::vector<std::filesystem::path> beside_files;
    UsersFileCopies users_copies;
};

// The sweeps of one daemon. A regular file of this user with such a name is
// removed when its writer is gone and its last change is at least `min_age`
// before `now` (beside a user's file, only when its bytes are kept elsewhere,
// as UsersFileCopies says). A last change in the future (a clock that ran ahead) counts
// as the moment a sweep first saw the file with that stamp, so it ages from
// there; what each sweep saw replaces what the one before remembered.
class StaleTempSweeper {
public:
    explicit StaleTempSweeper(std::chrono::seconds min_age = kStaleTempMinAge) : min_age_(min_age) {}
    StaleTempSweep sweep(const StaleTempPlaces& places, std::int64_t now_epoch_nanos);

private:
    // A file seen with a stamp in the future, and when that was.
    struct FutureStamp {
        dev_t device;
        ino_t inode;
        std::int64_t stamp;
        std::int64_t first_seen;
    };
    struct Pass;

    std::chrono::seconds min_age_;
    std::vector<FutureStamp> future_;
};

// The daemon's log lines for a sweep: "removed N stale temporary files",
// and one line for each copy kept as a backup or left where it was.
std::vector<std::string> stale_temp_sweep_lines(const StaleTempSweep& sweep);

// Each sweep's places, and what to do with its result (the daemon prints
// stale_temp_sweep_lines).
using StaleTempPlacesFunction = std::function<StaleTempPlaces()>;
using StaleTempReport = std::function<void(const StaleTempSweep&)>;

// Sweeps when each sweep says the next is due, until one keeps nothing:
// `sleep_until` waits for an epoch time of the clock seam (`now_epoch_nanos`),
// which is read after it. Never sooner than a second after the sweep before,
// never later than the minimum age after it.
void run_later_stale_temp_sweeps(StaleTempSweeper& sweeper, const StaleTempPlacesFunction& places,
                                 const StaleTempReport& report, std::optional<std::int64_t> due,
                                 const std::function<void(std::int64_t until_epoch_nanos)>& sleep_until);

// The daemon's start: one sweep now, on the calling thread; when it kept a
// file, the later sweeps go on on a detached thread, sleeping between them.
void sweep_stale_temp_files_now_and_later(StaleTempPlacesFunction places, StaleTempReport report);

// One sweep of each kind, as a fresh daemon's first.
StaleTempSweep remove_stale_temp_files(const std::vector<std::filesystem::path>& dirs, std::int64_t now_epoch_nanos,
                                       std::chrono::seconds min_age = kStaleTempMinAge);
StaleTempSweep remove_stale_temp_files_beside(const std::vector<std::filesystem::path>& files,
                                              std::int64_t now_epoch_nanos,
                                              std::chrono::seconds min_age = kStaleTempMinAge);

// The directories the daemon writes its files in: the support directory, its
// sources, snapshots, detected_uses, keychain and secrets directories (or the
// secret fallback directory), and each directory one level below
// config-backups and telemetry-keys.
std::vector<std::filesystem::path> daemon_file_directories(const std::filesystem::path& support_dir);

}  // namespace krelo::core
