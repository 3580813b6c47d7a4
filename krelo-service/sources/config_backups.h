// Copies of an agent's configuration file taken before the daemon rewrites
// it, kept per source with a bounded retention, and the environment switches
// that forbid patching a source at all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krelo-core/stale_temp_files.h"
#include "krelo-service/state/local_api_error.h"
#include "protocol/shared_enums.h"
#include "protocol/stable_message.h"

namespace krelo::service {

inline constexpr std::uint64_t kDefaultBackupRetention = 10;

struct ConfigBackupEntry {
    std::filesystem::path path;
    std::optional<unsigned __int128> stamp;  // milliseconds since the epoch
};

// "codex_config_1767225600000": the identifier of a backup taken at `epoch_ms`.
std::string backup_identifier(protocol::SourceKind source, std::int64_t epoch_ms);
// The extension of the file name ("toml", "json", "env"), or "backup".
std::string backup_extension(const std::filesystem::path& config_path);
// The number after the first "_config_" up to the next "."; otherwise the
// file's modification time when the name has no "_config_".
std::optional<unsigned __int128> backup_stamp(const std::filesystem::path& file);
// KRELO_CONFIG_BACKUP_RETENTION as a positive count, else the default.
std::uint64_t backup_retention();
// Newest first: stamped before unstamped, larger stamps first, then by path
// descending.
void sort_backups_newest_first(std::vector<ConfigBackupEntry>& entries);

// A copy of a configuration file in <support>/config-backups/<source>, taken
// right before the file is written. It stays only when the write lands:
// dropped without being kept it is removed again, so failed attempts leave
// the set of backups as it was, and only keeping it prunes the oldest copies
// beyond the retention.
class ConfigBackup {
public:
    // Copies `bytes`, what the write was planned from, with the file's mode.
    // A failed step is StatePoisoned's code with a message naming the path
    // and the system's reason, not retryable.
    static std::expected<ConfigBackup, LocalApiError> take(protocol::SourceKind source,
                                                           const std::filesystem::path& config_path,
                                                           std::string_view bytes, mode_t mode,
                                                           const std::filesystem::path& support_dir);
    // The same at `epoch_ms`; with `fresh_name` a name a copy already has is
    // never reused (the next free millisecond is taken instead).
    static std::expected<ConfigBackup, LocalApiError> take_at(protocol::SourceKind source,
                                                              const std::filesystem::path& config_path,
                                                              std::string_view bytes, mode_t mode,
                                                              const std::filesystem::path& support_dir,
                                                              std::int64_t epoch_ms, bool fresh_name);
    ConfigBackup(ConfigBackup&& other) noexcept;
    ConfigBackup& operator=(ConfigBackup&& other) noexcept;
    ConfigBackup(const ConfigBackup&) = delete;
    ConfigBackup& operator=(const ConfigBackup&) = delete;
    ~ConfigBackup();

    const std::string& id() const { return id_; }
    // The write landed: the copy stays and the oldest beyond the retention
    // go (a copy that cannot be removed is reported on standard error). The
    // copy just kept is never among them, and a stamp later than now (a
    // clock that once ran ahead) counts as now, so the oldest real copies go
    // first.
    void keep();
    // The copy's file.
    const std::filesystem::path& path() const { return copy_; }
    // The write did not land: the copy goes.
    void drop();

private:
    ConfigBackup(std::filesystem::path copy, std::string id) : copy_(std::move(copy)), id_(std::move(id)) {}
    std::filesystem::path copy_;  // empty once kept or dropped
    std::string id_;
};

// The source whose backups hold copies of an agent's file the daemon edits:
// Codex for `~/.codex/config.toml`, Claude Code for the other three managed
// files (managed_agent_files); none for any other path.
std::optional<protocol::SourceKind> backup_source_of(const std::filesystem::path& config_path);

// A version of an agent's file that a write's swap took out and could not
// put back (a save landing in the very instant of the swap), at `taken_out`
// beside the file: copied into the source's backups under a name no backup
// there has yet, kept, and removed from beside the file. The backup's path;
// otherwise the reason it could not be kept (the version stays where it is).
std::expected<std::filesystem::path, std::string> keep_taken_out_version(const std::filesystem::path& config_path,
                                                                        const std::filesystem::path& taken_out,
                                                                        const std::filesystem::path& support_dir);

// Whether one of the backups kept of the file (its source's) holds exactly
// `bytes`.
bool held_by_a_backup(const std::filesystem::path& config_path, std::string_view bytes,
                      const std::filesystem::path& support_dir);

// Keeps `bytes`, a copy of the file that a writer gone since left beside it
// and that no other file holds, among the source's backups: 0600, under a
// name no backup there has yet, pruned like the others. The backup's path;
// otherwise the reason it could not be kept.
std::expected<std::filesystem::path, std::string> keep_found_copy(const std::filesystem::path& config_path,
                                                                 std::string_view bytes,
                                                                 const std::filesystem::path& support_dir);

// The stale-copy sweep's view of the agents' files: a copy is kept
// elsewhere when a backup holds it, and kept with keep_found_copy otherwise.
core::UsersFileCopies agent_file_copies(const std::filesystem::path& support_dir);

// Takes a backup of the file as it is now and keeps it at once. None when
// the file does not exist.
std::expected<std::optional<std::string>, LocalApiError> backup_existing_config(
    protocol::SourceKind source, const std::filesystem::path& config_path, const std::filesystem::path& support_dir);

// KRELO_PATCH_CODEX_DISABLED / KRELO_PATCH_CLAUDE_CODE_DISABLED is "1",
// "true", "yes" or "on" (trimmed, any ASCII case); Pi has no switch.
bool source_patch_disabled(protocol::SourceKind source);
// code "patch_disabled" with the source's display name in the text.
protocol::StableMessage patch_disabled_message(protocol::SourceKind source);

}  // namespace krelo::service
