/*
 * Builds the launchd names and file paths used to start and remove the per-user service, and runs
 * launchctl where its error text is wanted. The label ties them together: it is the last part of
 * the launchd target and the file name of the property list. The path functions compute without
 * looking at the disk, so a returned path need not exist.
 */
#include "krelo-core/lifecycle.h"

#include "krelo-core/local_service.h"
#include "krelo-core/platform/launchd.h"
#include "krelo-core/support_paths.h"
#include "protocol/text.h"

namespace krelo::core {

std::string LifecycleError::message() const { return "HOME is required for Krelo local lifecycle operations"; }

std::string launchd_target() { return user_launchctl_domain() + "/" + kLifecycleLabel; }

std::filesystem::path launch_agent_path_for_label(const std::filesystem::path& home, const std::string& label) {
    return home / "Library" / "LaunchAgents" / (label + ".plist");
}

std::filesystem::path launch_agent_path(const std::filesystem::path& home) {
    return launch_agent_path_for_label(home, kLifecycleLabel);
}

bool launchd_service_loaded(const std::string& target) {
    return launchctl_print_succeeds(platform::launchctl_path(), target);
}

// Standard error is captured because it becomes part of the failure text. With "no such service"
// and a newline on standard error and exit status 113, the caller gets "exit status: 113: no such
// service"; with blank standard error, just "exit status: 113".
std::expected<void, std::string> run_command(const std::vector<std::string>& args) {
    auto run = run_launchctl_program(platform::launchctl_path(), args, Stdin::DevNull, Output::Capture);
    if (!run) return std::unexpected(run.error().message());
    if (!run->timed_out && run->status.success()) return {};
    std::string err(protocol::text::trim(protocol::text::lossy_utf8(run->stderr_bytes)));
    std::string how = run->describe();
    return std::unexpected(err.empty() ? how : how + ": " + err);
}

std::expected<std::filesystem::path, LifecycleError> local_lifecycle_home_dir() {
    auto home = home_dir();
    if (!home) return std::unexpected(LifecycleError{});
    return std::move(*home);
}

std::vector<CleanupTarget> uninstall_cleanup_targets(const std::filesystem::path& home,
                                                     const std::filesystem::path& root) {
    // The empty case needs its own branch: joining an empty root with "Applications" would give a
    // path relative to the working directory. A root of "/tmp/t" gives "/tmp/t/Applications". The
    // entries under `home` ignore `root`, so a test has to redirect both.
    std::filesystem::path apps = root.empty() ? std::filesystem::path("/Applications") : root / "Applications";
    return {
        {launch_agent_path_for_label(home, kLifecycleLabel), false},
        {launch_agent_path_for_label(home, kLegacyLabel), false},
        {home / "Applications" / "Krelo.app", true},
        {home / "Applications" / "Krelo Companion.app", true},
        {apps / "Krelo.app", true},
        {apps / "Krelo Companion.app", true},
        {home / "Library" / "Application Support" / "Krelo", true},
        {home / "Library" / "Logs" / "Krelo", true},
        {home / ".krelo", true},
    };
}

}  // namespace krelo::core
