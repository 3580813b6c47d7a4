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

// The search directories that core::trusted_folder_path accepts, in order:
// where tools are looked for, and what a child's PATH holds. A folder another
// account could change is left out and named on standard error, once per
// folder while the program runs; a missing one is left out without a word.
std::vector<std::filesystem::path> trusted_search_dirs();

// The first trusted search directory joined with the name that leads to a
// regular file no other account can change or replace, nor anything on the
// way to it (core::trusted_program_path: links are followed and judged),
// and, for a script, nor its interpreter (core::interpreted_start, `env
// NAME` found on path_env). The joined path, not where its links lead, is
// the answer. A file or interpreter the rule refuses is passed over and
// named on standard error, once per tool and interpreter ("warning: not
// running TOOL: REASON", "warning: not running TOOL: its interpreter NAME:
// REASON"); a missing interpreter does not make the tool missing.
std::optional<std::filesystem::path> executable_path(std::string_view name);

// The trusted search directories joined by ":"; none when an entry itself
// holds ":".
std::optional<std::string> path_env();

// The environment entry that hands a child path_env: "PATH=..." or, when
// there is none, "PATH" alone, which leaves PATH out (core::ProcessOptions):
// never the daemon's own, unchecked one.
std::string child_path_entry();

// Makes path_env the PATH of every child this process starts
// (core::set_child_search_path): the daemon calls it once at start.
void hand_children_the_search_path();

}  // namespace krelo::service
