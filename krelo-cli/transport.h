// One control request over the daemon's Unix socket, and the autostart of
// the per-user daemon through launchctl when the socket does not answer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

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

// The largest reply read; a longer one is unreadable, a failure after the
// send (no restart, no resend).
inline constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;

// One attempt; the peer must run as our effective user.
std::variant<LocalControlResponse, AttemptError> request_unix_socket(const std::string& socket_path,
                                                                      const LocalControlRequest& request);

// The seams of autostart, replaced in tests. launchctl itself is the
// program found through PATH (see krelo-core/local_service.h).
struct AutostartHooks {
    std::function<void(std::chrono::milliseconds)> sleep;
    // Replaces every command's receive time-out when set.
    std::optional<std::chrono::milliseconds> receive_timeout;
};
AutostartHooks& autostart_hooks();

CliError daemon_unavailable_error(const std::string& text, const std::string& socket_path, bool attempted,
                                  std::optional<std::string> autostart_error);
std::variant<LocalControlResponse, CliError> request_with_autostart(const Invocation& invocation,
                                                                    const LocalControlRequest& request);

}  // namespace krelo::cli
