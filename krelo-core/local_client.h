// The path of the local control socket, shared by the daemon and the client.
#pragma once

#include <filesystem>

namespace krelo::core {

// KRELO_SERVICE_SOCKET exactly as given; else
// HOME/Library/Application Support/Krelo/krelo-service.sock; else
// per_user_temp_dir()/krelo-service.sock. It does not follow the
// support-directory override.
std::filesystem::path default_socket_path();

}  // namespace krelo::core
