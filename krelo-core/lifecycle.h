// launchd vocabulary of the local lifecycle: targets, property-list paths,
// the loaded probe, the one way launchctl is run when its failure text
// matters, the home directory, and the paths the uninstall removes.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace krelo::core {

inline constexpr const char* kLifecycleLabel = "local.krelo.service";
inline constexpr const char* kLegacyLabel = "local.krelo.locald";

struct LifecycleError {
    // "HOME is required for Krelo local lifecycle operations"
    std::string message() const;
};

std::string launchd_target();
std::filesystem::path launch_agent_path_for_label(const std::filesystem::path& home, const std::string& label);
std::filesystem::path launch_agent_path(const std::filesystem::path& home);
// The tool table's launchctl (an absolute path), bounded like every
// launchctl run (see local_service.h).
// `launchctl print <target>` exits 0.
bool launchd_service_loaded(const std::string& target);
// Runs launchctl with the arguments; the failure text is the start error, or
// how it ended ("exit status: N", "signal: N (NAME)", "timed out after 10
// seconds") with ": " and the trimmed standard error when there is one.
std::expected<void, std::string> run_command(const std::vector<std::string>& args);
// home_dir() of support_paths.h: an unset, empty or relative HOME is
// refused, so that no lifecycle operation can act on paths relative to the
// working directory.
std::expected<std::filesystem::path, LifecycleError> local_lifecycle_home_dir();

struct CleanupTarget {
    std::filesystem::path path;
    bool directory = false;
    friend bool operator==(const CleanupTarget&, const CleanupTarget&) = default;
};
// The nine paths of the uninstall, in order. `root` prefixes the absolute
// application paths (empty in the programs; a temporary directory in tests).
std::vector<CleanupTarget> uninstall_cleanup_targets(const std::filesystem::path& home,
                                                     const std::filesystem::path& root = {});

}  // namespace krelo::core
