// The user's launchd domain, the daemon's service target, the install owner
// of an executable path, and launchctl as both programs run it: one bounded
// run through the process runner, the loaded probe, and the client's
// kickstart of the per-user daemon.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krelo-core/process_runner.h"
#include "protocol/control_request.h"
#include "protocol/result.h"

namespace krelo::core {

inline constexpr std::string_view kServiceLabel = "local.krelo.service";

// UID parsed as an unsigned 32-bit decimal ("+" allowed, nothing else), else
// `id -u` trimmed and parsed the same way, else 0.
std::string user_launchctl_domain();
// domain + "/local.krelo.service"
std::string macos_launch_agent_target();
std::optional<std::uint32_t> parse_user_id(std::string_view text);
protocol::InstallOwner install_owner_for_path(const std::filesystem::path& executable);

// Every launchctl run is bounded (10 seconds), so a hung launchctl holds
// neither a request thread of the daemon nor the client for ever. Tests
// shorten it.
std::chrono::milliseconds launchctl_timeout();
void set_launchctl_timeout(std::chrono::milliseconds timeout);

// One run of `program` (the tool table's absolute launchctl, or the bare
// name found through PATH) with the arguments; standard output discarded.
// Fails only when it cannot be started.
protocol::Result<ProcessOutput> run_launchctl_program(const std::string& program,
                                                      const std::vector<std::string>& args, Stdin stdin_mode,
                                                      Output stderr_mode);
// `program print <target>` ran and exited 0.
bool launchctl_print_succeeds(const std::string& program, const std::string& target);

// The client's autostart runs "launchctl" found through PATH, its output
// discarded: "run launchctl <args>" when it cannot be started, else
// "launchctl <args> failed with <how it ended>" unless it exits 0, or
// "launchctl <args> timed out after N seconds" when its bound ended it.
protocol::Status run_launchctl(const std::vector<std::string>& args);
bool launch_agent_is_loaded(const std::string& target);

// enable; bootstrap the LaunchAgent's property list when the agent is not
// loaded and the list exists (a failed bootstrap is forgiven when the agent
// shows up loaded within 20 checks 100 ms apart); then kickstart -k.
using SleepFor = std::function<void(std::chrono::milliseconds)>;
protocol::Status kickstart_macos_launch_agent(const SleepFor& sleep);

}  // namespace krelo::core
