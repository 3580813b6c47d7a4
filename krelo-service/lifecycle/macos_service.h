// The daemon's per-user LaunchAgent: its settings, its property list, the
// launchctl commands that load it, and the owner guard that refuses to
// replace an agent belonging to another installation method.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krelo-core/lifecycle.h"
#include "krelo-core/local_service.h"
#include "krelo-service/lifecycle/install_owner.h"
#include "protocol/codec.h"
#include "protocol/result.h"

namespace krelo::service {

inline constexpr std::string_view kLaunchAgentLabel = core::kServiceLabel;
inline constexpr std::string_view kMachServiceName = "local.krelo.service.xpc";

struct LaunchAgentConfig {
    std::string label;
    std::filesystem::path program;
    std::filesystem::path socket_path;
    std::string mach_service;
    std::filesystem::path stdout_path;
    std::filesystem::path stderr_path;

    // Built from the home directory alone: the support-directory and socket
    // overrides do not apply to the agent launchd keeps.
    static LaunchAgentConfig local_user_default(const std::filesystem::path& home,
                                                const std::filesystem::path& program);
};

struct LaunchAgentInstallPlan {
    std::string plist_path;
    std::vector<std::string> bootstrap_command;
    std::vector<std::string> enable_command;
    std::vector<std::string> kickstart_command;
    friend bool operator==(const LaunchAgentInstallPlan&, const LaunchAgentInstallPlan&) = default;
};

struct LaunchAgentOwnerState {
    std::filesystem::path plist_path;
    std::optional<std::filesystem::path> plist_program;
    std::optional<std::filesystem::path> loaded_program;
    std::optional<std::string> plist_error;
    bool plist_exists = false;
    bool launchd_loaded = false;
    bool owner_drift = false;
    InstallOwner plist_owner = InstallOwner::Unknown;
    InstallOwner loaded_owner = InstallOwner::Unknown;
    InstallOwner requested_owner = InstallOwner::Unknown;
};

struct LaunchAgentFileFindings {
    bool exists = false;
    std::optional<std::filesystem::path> program;
    std::optional<std::string> error;
};

// Classifies an executable path by installation method.
using OwnerClassifier = std::function<InstallOwner(const std::filesystem::path&)>;
// Runs `launchctl print <target>` and answers its output when it exited 0.
using LaunchctlPrint = std::function<std::optional<std::string>(const std::string& target)>;

// The launchd domain, target and plist path are the core library's, so the
// daemon and the uninstall agree on them.
using core::launch_agent_path;
using core::user_launchctl_domain;
protocol::Result<std::string> render_launch_agent_plist(const LaunchAgentConfig& config);
LaunchAgentInstallPlan install_plan(const LaunchAgentConfig& config, const std::filesystem::path& plist_path);
// Creates the directories and writes the property list atomically (mode 0644).
protocol::Result<LaunchAgentInstallPlan> write_launch_agent(const LaunchAgentConfig& config,
                                                            const std::filesystem::path& plist_path);

LaunchAgentFileFindings read_launch_agent_program_path(const std::filesystem::path& plist_path);
std::optional<std::filesystem::path> parse_launchctl_prefixed_path(std::string_view output, std::string_view prefix);
// The loaded program named by `launchctl print` output ("program = ", then "path = ").
std::optional<std::filesystem::path> loaded_program_from_launchctl_output(std::string_view output);
// The daemon's launchd target worked out in process, so that an inspection
// spawns launchctl alone: UID when it reads as a user id, else the effective
// user id (what `id -u` prints), "gui/" before it and "/local.krelo.service" after.
std::string launch_agent_target_in_process();
// `print` of the daemon's target, read for its program path.
std::optional<std::filesystem::path> loaded_launch_agent_program_path(const LaunchctlPrint& print);

LaunchAgentOwnerState inspect_launch_agent_owner_with_loaded_program(
    const std::filesystem::path& plist_path, const LaunchAgentFileFindings& file,
    const std::optional<std::filesystem::path>& loaded_program,
    const std::optional<std::filesystem::path>& requested_program, const OwnerClassifier& owner_for_path);

LaunchAgentOwnerState inspect_launch_agent_owner(const std::filesystem::path& plist_path,
                                                 const std::optional<std::filesystem::path>& requested_program,
                                                 const LaunchctlPrint& print, const OwnerClassifier& owner_for_path);

// `launchctl print <target>` as the LaunchAgent commands run it: "launchctl"
// found through PATH, standard error discarded, bounded by the tool time-out;
// its output when it exited 0.
std::optional<std::string> launchctl_print(const std::string& target);
// The agent installed under `home` against the running `executable`, with
// launchctl_print and the core's install-owner rule: the one inspection that
// "status" and the diagnostics bundle report.
LaunchAgentOwnerState inspect_installed_launch_agent(const std::filesystem::path& home,
                                                     const std::optional<std::filesystem::path>& executable);

// The state when writing may go ahead; the refusal naming the existing owner otherwise.
protocol::Result<LaunchAgentOwnerState> ensure_launch_agent_write_allowed(const LaunchAgentConfig& config,
                                                                          const std::filesystem::path& plist_path,
                                                                          bool migrate_owner,
                                                                          const LaunchctlPrint& print,
                                                                          const OwnerClassifier& owner_for_path);

std::string_view owner_label(InstallOwner owner);
std::string_view owner_hint(InstallOwner owner);

}  // namespace krelo::service

KRELO_RECORD(krelo::service::LaunchAgentInstallPlan);
