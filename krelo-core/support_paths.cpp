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

std::filesystem::path per_user_temp_dir() {
    if (auto tmpdir = utf8_env("TMPDIR")) return *tmpdir;
    if (auto runtime = utf8_env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/' &&
                                                   is_private_directory(*runtime))
        return *runtime;
    std::string name = "krelo-" + std::to_string(::geteuid());
    std::filesystem::path dir = std::filesystem::path("/tmp") / name;
    ::mkdir(dir.c_str(), 0700);
    if (is_private_directory(dir)) return dir;
    return std::filesystem::path("/dev/null") / name;
}

}  // namespace krelo::core
