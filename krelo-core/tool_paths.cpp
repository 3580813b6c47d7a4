/*
 * Holds the external tools' paths in one process-wide table behind a mutex and hands them out by
 * value, so a caller's copy stays valid when another thread replaces the entry.
 */
#include "krelo-core/tool_paths.h"

#include <array>
#include <mutex>

namespace krelo::core {
namespace {

// Entries are indexed by the numeric value of Tool, so this count and the order in defaults() must
// follow the enum.
constexpr std::size_t kToolCount = 8;

// This machine has no `open`; the desktop's opener takes its place.
std::array<std::string, kToolCount> defaults() {
    return {"/bin/launchctl", "/usr/bin/security", "/usr/sbin/ioreg", "/usr/bin/pkill",
            "xdg-open",       "hostname",          "id",              "/bin/date"};
}

struct Table {
    std::mutex mutex;
    std::array<std::string, kToolCount> paths = defaults();
};

Table& table() {
    static Table t;
    return t;
}

}  // namespace

std::string timed_out_text(std::string_view tool, std::chrono::milliseconds timeout) {
    // 10000 ms reads "10 seconds", 1000 reads "1 second" and 1500 reads "1500 milliseconds".
    const auto ms = timeout.count();
    std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds")
                                        : std::to_string(ms) + " milliseconds";
    return std::string(tool) + " timed out after " + amount;
}

std::string tool_path(Tool tool) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return t.paths[static_cast<std::size_t>(tool)];
}

void set_tool_path(Tool tool, std::string path) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    t.paths[static_cast<std::size_t>(tool)] = std::move(path);
}

void reset_tool_paths() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    t.paths = defaults();
}

// The old path is read before the new one is set. Overlapping overrides of one tool must end in
// reverse order to restore the first path.
ScopedToolPath::ScopedToolPath(Tool tool, std::string path) : tool_(tool), previous_(tool_path(tool)) {
    set_tool_path(tool, std::move(path));
}

ScopedToolPath::~ScopedToolPath() { set_tool_path(tool_, std::move(previous_)); }

}  // namespace krelo::core
