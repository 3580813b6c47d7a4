// One control request over the daemon's Unix socket, and the autostart of
// the per-user daemon through launchctl when the socket does not answer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "krelo-cli/invocation.h"
#include "krelo-cli/wire.h"
#include "protocol/result.h"

namespace krelo::cli {

// Why one attempt failed: before the request was complete on the socket
// (the daemon may be restarted and the request sent again) or after it.
enum class AttemptStage { BeforeSend, AfterSend };
struct AttemptError {
    std::string text;  // outermost context only
    AttemptStage stage = AttemptStage::BeforeSend;
};

// How long one blocked read may wait for the reply of this command.
std::chrono::seconds receive_timeout_for(const LocalControlCommand& command);

// One attempt; the peer must run as our effective user.
std::variant<LocalControlResponse, AttemptError> request_unix_socket(const std::string& socket_path,
                                                                      const LocalControlRequest& request);

// The seams of autostart, replaced in tests.
struct AutostartHooks {
    // Runs "launchctl" with these arguments; the exit code, or an error text
    // when it could not be started.
    std::function<std::variant<int, std::string>(const std::vector<std::string>&)> run_launchctl;
    std::function<void(std::chrono::milliseconds)> sleep;
    // Replaces every command's receive time-out when set.
    std::optional<std::chrono::milliseconds> receive_timeout;
};
AutostartHooks& autostart_hooks();
// The runner the program uses: the tool table's launchctl, output discarded.
std::function<std::variant<int, std::string>(const std::vector<std::string>&)> default_launchctl_runner();

protocol::Status kickstart_launch_agent();
CliError daemon_unavailable_error(const std::string& text, const std::string& socket_path, bool attempted,
                                  std::optional<std::string> autostart_error);
std::variant<LocalControlResponse, CliError> request_with_autostart(const Invocation& invocation,
                                                                    const LocalControlRequest& request);

}  // namespace krelo::cli
