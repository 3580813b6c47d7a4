// Claude Code's `~/.claude/settings.json`: the twelve environment entries that
// send its OpenTelemetry export to the loopback relay, and the status-line
// wrapper script that feeds the client's rate-limit cache and then runs the
// user's own status-line command on the same input.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/state/local_api_error.h"

namespace krelo::service {

using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// The twelve entries in their order, for the relay at `base`.
EnvEntries claude_code_relay_env_with_base(std::string_view machine_id, std::string_view base);

// 'text' with every ' written as '"'"'; the empty text is ''.
std::string shell_single_quote(std::string_view text);
// The text of one word written by shell_single_quote, or none.
std::optional<std::string> shell_single_unquote(std::string_view word);

// The script for an already quoted client path and previous command.
std::string render_statusline_wrapper(std::string_view client_quoted, std::string_view previous_quoted);

// The previous command recorded in a wrapper script's ORIGINAL_STATUSLINE
// line, or none.
std::optional<std::string> previous_statusline_from_script(std::string_view script);

// The client the wrapper calls: beside the daemon's executable, then
// ~/.krelo/bin/krelo, then on the command search path.
std::optional<std::filesystem::path> statusline_client_path();

// The port the settings route all three signals to, or none.
std::optional<std::uint16_t> claude_code_settings_relay_port(std::string_view text);

// Merges the entries and the wrapper's statusLine into the settings and
// keeps the wrapper script current.
std::expected<ConfigPatchOutcome, LocalApiError> patch_claude_code_settings_with_relay_base(
    std::string_view machine_id, std::string_view base);

}  // namespace krelo::service
