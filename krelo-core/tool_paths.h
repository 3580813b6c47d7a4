// Every external tool the programs run, in one table. Tests redirect an
// entry to a script with ScopedToolPath, so no test runs the real tool.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace krelo::core {

// The bound on one run of launchctl, security, pkill or ioreg: a hung tool
// must not hold a request thread for good.
inline constexpr std::chrono::milliseconds kToolTimeout{10'000};
// "{tool} timed out after {n} seconds" (milliseconds below one second).
std::string timed_out_text(std::string_view tool, std::chrono::milliseconds timeout);

enum class Tool { Launchctl, Security, Ioreg, Pkill, Open, Hostname, Id, Date };

// Absolute path, or a bare name found on the search path of the environment.
std::string tool_path(Tool tool);
void set_tool_path(Tool tool, std::string path);
void reset_tool_paths();

class ScopedToolPath {
public:
    ScopedToolPath(Tool tool, std::string path);
    ~ScopedToolPath();
    ScopedToolPath(const ScopedToolPath&) = delete;
    ScopedToolPath& operator=(const ScopedToolPath&) = delete;

private:
    Tool tool_;
    std::string previous_;
};

}  // namespace krelo::core
