// Where the daemon looks for the tools it runs, and the PATH it hands them:
// the same ordered list for both, whatever PATH the daemon was started with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krelo::service {

// Appends `path` unless an equal path (component by component, trailing
// slashes aside) is listed.
void push_unique(std::vector<std::filesystem::path>& dirs, const std::filesystem::path& path);

// `list` is a PATH-style text whose absolute entries are taken in order;
// empty and relative ones are skipped, so that no tool is ever found in, or
// handed a PATH through, the working directory. Then HOME/.local/bin (an
// absolute HOME only), then the fixed system directories.
std::vector<std::filesystem::path> executable_search_dirs_from(const std::optional<std::string>& list,
                                                               const std::optional<std::string>& home,
                                                               bool include_fixed);

// From KRELO_COMMAND_SEARCH_PATH alone when it is set, else PATH, HOME and
// the fixed directories; read afresh on every call.
std::vector<std::filesystem::path> executable_search_dirs();

// The first search directory holding a regular file of that name that no
// other account can replace (core::trusted_search_program): a folder or a
// file another user owns or could write to is skipped.
std::optional<std::filesystem::path> executable_path(std::string_view name);

// The search directories joined by ":"; none when an entry itself holds ":".
std::optional<std::string> path_env();

}  // namespace krelo::service
