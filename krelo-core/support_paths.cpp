#include "krelo-core/support_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "protocol/text.h"

namespace krelo::core {

std::optional<std::string> utf8_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !protocol::text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

bool is_private_directory(const std::filesystem::path& dir) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::optional<std::string> absolute_home() {
    auto home = utf8_env("HOME");
    if (!home || !home->starts_with('/')) return std::nullopt;
    return home;
}

std::filesystem::path home_path(const std::filesystem::path& relative) {
    auto home = absolute_home();
    return (home ? std::filesystem::path(*home) : per_user_temp_dir()) / relative;
}

std::filesystem::path per_user_temp_dir() {
    // A shared temporary directory (TMPDIR=/tmp) would let others see or
    // plant our state: only a private, absolute one is used as given.
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"})
        if (auto dir = utf8_env(name); dir && dir->starts_with('/') && is_private_directory(*dir)) return *dir;
    std::string name = "krelo-" + std::to_string(::geteuid());
    std::filesystem::path dir = std::filesystem::path("/tmp") / name;
    ::mkdir(dir.c_str(), 0700);
    if (is_private_directory(dir)) return dir;
    return std::filesystem::path("/dev/null") / name;
}

}  // namespace krelo::core
