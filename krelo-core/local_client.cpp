#include "krelo-core/local_client.h"

#include "krelo-core/support_paths.h"

namespace krelo::core {

std::filesystem::path default_socket_path() {
    if (auto socket = utf8_env("KRELO_SERVICE_SOCKET")) return *socket;
    if (auto home = utf8_env("HOME"))
        return std::filesystem::path(*home) / "Library" / "Application Support" / "Krelo" / "krelo-service.sock";
    return per_user_temp_dir() / "krelo-service.sock";
}

}  // namespace krelo::core
