// What every agent collector shares: running an agent's tool under a bound,
// the installed test and the not-installed snapshot, capability and command
// diagnostics, the usage placeholder window, and reading the agents' own
// files and JSON as the outside input they are.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krelo-core/support_paths.h"
#include "protocol/agent_status_snapshot.h"
#include "protocol/json/value.h"

namespace krelo::service {

// One tool run. Texts are empty unless the child exited on its own and the
// stream was valid UTF-8 within the capture cap.
struct CommandOutput {
    std::string stdout_text;
    std::string stderr_text;
    std::optional<int> exit_code;  // present only after a normal exit
    bool ran = false;              // found and started (also when later killed)
    bool success = false;          // normal exit with status 0
    // The daemon is ending: the tool was not run, or its run does not count
    // (ran and success false). Not "the tool is missing".
    bool service_ending = false;
    bool usable() const { return ran && success; }
};

// A run that has not ended after this long is killed with its process group.
inline constexpr std::chrono::milliseconds kAgentCommandTimeout{5000};
// Bytes kept per stream; a longer stream counts as unreadable.
inline constexpr std::size_t kAgentCommandOutputCap = 2 * 1024 * 1024;
// Agent files larger than this are not read.
inline constexpr std::size_t kAgentFileCap = 4 * 1024 * 1024;

// `tool` is a bare name found on the executable search path; one to three
// arguments; PATH in the child is the search path. Never fails.
CommandOutput run_command_capture(std::string_view tool, std::initializer_list<std::string_view> args);

// Paths below the user's home (HOME, else the per-user temporary directory).
using core::home_path;

// Installed when the tool is on the search path or the marker entry under
// HOME exists.
bool agent_installed(std::string_view tool, std::string_view home_marker);

protocol::AgentStatusSnapshot not_installed_snapshot(protocol::SourceKind source, std::string_view tool,
                                                     std::string captured_at, std::string expires_at);
// The frame every collector starts from: the times copied, nothing else set.
protocol::AgentStatusSnapshot snapshot_frame(protocol::SourceKind source, protocol::AgentStatusState status,
                                             std::string captured_at, std::string expires_at);

protocol::AgentCapabilityGap supported_capability(std::string_view capability, std::string_view detail);
protocol::AgentCapabilityGap unsupported_capability(std::string_view capability, std::string_view detail);

// "<message>[ exit N].[ stderr redacted]": the tool's standard error itself
// never enters the text.
protocol::AgentStatusDiagnostic command_diagnostic(std::string_view code, std::string_view message,
                                                   const CommandOutput& output);

// "usage", scope source, status and freshness unsupported.
protocol::AgentQuotaWindow usage_placeholder_window();

// A regular file within kAgentFileCap holding valid UTF-8; none otherwise
// (missing, unreadable, a directory or FIFO, too large, not UTF-8).
std::optional<std::string> read_agent_text_file(const std::filesystem::path& path);

// One JSON document with every object's members in ascending byte order of
// their keys (the last of equal keys kept), the order the collectors search
// in. None when the text is not one JSON value.
std::optional<protocol::json::Value> parse_agent_json(std::string_view text);
std::optional<protocol::json::Value> read_agent_json_file(const std::filesystem::path& path);

}  // namespace krelo::service
