// The files telemetry control writes to switch an agent's export to the
// relay and back: the Codex relay block, and for Claude Code an environment
// file of export lines (`~/.krelo/claude-telemetry.env`) that one managed
// line in `~/.zshrc` loads. Every change stays inside a managed block.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/codex_toml.h"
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
// source's patch switch is on.
std::expected<ConfigPatchOutcome, LocalApiError> apply_telemetry_config(const LocalDaemon& daemon,
                                                                         protocol::SourceKind source);
// Removes what apply_telemetry_config wrote; only `changed` can be true.
std::expected<ConfigPatchOutcome, LocalApiError> remove_telemetry_config(const LocalDaemon& daemon,
                                                                          protocol::SourceKind source);

}  // namespace krelo::service
