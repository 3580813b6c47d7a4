// The local uninstall: the plan that describes it and the run that carries
// it out, attempting every step and reporting each outcome.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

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

// `root` prefixes the absolute application paths (empty in the programs).
protocol::UninstallExecutionResult execute_local_uninstall(const std::filesystem::path& home, bool stop_companion,
                                                           bool stop_daemon, const std::filesystem::path& root = {});
void stop_process(const std::string& name, CleanupReport& report);
void unload_launch_agent(CleanupReport& report, const std::filesystem::path& home, const std::string& label);
bool keychain_delete_reports_missing(bool exited_normally, int exit_code, const std::string& stderr_bytes);

}  // namespace krelo::core
