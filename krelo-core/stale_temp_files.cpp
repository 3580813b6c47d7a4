#include "krelo-core/stale_temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "krelo-core/atomic_file.h"
#include "krelo-core/clock.h"
#include "krelo-core/file_read.h"
#include "krelo-core/path_trust.h"
#include "krelo-core/platform/process_info.h"
#include "krelo-core/token_store.h"
#include "protocol/text.h"

namespace krelo::core {
namespace {

namespace fs = std::filesystem;

// Splits off the last field after `separator`.
std::optional<std::string_view> last_field(std::string_view& rest, char separator) {
    std::size_t at = rest.rfind(separator);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view field = rest.substr(at + 1);
    rest = rest.substr(0, at);
    return field;
}

// "." + target + marker + pid + sep + nanos + sep + attempt.
std::optional<AtomicTempName> parse_temp_name_form(std::string_view name, std::string_view marker, char separator) {
    if (!name.starts_with('.')) return std::nullopt;
    std::string_view rest = name.substr(1);
    auto attempt_text = last_field(rest, separator);
    auto nanos_text = attempt_text ? last_field(rest, separator) : std::nullopt;
    if (!nanos_text) return std::nullopt;
    // The pid follows the marker directly.
    std::size_t at = rest.rfind(marker);
    if (at == std::string_view::npos || at + marker.size() > rest.size()) return std::nullopt;
    std::string_view pid_text = rest.substr(at + marker.size());
    rest = rest.substr(0, at);
    auto attempt = protocol::text::parse_decimal_digits<unsigned>(*attempt_text);
    auto nanos = protocol::text::parse_decimal_digits<std::int64_t>(*nanos_text);
    auto pid = protocol::text::parse_decimal_digits<pid_t>(pid_text);
    if (rest.empty() || !attempt || *attempt > 16 || !nanos || !pid || *pid <= 0) return std::nullopt;
    return AtomicTempName{std::string(rest), *pid, *nanos, *attempt};
}

std::int64_t epoch_nanos(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

// Whether the writer named in the file could still be at work on it.
bool writer_may_be_alive(pid_t pid, std::int64_t last_change) {
    if (!platform::process_running(pid)) return false;
    auto started = platform::process_start_epoch_nanos(pid);
    // A process that started after the file's last change cannot have written
    // it: its pid was reused. The start may read up to a second early.
    return !started || *started <= last_change + 1'000'000'000LL;
}

void add_subdirectories(const fs::path& root, std::vector<fs::path>& out) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) out.push_back(it->path());
}

}  // namespace

std::optional<AtomicTempName> parse_atomic_temp_name(std::string_view name) {
    if (auto ours = parse_temp_name_form(name, ".krelo-tmp-", '-')) return ours;
    return parse_temp_name_form(name, ".tmp.", '.');
}

// One sweep: the sweeper's memory of future stamps, and what this sweep saw.
struct StaleTempSweeper::Pass {
    const StaleTempSweeper& sweeper;
    const UsersFileCopies& users_copies;
    std::int64_t now;
    std::int64_t min_age_nanos;
    std::vector<FutureStamp> seen_future;
    StaleTempSweep result;

    // When the file was last changed, as far as its age goes.
    std::int64_t counted_change(const struct stat& st) {
        const std::int64_t stamp = epoch_nanos(st.st_mtim);
        if (stamp <= now) return stamp;
        std::int64_t first_seen = now;
        for (const auto& f : sweeper.future_)
            if (f.device == st.st_dev && f.inode == st.st_ino && f.stamp == stamp)
                first_seen = std::min(f.first_seen, now);
        seen_future.push_back(FutureStamp{st.st_dev, st.st_ino, stamp, first_seen});
        return first_seen;
    }

    void keep_until(std::int64_t due) {
        ++result.kept;
        if (!result.next_due_epoch_nanos || due < *result.next_due_epoch_nanos) result.next_due_epoch_nanos = due;
    }

    // A user's file the copies in a folder are of: the file as listed (for
    // its backups) and the file its links name, when they may be followed.
    struct UsersFile {
        const fs::path& listed;
        const std::optional<fs::path>& in_place;
        std::optional<std::optional<std::string>> in_place_bytes{};  // read once, when first needed

        const std::optional<std::string>& bytes_in_place() {
            if (!in_place_bytes) {
                in_place_bytes.emplace();
                if (in_place)
                    if (auto read = read_regular_file(*in_place, kMaxReadFileBytes, nullptr, FinalLink::Refuse))
                        *in_place_bytes = std::move(*read);
            }
            return *in_place_bytes;
        }
    };

    // A dead writer's copy beside a user's file: removed when its bytes are
    // the file's or a backup's, else kept among the backups; never removed
    // unread.
    void judge_copy(int dir_fd, const fs::path& dir, const char* name, const struct stat& st, UsersFile& file) {
        StaleCopyKept left{dir / name, file.listed, std::nullopt, {}};
        auto leave = [&](std::string reason) {
            left.reason = std::move(reason);
            result.copies_kept.push_back(std::move(left));
        };
        const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return leave(os_error_text(errno));
        struct stat opened{};
        auto read = read_open_regular_file(fd, kMaxReadFileBytes, &opened);
        ::close(fd);
        if (!read) return leave(std::move(read.error().message));
        if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return leave("replaced while it was looked at");
        const std::string& bytes = *read;
        const bool kept_elsewhere = bytes == file.bytes_in_place() ||
                                    (users_copies.backed_up && users_copies.backed_up(file.listed, bytes));
        if (!kept_elsewhere) {
            if (!users_copies.keep) return leave("no backups are kept for this file");
            auto backup = users_copies.keep(file.listed, bytes);
            if (!backup) return leave(std::move(backup).error());
            left.backup = std::move(*backup);
        }
        // Only the file that was read goes.
        struct stat now{};
        if (::fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino && ::unlinkat(dir_fd, name, 0) == 0) {
            ++result.removed;
            ::fsync(dir_fd);
        }
        if (left.backup) result.copies_kept.push_back(std::move(left));
    }

    // Sweeps `dir`; with `only_target`, the temporary files of that file
    // alone, which are copies of `users_file`.
    void directory(const fs::path& dir, const std::string* only_target, UsersFile* users_file = nullptr) {
        int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0) return;
        DIR* stream = ::fdopendir(dir_fd);
        if (stream == nullptr) {
            ::close(dir_fd);
            return;
        }
        while (const dirent* entry = ::readdir(stream)) {
            auto name = parse_atomic_temp_name(entry->d_name);
            if (!name || (only_target != nullptr && name->target != *only_target)) continue;
            struct stat st{};
            if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
            // Every write moves the modification time; a writer started before it.
            const std::int64_t last_change = counted_change(st);
            if (now - last_change < min_age_nanos) {
                keep_until(last_change + min_age_nanos);
                continue;
            }
            if (writer_may_be_alive(name->pid, last_change)) {
                keep_until(now + min_age_nanos);
                continue;
            }
            if (users_file != nullptr) {
                judge_copy(dir_fd, dir, entry->d_name, st, *users_file);
                continue;
            }
            if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++result.removed;
        }
        ::closedir(stream);
    }

    void beside(const fs::path& file) {
        // The writer names its temporary file after the file it replaces:
        // the file its links name, beside that file, when it is reached
        // through links; and, from earlier builds, beside the name listed.
        // Links are followed only where no other account can have made them.
        std::error_code ec;
        const fs::path listed = fs::absolute(file, ec);
        std::optional<fs::path> in_place;
        if (auto resolved = resolve_final_link(listed)) in_place = std::move(*resolved);
        std::vector<fs::path> places;
        if (auto folder = follow_trusted_links(listed.parent_path())) places.push_back(*folder / listed.filename());
        if (in_place && (places.empty() || *in_place != places.front())) places.push_back(*in_place);
        UsersFile users_file{file, in_place};
        for (const auto& place : places) {
            const std::string target = place.filename().string();
            if (target.empty()) continue;
            directory(place.parent_path(), &target, &users_file);
        }
    }
};

StaleTempSweep StaleTempSweeper::sweep(const StaleTempPlaces& places, std::int64_t now_epoch_nanos) {
    Pass pass{*this, places.users_copies, now_epoch_nanos, std::chrono::nanoseconds(min_age_).count(), {}, {}};
    for (const auto& dir : places.dirs) pass.directory(dir, nullptr);
    for (const auto& file : places.beside_files) pass.beside(file);
    future_ = std::move(pass.seen_future);
    return pass.result;
}

void run_later_stale_temp_sweeps(StaleTempSweeper& sweeper, const StaleTempPlacesFunction& places,
                                 const StaleTempReport& report, std::optional<std::int64_t> due,
                                 const std::function<void(std::int64_t)>& sleep_until) {
    constexpr std::int64_t kSecond = 1'000'000'000LL;
    const std::int64_t longest = std::chrono::nanoseconds(kStaleTempMinAge).count();
    std::int64_t last = now_epoch_nanos();
    while (due) {
        // A clock set back or far ahead since must not stall the sweeps or
        // make them spin.
        sleep_until(std::clamp(*due, last + kSecond, last + longest));
        last = now_epoch_nanos();
        StaleTempSweep sweep = sweeper.sweep(places(), last);
        report(sweep);
        due = sweep.next_due_epoch_nanos;
    }
}

void sweep_stale_temp_files_now_and_later(StaleTempPlacesFunction places, StaleTempReport report) {
    auto sweeper = std::make_shared<StaleTempSweeper>();
    StaleTempSweep first = sweeper->sweep(places(), now_epoch_nanos());
    report(first);
    if (!first.next_due_epoch_nanos) return;
    std::thread([sweeper, places = std::move(places), report = std::move(report), due = first.next_due_epoch_nanos] {
        run_later_stale_temp_sweeps(*sweeper, places, report, due, [](std::int64_t until) {
            const std::int64_t wait = until - now_epoch_nanos();
            if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        });
    }).detach();
}

StaleTempSweep remove_stale_temp_files(const std::vector<fs::path>& dirs, std::int64_t now_epoch_nanos,
                                       std::chrono::seconds min_age) {
    return StaleTempSweeper(min_age).sweep(StaleTempPlaces{dirs, {}, {}}, now_epoch_nanos);
}

StaleTempSweep remove_stale_temp_files_beside(const std::vector<fs::path>& files, std::int64_t now_epoch_nanos,
                                              std::chrono::seconds min_age) {
    return StaleTempSweeper(min_age).sweep(StaleTempPlaces{{}, files, {}}, now_epoch_nanos);
}

std::vector<std::string> stale_temp_sweep_lines(const StaleTempSweep& sweep) {
    std::vector<std::string> lines;
    if (sweep.removed > 0) lines.push_back("removed " + std::to_string(sweep.removed) + " stale temporary files");
    for (const auto& kept : sweep.copies_kept) {
        if (kept.backup)
            lines.push_back("kept " + kept.copy.string() + ", a copy of " + kept.file.string() +
                            " left by a writer that is gone, as the backup " + kept.backup->string());
        else
            lines.push_back("left " + kept.copy.string() + ", a copy of " + kept.file.string() +
                            " left by a writer that is gone, where it is: " + kept.reason);
    }
    return lines;
}

std::vector<fs::path> daemon_file_directories(const fs::path& support_dir) {
    std::vector<fs::path> dirs{support_dir};
    for (const char* sub : {"sources", "snapshots", "detected_uses", "keychain"}) dirs.push_back(support_dir / sub);
    // support/secrets, or the secret fallback directory that replaces it.
    dirs.push_back(file_secret_path(kSetupRunTokenAccount).parent_path());
    for (const char* root : {"config-backups", "telemetry-keys"}) add_subdirectories(support_dir / root, dirs);
    return dirs;
}

}  // namespace krelo::core
