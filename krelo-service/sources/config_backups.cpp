/*
 * Copies a configuration file's bytes into a per-source directory under the support directory,
 * with a millisecond stamp in the copy's name. A copy starts out pending in a ConfigBackup object,
 * which deletes it on destruction unless keep() has been called. Keeping gives up that ownership
 * and then prunes the directory, ranking the other copies by the stamp read back from their names.
 * The remaining functions build on this cycle to store versions found beside a file, or to search
 * the stored copies for given bytes. State lives on disk and in environment variables that are
 * read afresh on each call.
 */
#include "krelo-service/sources/config_backups.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "krelo-core/atomic_file.h"
#include "krelo-core/clock.h"
#include "krelo-core/file_read.h"
#include "krelo-core/support_paths.h"
#include "krelo-service/health/source_descriptors.h"
#include "krelo-service/sources/config_files.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

namespace text = protocol::text;

// Unsigned decimal with one optional leading "+"; none on anything else or
// on overflow of the type.
template <class U>
std::optional<U> parse_unsigned(std::string_view digits) {
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    U value = 0;
    // Complementing zero gives the largest value of U without relying on std::numeric_limits,
    // which need not cover unsigned __int128.
    const U max = ~U{0};
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        U d = static_cast<U>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently. For 64 bits,
        // 1844674407370955161 may still take a 5, since (max - 5) / 10 is that same number, but a
        // 6 is refused.
        if (value > (max - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

std::string backup_identifier(protocol::SourceKind source, std::int64_t epoch_ms) {
    // backup_stamp finds the time by searching for this same "_config_", so the two must change
    // together.
    return std::string(protocol::wire_name(source)) + "_config_" + std::to_string(epoch_ms);
}

std::string backup_extension(const std::filesystem::path& config_path) {
    std::string name = config_path.filename().string();
    // The platform's rule: the text after the last dot, unless that dot is
    // the first character of the name.
    std::size_t dot = name.rfind('.');
    // ".env" has its only dot in front and gives "backup", while "config.toml" gives "toml".
    if (dot == std::string::npos || dot == 0) return "backup";
    std::string ext = name.substr(dot + 1);
    if (ext.empty() || !text::is_valid_utf8(ext)) return "backup";
    return ext;
}

std::optional<unsigned __int128> backup_stamp(const std::filesystem::path& file) {
    std::string name = file.filename().string();
    if (!text::is_valid_utf8(name)) return std::nullopt;
    std::size_t at = name.find("_config_");
    if (at != std::string::npos) {
        // The 8 is the length of "_config_". From "codex_config_1767225600000.toml" the digits up
        // to the dot are parsed. If they are not a number the result is none, with no fallback to
        // the modification time.
        std::string_view rest = std::string_view(name).substr(at + 8);
        return parse_unsigned<unsigned __int128>(rest.substr(0, rest.find('.')));
    }
    struct stat st{};
    // lstat looks at a link itself, not its target. A time before the epoch is refused because the
    // cast to unsigned would turn it into a huge stamp that sorts as the newest.
    if (::lstat(file.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000 +
           static_cast<unsigned __int128>(st.st_mtim.tv_nsec / 1000000);
}

std::uint64_t backup_retention() {
    auto raw = core::utf8_env("KRELO_CONFIG_BACKUP_RETENTION");
    if (!raw) return kDefaultBackupRetention;
    auto value = parse_unsigned<std::uint64_t>(text::trim(*raw));
    // Zero, a malformed value and an overflowing one all give the default. The result is therefore
    // at least 1, which prune_backups relies on when it subtracts 1.
    return value && *value > 0 ? *value : kDefaultBackupRetention;
}

void sort_backups_newest_first(std::vector<ConfigBackupEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const ConfigBackupEntry& a, const ConfigBackupEntry& b) {
        // Once this line has passed, both entries have a stamp or neither does. Two unstamped
        // entries, like two with equal stamps, are ordered by path, so the result doesn't depend
        // on the directory's listing order.
        if (a.stamp.has_value() != b.stamp.has_value()) return a.stamp.has_value();
        if (a.stamp && *a.stamp != *b.stamp) return *a.stamp > *b.stamp;
        return a.path.compare(b.path) > 0;
    });
}

namespace {

// The oldest copies beyond the retention go; `kept`, the copy just taken,
// stays whatever its stamp. A failure is reported, never an error: the write
// it followed has landed.
void prune_backups(const std::filesystem::path& kept) {
    const std::filesystem::path dir = kept.parent_path();
    // A clock set before the epoch counts as 0, because a negative value cast to unsigned would
    // defeat the cap on future stamps below.
    const auto now_ms = static_cast<unsigned __int128>(std::max<std::int64_t>(core::now_epoch_ms(), 0));
    std::vector<ConfigBackupEntry> entries;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code status_ec;
        auto status = it->symlink_status(status_ec);
        // Links and directories are neither counted nor removed. Other regular files take part
        // whatever their names, using their modification time when the name has no "_config_".
        if (status_ec || !std::filesystem::is_regular_file(status) || it->path() == kept) continue;
        auto stamp = backup_stamp(it->path());
        if (stamp && *stamp > now_ms) stamp = now_ms;
        entries.push_back({it->path(), stamp});
    }
    // A listing that failed midway prunes nothing; the surplus waits for the next copy that is
    // kept.
    if (ec) {
        std::fprintf(stderr, "Failed to prune old config backups in %s: %s\n", dir.c_str(),
                     core::os_error_text(ec.value()).c_str());
        return;
    }
    sort_backups_newest_first(entries);
    // The copy just kept holds one place of the retention.
    const std::uint64_t others = backup_retention() - 1;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i < others) continue;
        std::error_code remove_ec;
        // remove returns false without an error when the file is already gone, so only real
        // failures are reported.
        if (!std::filesystem::remove(entries[i].path, remove_ec) && remove_ec)
            std::fprintf(stderr, "Failed to prune old config backup %s: %s\n", entries[i].path.c_str(),
                         core::os_error_text(remove_ec.value()).c_str());
    }
}

}  // namespace

std::expected<ConfigBackup, LocalApiError> ConfigBackup::take(protocol::SourceKind source,
                                                              const std::filesystem::path& config_path,
                                                              std::string_view bytes, mode_t mode,
                                                              const std::filesystem::path& support_dir) {
    return take_at(source, config_path, bytes, mode, support_dir, core::now_epoch_ms(), false);
}

std::expected<ConfigBackup, LocalApiError> ConfigBackup::take_at(protocol::SourceKind source,
                                                                 const std::filesystem::path& config_path,
                                                                 std::string_view bytes, mode_t mode,
                                                                 const std::filesystem::path& support_dir,
                                                                 std::int64_t epoch_ms, bool fresh_name) {
    // A stamp before the epoch would sort as no stamp and be pruned first.
    if (epoch_ms < 0) return std::unexpected(LocalApiError::state_poisoned());
    std::filesystem::path dir = support_dir / "config-backups" / std::string(protocol::wire_name(source));
    // The same directory fails the same way on a retry: the answer says
    // which path and why.
    auto failed = [](std::string what, const std::filesystem::path& path, std::string_view reason) {
        return std::unexpected(
            LocalApiError::local_file_failure(std::move(what) + " " + path.string() + ": " + std::string(reason)));
    };
    if (const int err = core::make_directories(dir); err != 0)
        return failed("failed to create the backup directory", dir, core::os_error_text(err));
    std::string id = backup_identifier(source, epoch_ms);
    std::filesystem::path copy = dir / (id + "." + backup_extension(config_path));
    // A copy taken within the same millisecond (the write's own backup, still
    // pending) must not be overwritten: the next free millisecond is taken.
    for (std::error_code ec; fresh_name && std::filesystem::symlink_status(copy, ec).type() !=
                                               std::filesystem::file_type::not_found;) {
        // The identifier and the path are rebuilt together so that id() still matches the file's
        // name. If 1767225600000 is taken, 1767225600001 is tried next.
        id = backup_identifier(source, ++epoch_ms);
        copy = dir / (id + "." + backup_extension(config_path));
    }
    // The copy keeps the file's permission bits: these files often hold keys.
    if (auto written = core::write_file_atomic(copy, bytes, mode); !written)
        return failed("failed to write the backup", copy, written.error().message());
    // From here the returned object owns the file, and letting it go out of scope deletes the
    // copy.
    return ConfigBackup(std::move(copy), std::move(id));
}

// The source's path must end up empty, which a plain move of the path does not promise. Otherwise
// its destructor would delete the file that now belongs to this object.
ConfigBackup::ConfigBackup(ConfigBackup&& other) noexcept
    : copy_(std::exchange(other.copy_, {})), id_(std::move(other.id_)) {}

// A pending copy already held here is deleted before the new one is taken over. The self-check
// stops an assignment to itself from deleting its own file.
ConfigBackup& ConfigBackup::operator=(ConfigBackup&& other) noexcept {
    if (this != &other) {
        drop();
        copy_ = std::exchange(other.copy_, {});
        id_ = std::move(other.id_);
    }
    return *this;
}

// Covers early returns and exceptions between taking and keeping: a copy still pending is removed.
ConfigBackup::~ConfigBackup() { drop(); }

void ConfigBackup::keep() {
    if (copy_.empty()) return;
    // Ownership is given up before pruning, so the destructor can no longer delete the copy.
    // Afterwards path() is empty, and a second keep() does nothing.
    const std::filesystem::path kept = std::exchange(copy_, {});
    prune_backups(kept);
}

// A failed removal is ignored and not tried again, since the path is cleared either way. After
// keep() this does nothing.
void ConfigBackup::drop() {
    if (copy_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(copy_, ec);
    copy_.clear();
}

std::optional<protocol::SourceKind> backup_source_of(const std::filesystem::path& config_path) {
    const auto files = managed_agent_files();
    // Relies on managed_agent_files listing the Codex file first. Paths are compared as written,
    // so another spelling of the same file, or a link to it, matches nothing.
    if (config_path == files.front()) return protocol::SourceKind::Codex;
    for (std::size_t i = 1; i < files.size(); ++i)
        if (config_path == files[i]) return protocol::SourceKind::ClaudeCode;
    return std::nullopt;
}

namespace {

// Keeps `bytes`, a version of the file found outside it, among the source's
// backups under a name no backup there has yet, pruned like the others.
std::expected<std::filesystem::path, std::string> keep_version(const std::filesystem::path& config_path,
                                                               std::string_view bytes, mode_t mode,
                                                               const std::filesystem::path& support_dir) {
    const auto source = backup_source_of(config_path);
    if (!source) return std::unexpected(std::string("no backups are kept for this file"));
    auto backup = ConfigBackup::take_at(*source, config_path, bytes, mode, support_dir, core::now_epoch_ms(), true);
    if (!backup) return std::unexpected(backup.error().text());
    // The path has to be copied out first, because keep() empties it.
    std::filesystem::path copy = backup->path();
    backup->keep();
    return copy;
}

}  // namespace

std::expected<std::filesystem::path, std::string> keep_taken_out_version(const std::filesystem::path& config_path,
                                                                        const std::filesystem::path& taken_out,
                                                                        const std::filesystem::path& support_dir) {
    struct stat st{};
    auto bytes = core::read_regular_file(taken_out, core::kMaxReadFileBytes, &st, core::FinalLink::Refuse);
    if (!bytes) return std::unexpected(bytes.error().message);
    // The mask keeps the permission bits, including set-id and sticky, and strips the file type
    // that st_mode also carries.
    auto kept = keep_version(config_path, *bytes, st.st_mode & 07777, support_dir);
    // Returning here leaves the version where it was found. It is unlinked only once its bytes are
    // held in the backups.
    if (!kept) return kept;
    ::unlink(taken_out.c_str());
    core::sync_parent_directory(taken_out);
    return kept;
}

bool held_by_a_backup(const std::filesystem::path& config_path, std::string_view bytes,
                      const std::filesystem::path& support_dir) {
    const auto source = backup_source_of(config_path);
    if (!source) return false;
    const std::filesystem::path dir = support_dir / "config-backups" / std::string(protocol::wire_name(*source));
    std::error_code ec;
    // A directory that is missing or can't be opened sets ec, so the loop never runs and the
    // answer is false.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st{};
        // Comparing sizes first avoids reading copies that cannot match.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) != bytes.size())
            continue;
        auto held = core::read_regular_file(it->path(), core::kMaxReadFileBytes, nullptr, core::FinalLink::Refuse);
        // A copy that cannot be read counts as not holding the bytes.
        if (held && *held == bytes) return true;
    }
    return false;
}

std::expected<std::filesystem::path, std::string> keep_found_copy(const std::filesystem::path& config_path,
                                                                 std::string_view bytes,
                                                                 const std::filesystem::path& support_dir) {
    // The caller passes bytes without a mode, so the copy gets owner-only access.
    return keep_version(config_path, bytes, 0600, support_dir);
}

core::UsersFileCopies agent_file_copies(const std::filesystem::path& support_dir) {
    // Both callbacks capture the directory by value, so they stay valid after the caller's path is
    // gone.
    return core::UsersFileCopies{
        [support_dir](const std::filesystem::path& file, std::string_view bytes) {
            return held_by_a_backup(file, bytes, support_dir);
        },
        [support_dir](const std::filesystem::path& file, std::string_view bytes) {
            return keep_found_copy(file, bytes, support_dir);
        }};
}

std::expected<std::optional<std::string>, LocalApiError> backup_existing_config(
    protocol::SourceKind source, const std::filesystem::path& config_path, const std::filesystem::path& support_dir) {
    auto mode = config_file_mode(config_path);
    // An empty optional inside a successful result tells "nothing to back up" apart from a
    // failure.
    if (!mode) return std::optional<std::string>();
    auto bytes = read_config_file(config_path);
    if (!bytes)
        return std::unexpected(
            LocalApiError::local_file_failure("failed to read " + config_path.string() + ": " + bytes.error().text));
    auto backup = ConfigBackup::take(source, config_path, *bytes, *mode, support_dir);
    if (!backup) return std::unexpected(std::move(backup).error());
    backup->keep();
    // id() can still be read after keep(), which clears only the path.
    return std::optional<std::string>(backup->id());
}

bool source_patch_disabled(protocol::SourceKind source) {
    const char* name = nullptr;
    switch (source) {
    case protocol::SourceKind::Codex: name = "KRELO_PATCH_CODEX_DISABLED"; break;
    case protocol::SourceKind::ClaudeCode: name = "KRELO_PATCH_CLAUDE_CODE_DISABLED"; break;
    // Returns before the lookup, because name is still null for this source.
    case protocol::SourceKind::Pi: return false;
    }
    auto raw = core::utf8_env(name);
    if (!raw) return false;
    std::string value = text::ascii_lower(text::trim(*raw));
    // Any other value, such as "0" or an empty one, leaves patching enabled. " TRUE " is trimmed
    // and lowered to "true" and disables it.
    return value == "1" || value == "true" || value == "yes" || value == "on";
}

protocol::StableMessage patch_disabled_message(protocol::SourceKind source) {
    // Only builds the message; whether the switch is set is for source_patch_disabled to answer.
    return {"patch_disabled", source_display_name(source) +
                                  " telemetry config patching is disabled by environment; Krelo will not inspect or "
                                  "repair local config."};
}

}  // namespace krelo::service
