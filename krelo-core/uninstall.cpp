/*
 * Describes a local uninstall as a list of actions and carries it out. The run builds the same
 * plan for its result, then stops processes and launch agents, deletes Keychain items and last
 * removes files. Its steps share one CleanupReport and add to it instead of returning early, so a
 * failed step does not keep the later ones from running. Entries in failed_operations make the
 * uninstall incomplete; warnings do not.
 */
#include "krelo-core/uninstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "krelo-core/lifecycle.h"
#include "krelo-core/local_service.h"
#include "krelo-core/platform/security_tool.h"
#include "krelo-core/process_runner.h"
#include "krelo-core/token_store.h"
#include "krelo-core/tool_paths.h"
#include "protocol/text.h"

namespace krelo::core {
namespace {

namespace text = protocol::text;

// The run deletes these accounts under both the current and the legacy service. The plan spells
// out the current service's three items by hand, so a new account needs its own action there too.
constexpr const char* kAccounts[] = {kControlTokenAccount, kSetupRunTokenAccount, kRelayDeviceSecretAccount};
// Purged by service name alone, whatever accounts the items were stored under.
constexpr const char* kTelemetryServices[] = {"krelo-telemetry-key-codex", "krelo-telemetry-key-claude_code",
                                              "krelo.telemetry.device-secret"};

// For display and reports only: the text may differ from a path that is not valid UTF-8, so
// removals use the path itself.
std::string path_text(const std::filesystem::path& p) { return text::lossy_utf8(p.string()); }

protocol::UninstallAction action(std::string a, std::string target, std::string kind, bool destructive) {
    return {std::move(a), std::move(target), std::move(kind), true, destructive};
}

// Absent is kept apart from Failed so that a repeated uninstall succeeds, and it is what ends the
// telemetry purge loop.
enum class Outcome { Deleted, Absent, Failed };
struct SecurityOutcome {
    Outcome outcome;
    std::string message;
};

// Deletes one generic password item; without an account, the service name alone selects it. A tool
// that could not be run counts as Failed, like one that refused.
SecurityOutcome run_security(const std::string& service, const std::optional<std::string>& account,
                             const UninstallBounds& bounds) {
    auto run = platform::security_delete_generic_password(service, account, bounds.tool_timeout);
    if (!run) return {Outcome::Failed, run.error().message()};
    if (run->status.success()) return {Outcome::Deleted, {}};
    if (keychain_delete_reports_missing(run->status.exited, run->status.code, run->stderr_bytes))
        return {Outcome::Absent, {}};
    // The message is the tool's stderr, else its stdout, else its exit status, so a failure is not
    // reported blank.
    std::string msg(text::trim(text::lossy_utf8(run->stderr_bytes)));
    if (msg.empty()) msg = text::trim(text::lossy_utf8(run->stdout_bytes));
    if (msg.empty()) msg = "security exited with status " + run->status.describe();
    return {Outcome::Failed, msg};
}

}  // namespace

// Only describes the work. It lists every process stop, even one that execute_local_uninstall is
// told to defer, and takes the cleanup targets without the run's root prefix.
protocol::UninstallPlan plan_local_uninstall(const std::filesystem::path& home) {
    protocol::UninstallPlan plan;
    plan.plan_id = "local_uninstall_macos_user_v1";
    plan.service_label = kLifecycleLabel;
    auto& a = plan.actions;
    a.push_back(action("stop_process", "Krelo", "process", false));
    a.push_back(action("unload_launch_agent", user_launchctl_domain() + "/" + kLifecycleLabel, "launch_agent", false));
    a.push_back(action("unload_legacy_launch_agent", user_launchctl_domain() + "/" + kLegacyLabel, "legacy_launch_agent", false));
    a.push_back(action("stop_process", "krelo-service", "process", false));
    a.push_back(action("stop_process", "krelo-locald", "process", false));
    a.push_back(action("remove_local_control_credential", std::string(kKeychainService) + "/control-token", "local_keychain_item", true));
    a.push_back(action("remove_setup_run_credential", std::string(kKeychainService) + "/setup-run-token", "local_keychain_item", true));
    a.push_back(action("remove_relay_device_credential", std::string(kKeychainService) + "/relay-device-secret", "local_keychain_item", true));
    for (const char* s : kTelemetryServices) a.push_back(action("remove_telemetry_keys", s, "local_keychain_service", true));
    for (const char* acct : kAccounts)
        a.push_back(action("remove_legacy_local_credential", std::string(kLegacyLabel) + "/" + acct, "legacy_local_keychain_item", true));
    for (const auto& t : uninstall_cleanup_targets(home))
        a.push_back(action("remove_path", path_text(t.path), t.directory ? "directory" : "file", true));
    plan.warnings = {"Cloud provider credentials, provider CLI logins, and remote Krelo data are not revoked or removed by this local uninstall."};
    plan.requires_confirmation = true;
    plan.cloud_credentials_untouched = true;
    plan.launchd_target = user_launchctl_domain() + "/" + kLifecycleLabel;
    return plan;
}

// Code 44 counts only after a normal exit; otherwise the text decides, in any letter case. Exit 1
// with "Item not found" is missing, exit 1 with "access denied" is a failure.
bool keychain_delete_reports_missing(bool exited_normally, int exit_code, const std::string& stderr_bytes) {
    if (exited_normally && exit_code == 44) return true;
    std::string err = text::ascii_lower(text::lossy_utf8(stderr_bytes));
    return err.find("could not be found") != std::string::npos || err.find("item not found") != std::string::npos;
}

// Every problem here becomes a warning, so a process that could not be signalled does not make the
// uninstall incomplete.
void stop_process(const std::string& name, CleanupReport& report, const UninstallBounds& bounds) {
    ProcessOptions options;
    options.stdin_mode = Stdin::Inherit;
    options.stdout_mode = Output::Discard;
    options.stderr_mode = Output::Discard;
    options.timeout = bounds.tool_timeout;
    // Only this user's processes: run as root, a bare -x would signal every
    // user's daemon of that name.
    auto run = run_process({tool_path(Tool::Pkill), "-U", std::to_string(::getuid()), "-x", name}, options);
    if (!run) {
        report.warnings.push_back("pkill -x " + name + " failed: " + run.error().message());
        return;
    }
    if (run->timed_out) {
        report.warnings.push_back("pkill -x " + name + " failed: " + timed_out_text("pkill", bounds.tool_timeout));
        return;
    }
    // pkill exits with 1 when no process matched, which is as good as stopped. Exit 0 means that a
    // signal was sent, not that the process has ended.
    if (run->status.exited && (run->status.code == 0 || run->status.code == 1)) return;
    report.warnings.push_back("pkill -x " + name + " exited with " + run->status.describe());
}

// Call this while the agent's plist is still on disk, since the second bootout attempt names that
// file.
void unload_launch_agent(CleanupReport& report, const std::filesystem::path& home, const std::string& label,
                         const UninstallBounds& bounds) {
    std::string target = user_launchctl_domain() + "/" + label;
    std::string domain = user_launchctl_domain();
    auto plist = launch_agent_path_for_label(home, label);
    // Disabling comes first and is done even for an agent that is not loaded, so that launchd does
    // not load it again at a later login. A failure is only a warning.
    if (auto r = run_command({"disable", target}); !r)
        report.warnings.push_back("launchctl disable " + target + " failed: " + r.error());
    if (!launchd_service_loaded(target)) return;
    // When bootout by label fails, it is tried by domain and plist path if that file exists. The
    // second result is ignored because the polling below decides the outcome.
    if (!run_command({"bootout", target})) {
        struct stat st{};
        if (::stat(plist.c_str(), &st) == 0) (void)run_command({"bootout", domain, plist.string()});
    }
    // A bootout may return before the job is gone. The defaults wait up to 20 times 100 ms, about
    // 2 seconds plus the time of the probes.
    for (int i = 0; i < bounds.unload_polls; ++i) {
        if (!launchd_service_loaded(target)) return;
        std::this_thread::sleep_for(bounds.unload_poll_interval);
    }
    report.failed_operations.push_back("launchctl bootout did not unload " + target);
}

protocol::UninstallExecutionResult execute_local_uninstall(const std::filesystem::path& home, bool stop_companion,
                                                           bool stop_daemon, const std::filesystem::path& root,
                                                           const UninstallBounds& bounds) {
    protocol::UninstallExecutionResult result;
    result.plan = plan_local_uninstall(home);
    CleanupReport report;
    int credential_failures = 0;

    // A caller that is itself one of these processes passes false for it, so that it lives to
    // deliver the result; the skipped stop is noted as a warning.
    if (stop_companion)
        stop_process("Krelo", report, bounds);
    else
        report.warnings.push_back("Companion process stop was deferred because uninstall was invoked through krelo-service");
    // The agents are unloaded before the daemons are signalled, because launchd may restart a
    // killed process whose job is still loaded.
    unload_launch_agent(report, home, kLifecycleLabel, bounds);
    unload_launch_agent(report, home, kLegacyLabel, bounds);
    if (stop_daemon) {
        stop_process("krelo-service", report, bounds);
        stop_process("krelo-locald", report, bounds);
    } else {
        report.warnings.push_back("Daemon process stop was deferred until after the typed uninstall response");
    }

    for (const char* acct : kAccounts) {
        if (auto r = KeychainSecretStore(acct).delete_secret(); !r) {
            report.failed_operations.push_back(std::string("delete keychain item ") + kKeychainService + "/" + acct + ": " +
                                               r.error().display());
            ++credential_failures;
        }
    }
    // Items under the legacy label are deleted through the security tool directly. Deleted and
    // Absent both pass; only Failed is counted.
    for (const char* acct : kAccounts) {
        auto o = run_security(kLegacyLabel, std::string(acct), bounds);
        if (o.outcome == Outcome::Failed) {
            report.failed_operations.push_back(std::string("delete legacy keychain item ") + kLegacyLabel + "/" + acct + ": " + o.message);
            ++credential_failures;
        }
    }
    for (const char* service : kTelemetryServices) {
        int count = 0;
        std::optional<std::string> failure;
        // One run of the tool deletes a single matching item, so it repeats until the tool reports
        // none left or fails.
        for (;;) {
            auto o = run_security(service, std::nullopt, bounds);
            if (o.outcome == Outcome::Deleted) {
                // The bound ends a loop in which deletions keep succeeding. With 1024, the 1024th
                // deletion is already reported as a failure, while 1023 items followed by Absent
                // pass.
                if (++count >= bounds.max_telemetry_deletions) {
                    failure = "stopped after removing " + std::to_string(count) + " items from " + service + " (possible runaway)";
                    break;
                }
                continue;
            }
            if (o.outcome == Outcome::Failed) failure = o.message;
            break;
        }
        if (failure) {
            report.failed_operations.push_back(std::string("purge telemetry keychain service ") + service + ": " + *failure);
            ++credential_failures;
        } else if (count > 0) {
            report.removed_paths.push_back(std::string("keychain://") + service + " (" + std::to_string(count) +
                                           " telemetry key item(s))");
        }
    }
    // Covers the three credential loops above and must come after them; a file that cannot be
    // removed leaves it unchanged.
    report.credential_status = credential_failures > 0 ? "failed" : "removed_or_absent";

    for (const auto& t : uninstall_cleanup_targets(home, root)) {
        std::error_code ec;
        std::string shown = path_text(t.path);
        struct stat st{};
        // Needed because remove and remove_all give no error for an absent path, which would then
        // be listed as removed. lstat does not follow links, so a dangling link counts as present
        // and is itself removed. Other lstat errors fall through to the removal, which reports its
        // own.
        if (::lstat(t.path.c_str(), &st) != 0 && errno == ENOENT) {
            report.missing_paths.push_back(shown);
            continue;
        }
        if (t.directory)
            std::filesystem::remove_all(t.path, ec);
        else
            std::filesystem::remove(t.path, ec);
        if (!ec)
            report.removed_paths.push_back(shown);
        else if (ec == std::errc::no_such_file_or_directory)
            report.missing_paths.push_back(shown);
        else
            report.failed_operations.push_back("remove " + shown + ": " + ec.message() + " (os error " +
                                               std::to_string(ec.value()) + ")");
    }

    result.credential_status = report.credential_status;
    result.removed_paths = std::move(report.removed_paths);
    result.missing_paths = std::move(report.missing_paths);
    result.failed_operations = std::move(report.failed_operations);
    result.warnings = std::move(report.warnings);
    for (const auto& w : result.plan.warnings) result.warnings.push_back(w);
    // A pkill timeout alone still gives "uninstalled"; one Keychain item that could not be deleted
    // gives "uninstall_incomplete".
    result.status = result.failed_operations.empty() ? "uninstalled" : "uninstall_incomplete";
    result.cloud_credentials_untouched = true;
    return result;
}

}  // namespace krelo::core
