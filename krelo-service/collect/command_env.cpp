#include "krelo-service/collect/command_env.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "krelo-core/path_trust.h"
#include "krelo-core/process_runner.h"
#include "krelo-core/program_start.h"
#include "krelo-core/support_paths.h"

namespace krelo::service {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// "/usr/bin/" names the folder "/usr/bin" names; "/" stays itself.
fs::path without_trailing_slashes(const fs::path& path) {
    std::string_view text = path.native();
    while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
    return fs::path(std::string(text));
}

// Writes a line the first time only: every lookup and child start asks again.
void warn_once(const std::string& key, const std::string& line) {
    static std::mutex mutex;
    static std::set<std::string> reported;
    {
        std::lock_guard lock(mutex);
        if (!reported.insert(key).second) return;
    }
    std::fputs(line.c_str(), stderr);
}

void report_refused_once(const fs::path& dir, const protocol::Error& why) {
    warn_once("folder " + without_trailing_slashes(dir).native(),
              "warning: leaving " + dir.string() + " out of the tool search path: " + why.message() + "\n");
}

// A tool file the rule refuses, or whose interpreter it refuses ("its
// interpreter NAME: ..."): once per tool and what was refused.
void report_tool_refused_once(const fs::path& tool, const protocol::Error& why) {
    const std::string& first = why.chain().front();
    const std::string what = first.starts_with("its interpreter ") ? first : std::string();
    warn_once("tool " + tool.native() + "\n" + what,
              "warning: not running " + tool.string() + ": " + why.message() + "\n");
}

// The folders joined by ":", as a child's PATH; none when one holds ":".
std::optional<std::string> joined_search_path(const std::vector<fs::path>& dirs) {
    std::string out;
    bool first = true;
    for (const auto& dir : dirs) {
        const std::string& text = dir.native();
        if (text.find(':') != std::string::npos) return std::nullopt;
        if (!first) out += ':';
        out += text;
        first = false;
    }
    return out;
}

}  // namespace

void push_unique(std::vector<fs::path>& dirs, const fs::path& path) {
    const fs::path folder = without_trailing_slashes(path);
    for (const auto& d : dirs)
        if (without_trailing_slashes(d) == folder) return;
    dirs.push_back(path);
}

std::vector<fs::path> executable_search_dirs_from(const std::optional<std::string>& list,
                                                  const std::optional<std::string>& home, bool include_fixed) {
    std::vector<fs::path> dirs;
    if (list)
        for (std::string_view entry : core::absolute_search_entries(*list)) push_unique(dirs, fs::path(std::string(entry)));
    if (home && home->starts_with('/')) push_unique(dirs, fs::path(*home) / ".local/bin");
    if (include_fixed)
        for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"})
            push_unique(dirs, fixed);
    return dirs;
}

std::vector<fs::path> executable_search_dirs() {
    if (auto only = env_value("KRELO_COMMAND_SEARCH_PATH")) return executable_search_dirs_from(only, std::nullopt, false);
    // An empty or relative HOME adds no entry: it would search the working directory.
    auto home = core::home_dir();
    return executable_search_dirs_from(env_value("PATH"), home ? std::optional(home->native()) : std::nullopt, true);
}

std::vector<fs::path> trusted_search_dirs() {
    std::vector<fs::path> out;
    for (auto& dir : executable_search_dirs()) {
        auto judged = core::trusted_folder_path(dir);
        if (judged) out.push_back(std::move(dir));
        else if (judged.error().is(core::PathTrustError::Untrusted)) report_refused_once(dir, judged.error());
    }
    return out;
}

std::optional<fs::path> executable_path(std::string_view name) {
    const std::vector<fs::path> dirs = trusted_search_dirs();
    const std::optional<std::string> child_path = joined_search_path(dirs);
    for (const auto& dir : dirs) {
        fs::path candidate = dir / fs::path(std::string(name));
        auto judged = core::trusted_program_path(candidate);
        if (!judged) {
            if (judged.error().is(core::PathTrustError::Untrusted)) report_tool_refused_once(candidate, judged.error());
            continue;
        }
        // A script is as trusted as the interpreter it names. One that is
        // missing fails the run as the kernel's start would: still found.
        auto start = core::interpreted_start(candidate.native(), child_path);
        if (!start && start.error().is(core::PathTrustError::Untrusted)) {
            report_tool_refused_once(candidate, start.error());
            continue;
        }
        return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> path_env() { return joined_search_path(trusted_search_dirs()); }

std::string child_path_entry() {
    auto search = path_env();
    return search ? "PATH=" + *search : std::string("PATH");
}

void hand_children_the_search_path() { core::set_child_search_path(&path_env); }

}  // namespace krelo::service
