// The local uninstall: the plan that describes it and the run that carries
// it out, attempting every step and reporting each outcome.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "krelo-core/tool_paths.h"
#include "protocol/diagnostics.h"

namespace krelo::core {

protocol::UninstallPlan plan_local_uninstall(const std::filesystem::path& home);

struct CleanupReport {
    std::string credential_status;
    std::vector<std::string> removed_paths;
    std::vector<std::string> missing_paths;
    std::vector<std::string> warnings;
    std::vector<std::string> failed_operations;
};

// The run's bounds; the defaults are the programs'. Tests shorten them.
struct UninstallBounds {
    // Successful deletions of one telemetry service before it counts as a runaway.
    int max_telemetry_deletions = 1024;
    // Loaded probes after a bootout, with the wait between them.
    int unload_polls = 20;
    std::chrono::milliseconds unload_poll_interval{100};
    // Each pkill and security run; a hung tool is reported as failed.
    std::chrono::milliseconds tool_timeout = kToolTimeout;
};

// `root` prefixes the absolute application paths (empty in the programs).
protocol::UninstallExecutionResult execute_local_uninstall(const std::filesystem::path& home, bool stop_companion,
                                                           bool stop_daemon, const std::filesystem::path& root = {},
                                                           const UninstallBounds& bounds = {});
// Signals the processes of exactly that name that belong to the caller's user.
void stop_process(const std::string& name, CleanupReport& report, const UninstallBounds& bounds = {});
void unload_launch_agent(CleanupReport& report, const std::filesystem::path& home, const std::string& label,
                         const UninstallBounds& bounds = {});
bool keychain_delete_reports_missing(bool exited_normally, int exit_code, const std::string& stderr_bytes);

}  // namespace krelo::core
