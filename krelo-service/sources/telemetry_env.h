// The files telemetry control writes to switch an agent's export to the
// relay and back: the Codex relay block, and for Claude Code an environment
// file of export lines (`~/.krelo/claude-telemetry.env`) that one managed
// line in `~/.zshrc` loads. Every change stays inside a managed block.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/sources/config_edit.h"
#include "krelo-service/state/daemon_state.h"
#include "krelo-service/state/local_api_error.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

// The body of the `.zshrc` block.
inline constexpr std::string_view kZshrcSourcingLine =
    "[ -f \"$HOME/.krelo/claude-telemetry.env\" ] && . \"$HOME/.krelo/claude-telemetry.env\"";

// One "export NAME='value'" line per entry, joined by "\n".
std::string render_export_block(const EnvEntries& entries);

// Writes the relay configuration of Codex or Claude Code; nothing when the
// source's patch switch is on. A write that fails part-way takes back what
// it had written, so the files end as they were.
std::expected<ConfigPatchOutcome, LocalApiError> apply_telemetry_config(const LocalDaemon& daemon,
                                                                         protocol::SourceKind source);
// What one apply_telemetry_config or remove_telemetry_config call wrote, so
// that a caller failing after it can take back exactly that and keep what
// earlier writers left: each file the call changed, with the bytes it held
// before (none when the call created it), the bytes the call left there, and
// the backup taken first.
struct AppliedTelemetryConfig {
    ConfigPatchOutcome outcome;
    std::vector<ConfigFileWrite> writes;
    // An environment file the removal left holding nothing but white space:
    // deleted only once the operation is kept, so that it can still be taken
    // back until then.
    std::optional<std::filesystem::path> blank_env_file;
};
// Its backups stay pending: the caller keeps them (keep_telemetry_config)
// once its whole operation has succeeded, or takes the writes back.
std::expected<AppliedTelemetryConfig, LocalApiError> apply_telemetry_config_recorded(const LocalDaemon& daemon,
                                                                                     protocol::SourceKind source);
// Takes back what `applied` wrote, newest first: a file it changed gets its
// earlier bytes back, a file it created is deleted; a file changed again
// since is left alone. The backups it took go, so the set of backups is as
// it was. Failures are ignored: this only compensates for a later failure.
void undo_telemetry_config(AppliedTelemetryConfig& applied);
// The operation succeeded: the backups `applied` took stay, and a blank
// environment file it left is deleted.
void keep_telemetry_config(AppliedTelemetryConfig& applied);

// Removes what apply_telemetry_config wrote; only `changed` can be true.
std::expected<ConfigPatchOutcome, LocalApiError> remove_telemetry_config(const LocalDaemon& daemon,
                                                                          protocol::SourceKind source);
// The same, recorded for a caller that may still fail and take it back. For
// Claude Code both files are planned before either is written, and a write
// that fails takes back the one before it, so a failed removal leaves both
// as they were. The Codex removal is one write and is not recorded.
std::expected<AppliedTelemetryConfig, LocalApiError> remove_telemetry_config_recorded(const LocalDaemon& daemon,
                                                                                     protocol::SourceKind source);

// Makes `~/.krelo` the user's alone before anything is written there: the
// user's own folder (opened without following a link, so no link leads the
// chmod elsewhere) loses every group and other bit and the special bits,
// 0700 for a folder the user can write; true when its mode changed. A
// missing folder is left to be made 0700 by the write. A folder that is not
// the user's, is no real folder, or lies on a way another
// account could change is refused ("failed to update {folder}: {reason}")
// and left as it is. Run at the daemon's start and before every write of
// the environment file (an enable or a repair).
std::expected<bool, LocalApiError> secure_telemetry_env_dir();

// Points Claude Code's telemetry at the relay at `base` as a repair or the
// install action does: the environment file's block (the file, 0600, and a
// 0700 `~/.krelo` made when missing), then the settings. Settings that
// cannot be written take the environment file back, so a failure leaves
// both as they were. An environment file another account owns or can write
// is not edited but replaced by a new one of the user's: its name is
// removed and a fresh 0600 file holds only the block; the user's own such
// file is kept among the backups first. (An enable replaces the user's own
// file the same way and refuses another account's.)
std::expected<ConfigPatchOutcome, LocalApiError> patch_claude_code_relay_files(std::string_view machine_id,
                                                                                std::string_view base);

}  // namespace krelo::service
