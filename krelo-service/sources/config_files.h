// Reading, locating and replacing the agents' configuration files. The
// daemon reads and replaces only regular files: a FIFO would block the
// request thread for ever and a device could hand it endless bytes; each is
// reported as unreadable. Users often keep these files as symbolic links
// into a dotfiles repository: a link is followed for reading, and a write
// replaces the file it names beside itself, so the link stays a link; but
// only a link no other account can have planted or changed (the user's or
// root's, in folders that pass the trust rule, core::follow_trusted_links).
// Any other link is refused, naming it, before anything is read or written.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krelo-core/support_paths.h"
#include "protocol/result.h"

namespace krelo::service {

struct ConfigReadError {
    bool missing = false;  // nothing at the path (a dangling link is not missing)
    std::string text;      // the operating system's account, for messages
};

// The bytes of the regular file at the path, its links followed where they
// may be (a refused link is an error naming it, never `missing`).
std::expected<std::string, ConfigReadError> read_config_file(const std::filesystem::path& path);

// Whether anything (a link included) stands at the path.
bool config_path_exists(const std::filesystem::path& path);

// The permission bits of the file at the path (its links followed where
// they may be), when they can be queried.
std::optional<mode_t> config_file_mode(const std::filesystem::path& path);

// What a read of a configuration file gave an edit to plan from: its bytes,
// or none when nothing stood there.
using PlannedBytes = std::optional<std::string>;

// Replaces a configuration file atomically: through a final symbolic link,
// keeping an existing file's mode, a new file getting 0644 less the umask
// unless `mode` is given, and only over `planned_from`: the file is compared
// with it and the new file swapped in by one exchange, which is checked and
// taken back when a save landed in its instant (an error of kind
// core::AtomicWriteStep::TargetChanged either way: the user saved it
// meanwhile, plan again). When the file changed yet again, the version the
// swap took out is kept in the source's backups and the error's kind is
// core::AtomicWriteStep::SaveTakenOut, its innermost message "the file
// changed while Krelo was editing it; the version saved meanwhile is kept in
// {backup}" (or, when no backup could be written, "... is left in
// {temporary file} ({reason})": the stale-copy sweep keeps it among the
// backups later, never deletes it). A file a new one may not stand in for
// is refused before anything is written (core::users_file_rewritable). The
// error text names the file written when it is not `path` itself.
protocol::Status write_config_file(const std::filesystem::path& path, std::string_view bytes,
                                   const PlannedBytes& planned_from, std::optional<mode_t> mode = std::nullopt);

// The write found the file changed since it was read: plan again.
bool changed_while_editing(const protocol::Error& error);
// The write took a save out and kept it aside: refuse, naming where.
bool took_out_a_save(const protocol::Error& error);

// The agents' files the daemon edits, below HOME: `~/.codex/config.toml`,
// `~/.claude/settings.json`, `~/.krelo/claude-telemetry.env` and `~/.zshrc`.
std::vector<std::filesystem::path> managed_agent_files();

// Paths below the user's home, as everywhere in the daemon.
using core::home_path;

// The text read as UTF-8 is valid; the message of a failed read otherwise.
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

}  // namespace krelo::service
