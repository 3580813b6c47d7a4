// What the daemon finds in an agent's configuration: whether the file is
// there and readable, a fingerprint of its bytes, and the settings that
// differ from what the relay needs. Observed values are redacted before they
// are kept: drift is stored in source health and answered to callers, and the
// files it comes from hold keys.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "krelo-service/state/daemon_state.h"
#include "krelo-service/state/local_api_error.h"
#include "protocol/shared_enums.h"
#include "protocol/source_config.h"

namespace krelo::service {

// The header that names the agent in the relay's telemetry configuration.
inline constexpr std::string_view kRelayHeader = "X-Krelo-Local-Relay";

// One drift entry; `observed` is redacted as redact_drift_observed says.
protocol::ConfigDrift config_drift(std::string key, std::string expected, std::string_view observed);

// For a key ending in "_HEADERS": header names kept, every value but the
// relay header's replaced by "[REDACTED]". Otherwise user-info is removed
// from URLs and the text goes through the inline redaction (item by item
// of a comma-separated environment value).
std::string redact_drift_observed(std::string_view key, std::string_view observed);

// "sha256:" and the digest of the bytes as read.
std::string config_fingerprint(std::string_view bytes);

// The relay's port from the daemon status, else 43119; never fails.
std::uint16_t local_relay_port_for_daemon(const LocalDaemon& daemon);
// "http://127.0.0.1:" and that port.
std::string local_relay_base_url_for_daemon(const LocalDaemon& daemon);

// The configuration state of one source; StatePoisoned only for Claude Code,
// whose expected values name the machine.
std::expected<protocol::SourceConfigState, LocalApiError> source_config_state_for_daemon(const LocalDaemon& daemon,
                                                                                        protocol::SourceKind source);

// The environment file of telemetry control, below HOME.
inline constexpr std::string_view kClaudeTelemetryEnvFile = ".krelo/claude-telemetry.env";

// Its folder, below HOME. The user's shell sources the file from there, so
// whoever can rename a file into the folder, or change the file, runs code
// as the user.
inline constexpr std::string_view kTelemetryEnvDir = ".krelo";

// Why another account could change what the shell sources from `~/.krelo`:
// the drift's observed text and a reason for messages. None when the folder
// is missing or is the user's alone.
struct TelemetryEnvExposure {
    std::string observed;
    std::string reason;
    bool owned_by_another_user = false;
};
// The folder: a real folder (no link) owned by this user that neither its
// group nor others can write, on a way from "/" the trust rule accepts.
// "not_a_directory", "owned_by_another_user", "writable_by_others" or
// "untrusted_parent".
std::optional<TelemetryEnvExposure> telemetry_env_dir_exposure();
// The environment file (and, for the user's own link, the file it leads
// to): this user's, writable by no one else. "owned_by_another_user" or
// "writable_by_others"; none when it is missing or no regular file (the
// read reports that).
std::optional<TelemetryEnvExposure> telemetry_env_file_exposure();
// Whether a drift entry is one of those two.
bool is_telemetry_env_exposure(const protocol::ConfigDrift& drift);

// The drift of that file against the relay at `base`, appended to Claude
// Code's after the settings' entries: "claude_code.telemetry_env_dir"
// "private"/the folder's exposure; then "claude_code.telemetry_env_file"
// "present"/"missing" or "readable"/"unreadable", or else
// "claude_code.telemetry_env_file" "private"/the file's exposure, then
// "claude_code.telemetry_env" "valid"/"invalid_utf8", else "telemetry_env." +
// name for each of the three endpoint entries its exports do not set to the
// relay's.
std::vector<protocol::ConfigDrift> claude_code_env_file_drift(std::string_view machine_id, std::string_view base);

// The Claude Code drift of a settings text against the relay at `base`.
std::vector<protocol::ConfigDrift> claude_code_settings_text_drift(std::string_view text, std::string_view machine_id,
                                                                    std::string_view base);

}  // namespace krelo::service
