// Edits of the agents' files, which the user's editor (or the agent itself)
// may save at any moment. Each edit is planned from the bytes it read and
// swapped in only over them; when the file no longer holds them, the edit is
// planned again from the new bytes, a few times at most, and then refused, so
// a save made meanwhile is never overwritten. A save the swap could not put
// back is kept in the source's backups and the edit refused, naming it. What an
// edit wrote is recorded, so that an operation failing later can take it back.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "krelo-service/sources/config_backups.h"
#include "krelo-service/state/local_api_error.h"
#include "protocol/result.h"

namespace krelo::service {

// How many times one edit is planned before a file that keeps changing is
// given up on.
inline constexpr int kConfigEditAttempts = 3;

// Runs `attempt` (read, plan, write once) until it gives a result; it gives
// none when its write found the file changed since its read. After
// kConfigEditAttempts such attempts, the result is `kept_changing()`.
template <class Attempt, class KeptChanging>
auto replan_while_changed(Attempt&& attempt, KeptChanging&& kept_changing) {
    for (int i = 0; i < kConfigEditAttempts; ++i)
        if (auto done = attempt()) return std::move(*done);
    return kept_changing();
}

// "failed to update {path}: the file changed while Krelo was editing it"
std::string changed_while_editing_text(const std::filesystem::path& path);
// That refusal, as the control API answers it; a retry can succeed.
LocalApiError changed_while_editing_error(const std::filesystem::path& path);
// The same refusal for a write that took a save out and kept it aside
// (took_out_a_save): "failed to update {path}: " and the error's innermost
// message, which says where that version is kept.
LocalApiError save_taken_out_error(const std::filesystem::path& path, const protocol::Error& error);

// One file an operation changed: what it held before (none when the write
// created it) with its mode, what the write left, and the backup taken first,
// kept only once the whole operation has succeeded.
struct ConfigFileWrite {
    std::filesystem::path path;
    std::optional<std::string> before;
    std::optional<mode_t> before_mode;
    std::string after;
    std::optional<ConfigBackup> backup;
};

// Takes a write back while the file still holds what it left (a save made
// since is the user's, and stays): the earlier bytes and mode, or the file
// removed when the write created it. Its backup goes too. Failures are
// ignored: this only compensates for a later failure.
void undo_config_write(ConfigFileWrite& write);
// Newest first, as the writes were made.
void undo_config_writes(std::vector<ConfigFileWrite>& writes);
// The operation succeeded: every backup it took stays.
void keep_config_backups(std::vector<ConfigFileWrite>& writes);

}  // namespace krelo::service
