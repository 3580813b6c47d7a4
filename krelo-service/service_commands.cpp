/*
 * Carries out the LaunchAgent subcommands and starts the child processes behind them.
 * run_service_command hands over to perform, which builds a config from the home directory, has
 * the plist's owner checked, writes the plist and then lets run_all issue the launchctl commands.
 * Each stage returns at its first failure, so no launchctl command that changes state runs before
 * the plist is written. run_child spawns one process and waits for it, taking an argument list and
 * stream choice like those perform gives to env.run.
 */
#include "krelo-service/service_commands.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "protocol/codec.h"

extern char** environ;

namespace krelo::service {
namespace {

using protocol::fail;

struct ServiceErrorBody {
    std::string code;
    std::string message;
    bool retryable = false;
};
// Keys in sorted order, as the installers read them.
struct ServiceErrorReply {
    ServiceErrorBody error;
    bool ok = false;
};

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// `launchctl print` of the agent, for the loaded program of the owner check.
LaunchctlPrint captured_print(const ChildRunner& run) {
    // The lambda keeps its own copy of the runner, so it stays valid after the referenced one is
    // gone. A runner error and an unsuccessful exit both come back as nullopt.
    return [run](const std::string& target) -> std::optional<std::string> {
        auto r = run({"launchctl", "print", target}, ChildStreams::Capture);
        if (!r || !r->success()) return std::nullopt;
        return r->output;
    };
}

// Runs the commands in order and stops at the first failure; those already run are not undone. If
// "launchctl enable x" exits with 5, the error reads "command failed with status exit status: 5:
// launchctl enable x".
protocol::Status run_all(const std::vector<std::vector<std::string>>& commands, const ChildRunner& run) {
    for (const auto& argv : commands) {
        if (argv.empty()) return fail("empty command");
        KRELO_TRY(auto exit, run(argv, ChildStreams::Inherit));
        if (!exit.success()) return fail("command failed with status " + exit.describe() + ": " + joined(argv));
    }
    return {};
}

// The subcommand sets how far this goes: InstallPlan returns before any check or write,
// WriteLaunchAgent stops once the plist is written, and anything else goes on to launchctl.
protocol::Result<LaunchAgentInstallPlan> perform(const ServiceCommandArgs& args, const ServiceEnvironment& env) {
    if (!env.home) return fail("HOME is not set");
    auto config = LaunchAgentConfig::local_user_default(*env.home, args.executable);
    auto plist_path = launch_agent_path(*env.home);
    if (args.subcommand == ServiceSubcommand::InstallPlan) return install_plan(config, plist_path);

    // Has to come before the write, so that a refusal leaves the plist on disk as it was.
    KRELO_TRY_VOID(ensure_launch_agent_write_allowed(config, plist_path, args.migrate_owner,
                                                     captured_print(env.run), env.owner_for_path));
    KRELO_TRY(auto plan, write_launch_agent(config, plist_path));
    if (args.subcommand == ServiceSubcommand::WriteLaunchAgent) return plan;

    std::vector<std::vector<std::string>> commands;
    if (!plan.enable_command.empty()) {
        const std::string& target = plan.enable_command.back();
        auto printed = env.run({"launchctl", "print", target}, ChildStreams::Discard);
        // Only a loaded agent is booted out: bootout fails on one that is not loaded, and run_all
        // would then stop before enable and bootstrap.
        if (printed && printed->success()) commands.push_back({"launchctl", "bootout", target});
    }
    // The order matters: launchd refuses to bootstrap a disabled service, and kickstart needs one
    // that is already bootstrapped.
    commands.push_back(plan.enable_command);
    commands.push_back(plan.bootstrap_command);
    commands.push_back(plan.kickstart_command);
    KRELO_TRY_VOID(run_all(commands, env.run));
    return plan;
}

}  // namespace
}  // namespace krelo::service

template <>
struct krelo::protocol::Record<krelo::service::ServiceErrorBody> {
    using R = krelo::service::ServiceErrorBody;
    static constexpr std::string_view name = "ServiceErrorBody";
    static constexpr auto fields = std::tuple{field("code", &R::code, Write::Always, Read::Required),
                                              field("message", &R::message, Write::Always, Read::Required),
                                              field("retryable", &R::retryable, Write::Always, Read::Required)};
};
template <>
struct krelo::protocol::Record<krelo::service::ServiceErrorReply> {
    using R = krelo::service::ServiceErrorReply;
    static constexpr std::string_view name = "ServiceErrorReply";
    static constexpr auto fields = std::tuple{field("error", &R::error, Write::Always, Read::Required),
                                              field("ok", &R::ok, Write::Always, Read::Required)};
};

namespace krelo::service {

// Code 3 gives "exit status: 3" and signal 9 gives "signal: 9 (SIGKILL)". sigabbrev_np returns
// null for a number it does not know, and the name is then left out.
std::string ChildExit::describe() const {
    if (exited) return "exit status: " + std::to_string(code);
    const char* name = sigabbrev_np(signal);
    return "signal: " + std::to_string(signal) + (name ? " (SIG" + std::string(name) + ")" : "");
}

protocol::Result<ChildExit> run_child(const std::vector<std::string>& argv, ChildStreams streams) {
    if (argv.empty()) return fail("empty command");
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int pipe_fds[2] = {-1, -1};
    if (streams == ChildStreams::Capture) {
        // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on
        // descriptor 1 does not inherit the flag and stays open.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(std::string(std::strerror(errno)));
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    } else if (streams == ChildStreams::Discard) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (streams != ChildStreams::Inherit) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    std::string output;
    // The parent's write end has to go before the read loop, or the pipe would still have a writer
    // and read would never return 0.
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    if (rc != 0) {
        if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
        return fail(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
    }
    // Drained before waitpid, since a child blocked on a full pipe would never exit.
    if (pipe_fds[0] >= 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipe_fds[0], buf, sizeof buf)) != 0) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Past 1 MiB the data is still read but dropped, so the child can go on writing. The
            // size is tested before the append, so output can end at up to 1,048,575 + 4,096 =
            // 1,052,671 bytes.
            if (output.size() < (1u << 20)) output.append(buf, static_cast<std::size_t>(n));
        }
        ::close(pipe_fds[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(std::string(std::strerror(errno)));
    }
    ChildExit exit;
    exit.exited = WIFEXITED(status);
    // A child killed by a signal also gets code 0, so look at exited before reading code.
    exit.code = exit.exited ? WEXITSTATUS(status) : 0;
    exit.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    exit.output = std::move(output);
    return exit;
}

int run_service_command(const ServiceCommandArgs& args, const ServiceEnvironment& env, std::ostream& out,
                        std::ostream& err) {
    auto plan = perform(args, env);
    if (plan) {
        if (args.json) {
            out << protocol::to_pretty_json(*plan) << "\n";
        } else {
            out << "LaunchAgent plist: " << plan->plist_path << "\n"
                << "Bootstrap: " << joined(plan->bootstrap_command) << "\n"
                << "Enable: " << joined(plan->enable_command) << "\n"
                << "Kickstart: " << joined(plan->kickstart_command) << "\n";
        }
        return 0;
    }
    // Errors in text mode go to err with exit code 1; in JSON mode the reply goes to out with 2,
    // so a JSON reader finds its answer on one stream either way.
    if (!args.json) {
        err << "Error: " << plan.error().message() << "\n";
        return 1;
    }
    ServiceErrorReply reply{{"launch_agent_owner_conflict", plan.error().chain().front(), false}, false};
    out << protocol::to_pretty_json(reply) << "\n";
    return 2;
}

}  // namespace krelo::service
