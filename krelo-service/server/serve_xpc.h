// The LaunchAgent mode: relays and sync, a debug Unix socket on a detached
// thread that restarts a second after each return, and the Mach service on
// the calling thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "krelo-service/server/xpc_mach.h"
#include "protocol/result.h"

namespace krelo::service {

struct ServeXpcHooks {
    std::function<void()> start_builtin_relays;
    // Serves the control socket until it returns (normally or with an error).
    std::function<protocol::Status(const std::filesystem::path&)> serve_unix_socket;
    XpcRequestHandler handle_request_json;
};

// One pass of the debug-socket loop: serve, then report the return on `err`.
void debug_socket_pass(const std::filesystem::path& socket,
                       const std::function<protocol::Status(const std::filesystem::path&)>& serve, std::ostream& err);

// Never returns while the Mach service listens; the error when it cannot start.
protocol::Status serve_xpc(const std::string& mach_service, const std::filesystem::path& debug_socket,
                           ServeXpcHooks hooks);

}  // namespace krelo::service
