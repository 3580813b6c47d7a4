#include "krelo-service/sources/config_edit.h"

#include <system_error>

#include "krelo-service/sources/config_files.h"

namespace krelo::service {

std::string changed_while_editing_text(const std::filesystem::path& path) {
    return "failed to update " + path.string() + ": the file changed while Krelo was editing it";
}

LocalApiError changed_while_editing_error(const std::filesystem::path& path) {
    return LocalApiError::local_operation_failed(changed_while_editing_text(path));
}

LocalApiError save_taken_out_error(const std::filesystem::path& path, const protocol::Error& error) {
    return LocalApiError::local_operation_failed("failed to update " + path.string() + ": " + error.root());
}

void undo_config_write(ConfigFileWrite& write) {
    if (write.backup) write.backup->drop();
    auto now = read_config_file(write.path);
    if (!now || *now != write.after) return;
    if (write.before) {
        (void)write_config_file(write.path, *write.before, write.after, write.before_mode);
        return;
    }
    // Made by the write and still holding only what it wrote: the file goes,
    // rather than stay behind empty (a link to it loses only the link).
    std::error_code ec;
    std::filesystem::remove(write.path, ec);
}

void undo_config_writes(std::vector<ConfigFileWrite>& writes) {
    for (auto it = writes.rbegin(); it != writes.rend(); ++it) undo_config_write(*it);
}

void keep_config_backups(std::vector<ConfigFileWrite>& writes) {
    for (auto& write : writes)
        if (write.backup) write.backup->keep();
}

}  // namespace krelo::service
