#include "krelo-service/lifecycle/service_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "krelo-core/path_trust.h"
#include "krelo-core/process_runner.h"
#include "krelo-core/tool_paths.h"
#include "protocol/codec.h"
#include "protocol/record_codec.h"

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

// `launchctl print` of the agent, for the loaded program of the owner check.
LaunchctlPrint captured_print(const ChildRunner& run) {
    return [run](const std::string& target) -> std::optional<std::string> {
        auto r = run({"launchctl", "print", target}, ChildStreams::Capture);
        if (!r || !r->success()) return std::nullopt;
        return r->output;
    };
}

protocol::Status run_all(const std::vector<std::vector<std::string>>& commands, const ChildRunner& run) {
    for (const auto& argv : commands) {
        if (argv.empty()) return fail("empty command");
        KRELO_TRY(auto exit, run(argv, ChildStreams::Inherit));
        if (!exit.success()) return fail("command failed with status " + exit.describe() + ": " + core::joined_args(argv));
    }
    return {};
}

// The program launchd would start at every login: no other account may be
// able to change it, or anything on the way to it. A program not there yet
// (written before its files are put in place) is taken only where every
// folder that is there on the way passes, so that no other account can put
// one there later, and where the kernel could resolve the path once it is
// (no '..' after a missing name). The plist keeps the path as given: through
// Homebrew's stable links it names every later version too.
protocol::Status check_launch_agent_program(const std::filesystem::path& executable) {
    auto judged = core::trusted_program_path(executable);
    if (judged) return {};
    protocol::Error why = std::move(judged).error();
    struct stat st {};
    if (why.is(core::PathTrustError::Unresolved) && executable.is_absolute() &&
        ::lstat(executable.c_str(), &st) != 0 && errno == ENOENT) {
        auto holder = core::trusted_folder_of_missing(executable);
        if (holder) return {};
        why = std::move(holder).error();
    }
    return fail("refusing to write a LaunchAgent for " + executable.string() + ": " + why.message());
}

protocol::Result<LaunchAgentInstallPlan> perform(const ServiceCommandArgs& args, const ServiceEnvironment& env) {
    if (!env.home) return fail("HOME is not set");
    auto config = LaunchAgentConfig::local_user_default(*env.home, args.executable);
    auto plist_path = launch_agent_path(*env.home);
    if (args.subcommand == ServiceSubcommand::InstallPlan) return install_plan(config, plist_path);

    KRELO_TRY_VOID(check_launch_agent_program(args.executable));
    KRELO_TRY_VOID(ensure_launch_agent_write_allowed(config, plist_path, args.migrate_owner,
                                                     captured_print(env.run), env.owner_for_path));
    KRELO_TRY(auto plan, write_launch_agent(config, plist_path));
    if (args.subcommand == ServiceSubcommand::WriteLaunchAgent) return plan;

    std::vector<std::vector<std::string>> commands;
    if (!plan.enable_command.empty()) {
        const std::string& target = plan.enable_command.back();
        auto printed = env.run({"launchctl", "print", target}, ChildStreams::Discard);
        if (printed && printed->success()) commands.push_back({"launchctl", "bootout", target});
    }
    commands.push_back(plan.enable_command);
    commands.push_back(plan.bootstrap_command);
    commands.push_back(plan.kickstart_command);
    KRELO_TRY_VOID(run_all(commands, env.run));
    return plan;
}

}  // namespace
}  // namespace krelo::service

KRELO_RECORD(krelo::service::ServiceErrorBody);
template <>
struct krelo::protocol::Record<krelo::service::ServiceErrorBody> {
    using R = krelo::service::ServiceErrorBody;
    static constexpr std::string_view name = "ServiceErrorBody";
    static constexpr auto fields = std::tuple{field("code", &R::code, Write::Always, Read::Required),
                                              field("message", &R::message, Write::Always, Read::Required),
                                              field("retryable", &R::retryable, Write::Always, Read::Required)};
};
KRELO_RECORD(krelo::service::ServiceErrorReply);
template <>
struct krelo::protocol::Record<krelo::service::ServiceErrorReply> {
    using R = krelo::service::ServiceErrorReply;
    static constexpr std::string_view name = "ServiceErrorReply";
    static constexpr auto fields = std::tuple{field("error", &R::error, Write::Always, Read::Required),
                                              field("ok", &R::ok, Write::Always, Read::Required)};
};

namespace krelo::service {

std::string ChildExit::describe() const {
    core::ExitStatus status;
    status.exited = exited;
    status.code = code;
    status.signal = signal;
    return status.describe();
}

protocol::Result<ChildExit> run_child(const std::vector<std::string>& argv, ChildStreams streams) {
    if (argv.empty()) return fail("empty command");
    // By name, through PATH, as the plan shows the commands: the tool table's
    // absolute launchctl is the core lifecycle's, not these commands'.
    core::ProcessOptions options;
    options.stdout_mode = streams == ChildStreams::Capture  ? core::Output::Capture
                          : streams == ChildStreams::Inherit ? core::Output::Inherit
                                                             : core::Output::Discard;
    options.stderr_mode = streams == ChildStreams::Inherit ? core::Output::Inherit : core::Output::Discard;
    options.timeout = core::kToolTimeout;
    if (streams == ChildStreams::Inherit) {
        // What we printed so far comes before what the tool prints.
        std::fflush(stdout);
        std::fflush(stderr);
    }
    KRELO_TRY(auto done, core::run_process(argv, options));
    if (done.timed_out) return fail(core::timed_out_text(argv[0], core::kToolTimeout));
    ChildExit exit;
    exit.exited = done.status.exited;
    exit.code = done.status.code;
    exit.signal = done.status.signal;
    if (streams == ChildStreams::Capture) exit.output = std::move(done.stdout_bytes);
    return exit;
}

void write_error_report(std::ostream& err, const protocol::Error& error) {
    const auto& chain = error.chain();
    err << "Error: " << chain.front() << "\n";
    if (chain.size() > 1) {
        err << "\nCaused by:\n";
        for (std::size_t i = 1; i < chain.size(); ++i) err << "    " << chain[i] << "\n";
    }
}

int run_service_command(const ServiceCommandArgs& args, const ServiceEnvironment& env, std::ostream& out,
                        std::ostream& err) {
    auto plan = perform(args, env);
    if (plan) {
        if (args.json) {
            out << protocol::to_pretty_json(*plan) << "\n";
        } else {
            out << "LaunchAgent plist: " << plan->plist_path << "\n"
                << "Bootstrap: " << core::joined_args(plan->bootstrap_command) << "\n"
                << "Enable: " << core::joined_args(plan->enable_command) << "\n"
                << "Kickstart: " << core::joined_args(plan->kickstart_command) << "\n";
        }
        return 0;
    }
    if (!args.json) {
        write_error_report(err, plan.error());
        return 1;
    }
    ServiceErrorReply reply{{"launch_agent_owner_conflict", plan.error().chain().front(), false}, false};
    out << protocol::to_pretty_json(reply) << "\n";
    return 2;
}

}  // namespace krelo::service

KRELO_RECORD_CODEC(krelo::service::ServiceErrorBody);
KRELO_RECORD_CODEC(krelo::service::ServiceErrorReply);
