#include "krelo-service/sources/config_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "krelo-core/atomic_file.h"
#include "krelo-core/file_read.h"
#include "krelo-core/support_paths.h"

namespace krelo::service {

std::expected<std::string, ConfigReadError> read_config_file(const std::filesystem::path& path) {
    auto read = core::read_regular_file(path, core::kMaxReadFileBytes, nullptr, core::FinalLink::Refuse);
    if (!read) return std::unexpected(ConfigReadError{read.error().os_error == ENOENT, read.error().message});
    return std::move(*read);
}

bool config_path_exists(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<mode_t> config_file_mode(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode & 07777;
}


}  // namespace krelo::service
