/*
 * Works out the user's launchd domain, runs launchctl under a time limit and gets the per-user
 * agent running. Each launchctl run goes through run_launchctl_program, which reads the shared
 * limit anew; the functions above it reduce the outcome to a yes or no, or to a status with an
 * error text. The kickstart sequence combines both kinds: probes choose the path, and commands do
 * the work.
 */
#include "krelo-core/local_service.h"

#include <sys/stat.h>

#include <atomic>
#include <charconv>

#include "krelo-core/lifecycle.h"
#include "krelo-core/process_runner.h"
#include "krelo-core/support_paths.h"
#include "krelo-core/tool_paths.h"
#include "protocol/text.h"

namespace krelo::core {

// from_chars accepts no leading "+", so one is removed first. "+501" gives 501; "", "++501", "-1"
// and "501 " give nothing, and so does 4294967296, which overflows 32 bits.
std::optional<std::uint32_t> parse_user_id(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string user_launchctl_domain() {
    std::optional<std::uint32_t> uid;
    if (auto env = utf8_env("UID")) uid = parse_user_id(*env);
    if (!uid) {
        ProcessOptions options;
        options.timeout = std::chrono::seconds(10);
        // Reached when UID is absent or does not parse; shells often set it without exporting it.
        // The output ends in a newline, which parse_user_id would reject, hence the trim.
        auto run = run_process({tool_path(Tool::Id), "-u"}, options);
        if (run && run->status.success() && protocol::text::is_valid_utf8(run->stdout_bytes))
            uid = parse_user_id(protocol::text::trim(run->stdout_bytes));
    }
    return "gui/" + std::to_string(uid.value_or(0));
}

std::string macos_launch_agent_target() { return user_launchctl_domain() + "/" + std::string(kServiceLabel); }

// Matches text only and resolves no symbolic link, so a link outside these directories yields
// Unknown even when it points into one. The order decides overlaps:
// "/opt/homebrew/x/Krelo.app/Contents/MacOS/k" is an AppBundle, not Homebrew.
protocol::InstallOwner install_owner_for_path(const std::filesystem::path& executable) {
    std::string p = protocol::text::lossy_utf8(executable.string());
    auto has = [&](std::string_view s) { return p.find(s) != std::string::npos; };
    if (has(".app/Contents/")) return protocol::InstallOwner::AppBundle;
    if (has("/.krelo/bin/")) return protocol::InstallOwner::HostedInstaller;
    if (has("/Cellar/") || has("/opt/homebrew/") || has("/usr/local/Homebrew/")) return protocol::InstallOwner::Homebrew;
    return protocol::InstallOwner::Unknown;
}

namespace {

// Atomic because a thread may read the limit while another changes it; a run already started keeps
// the limit it copied.
std::atomic<std::int64_t> g_launchctl_timeout_ms{kToolTimeout.count()};

}  // namespace

std::chrono::milliseconds launchctl_timeout() { return std::chrono::milliseconds(g_launchctl_timeout_ms.load()); }

void set_launchctl_timeout(std::chrono::milliseconds timeout) { g_launchctl_timeout_ms = timeout.count(); }

// A value here means only that the program started. Callers must still check both `timed_out` and
// the exit status before they treat the run as a success.
protocol::Result<ProcessOutput> run_launchctl_program(const std::string& program,
                                                      const std::vector<std::string>& args, Stdin stdin_mode,
                                                      Output stderr_mode) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.stdin_mode = stdin_mode;
    options.stdout_mode = Output::Discard;
    options.stderr_mode = stderr_mode;
    options.timeout = launchctl_timeout();
    return run_process(argv, options);
}

// False also covers a launchctl that could not start or ran out of time, so it does not prove that
// the target is unloaded.
bool launchctl_print_succeeds(const std::string& program, const std::string& target) {
    auto run = run_launchctl_program(program, {"print", target}, Stdin::Inherit, Output::Discard);
    return run && !run->timed_out && run->status.success();
}

protocol::Status run_launchctl(const std::vector<std::string>& args) {
    auto run = run_launchctl_program("launchctl", args, Stdin::Inherit, Output::Discard);
    if (!run) return std::unexpected(std::move(run.error()).context("run launchctl " + joined_args(args)));
    if (!run->timed_out && run->status.success()) return {};
    // A run the bound cut short did not fail with a status of its own.
    if (run->timed_out) return protocol::fail(timed_out_text("launchctl " + joined_args(args), run->timeout));
    return protocol::fail("launchctl " + joined_args(args) + " failed with " + run->status.describe());
}

bool launch_agent_is_loaded(const std::string& target) { return launchctl_print_succeeds("launchctl", target); }

protocol::Status kickstart_macos_launch_agent(const SleepFor& sleep) {
    constexpr int kLoadedChecks = 20;
    constexpr auto kLoadedWait = std::chrono::milliseconds(100);
    const std::string domain = user_launchctl_domain();
    const std::string target = macos_launch_agent_target();
    // Enabling comes first because launchd refuses to bootstrap a disabled service. A failure here
    // ends the whole sequence.
    KRELO_TRY_VOID(run_launchctl({"enable", target}));
    // With -k, launchd kills a running instance before starting it again, so an agent that is
    // already up is restarted.
    if (launch_agent_is_loaded(target)) return run_launchctl({"kickstart", "-k", target});
    // Without a usable HOME, or without the property list, there is nothing to bootstrap.
    auto home = local_lifecycle_home_dir();
    struct stat st{};
    const std::string plist = home ? launch_agent_path(*home).string() : std::string();
    if (home && ::stat(plist.c_str(), &st) == 0) {
        // Bootstrapping fails when the agent is already loaded, for instance because another
        // process got there first or the probe above gave a false no. The error is therefore held
        // back until the checks below have run.
        if (auto boot = run_launchctl({"bootstrap", domain, plist}); !boot) {
            bool loaded = false;
            // Each check comes before its wait, so an agent that is already loaded costs no delay.
            // Twenty misses add 20 x 100 ms, two seconds of waiting, on top of the time the probes
            // take.
            for (int i = 0; i < kLoadedChecks && !loaded; ++i) {
                loaded = launch_agent_is_loaded(target);
                if (!loaded) sleep(kLoadedWait);
            }
            if (!loaded)
                return std::unexpected(std::move(boot.error()).context("bootstrap LaunchAgent " + plist + " into " + domain));
        }
    }
    // Also reached when there was nothing to bootstrap; the caller then gets the result of this
    // command.
    return run_launchctl({"kickstart", "-k", target});
}

}  // namespace krelo::core
