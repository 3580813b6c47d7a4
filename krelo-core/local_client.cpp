#include "krelo-core/local_client.h"

#include "krelo-core/support_paths.h"

namespace krelo::core {

std::filesystem::path default_socket_path() {
    if (auto socket = utf8_env("KRELO_SERVICE_SOCKET")) return *socket;
    // An empty or relative HOME counts as unset, as in default_support_dir.
    if (auto home = absolute_home())
        return std::filesystem::path(*home) / "Library" / "Application Support" / "Krelo" / "krelo-service.sock";
    return per_user_temp_dir() / "krelo-service.sock";
}

}  // namespace krelo::core
