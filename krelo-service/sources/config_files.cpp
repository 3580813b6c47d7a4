#include "krelo-service/sources/config_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "krelo-core/account_store.h"
#include "krelo-core/atomic_file.h"
#include "krelo-core/file_read.h"
#include "krelo-core/path_trust.h"
#include "krelo-core/support_paths.h"
#include "krelo-service/sources/config_backups.h"

namespace krelo::service {

std::expected<std::string, ConfigReadError> read_config_file(const std::filesystem::path& path) {
    auto read = core::read_regular_file(path, core::kMaxReadFileBytes, nullptr, core::FinalLink::FollowTrusted);
    if (read) return std::move(*read);
    if (read.error().os_error == ENOENT && config_path_exists(path)) {
        // A link whose file is gone: the resolver says where it points.
        auto resolved = core::resolve_final_link(path);
        return std::unexpected(ConfigReadError{false, resolved ? read.error().message : resolved.error().message()});
    }
    return std::unexpected(ConfigReadError{read.error().os_error == ENOENT, read.error().message});
}

bool config_path_exists(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<mode_t> config_file_mode(const std::filesystem::path& path) {
    // Where the links lead only when they may be followed at all.
    std::error_code ec;
    auto file = core::follow_trusted_links(std::filesystem::absolute(path, ec));
    struct stat st{};
    if (!file || ::stat(file->c_str(), &st) != 0) return std::nullopt;
    return st.st_mode & 07777;
}

protocol::Status write_config_file(const std::filesystem::path& path, std::string_view bytes,
                                   const PlannedBytes& planned_from, std::optional<mode_t> mode) {
    core::PlannedFrom was{planned_from.has_value(), planned_from ? std::string_view(*planned_from) : std::string_view()};
    std::filesystem::path taken_out;
    auto written = core::write_file_atomic(path, bytes,
                                           core::AtomicWriteOptions{.mode = mode,
                                                                    .umask_mode_for_new_file = true,
                                                                    .follow_final_link = true,
                                                                    .users_file = true,
                                                                    .planned_from = was,
                                                                    .taken_out = &taken_out});
    if (written || !took_out_a_save(written.error())) return written;
    // The user's save is kept whatever else fails: the answer says where.
    auto kept = keep_taken_out_version(path, taken_out, core::default_support_dir());
    std::string where = kept ? "kept in " + kept->string() : "left in " + taken_out.string() + " (" + kept.error() + ")";
    return protocol::fail(core::AtomicWriteStep::SaveTakenOut,
                          "the file changed while Krelo was editing it; the version saved meanwhile is " + where);
}

bool changed_while_editing(const protocol::Error& error) { return error.is(core::AtomicWriteStep::TargetChanged); }

bool took_out_a_save(const protocol::Error& error) { return error.is(core::AtomicWriteStep::SaveTakenOut); }

std::vector<std::filesystem::path> managed_agent_files() {
    return {home_path(".codex/config.toml"), home_path(".claude/settings.json"),
            home_path(".krelo/claude-telemetry.env"), home_path(".zshrc")};
}


}  // namespace krelo::service
