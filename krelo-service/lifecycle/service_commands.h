// `krelo-service service install-plan|write-launch-agent|bootstrap`: prepare,
// write and load the daemon's own LaunchAgent. No token and no daemon state
// are needed. The two that write it refuse an --executable that another
// account could change or replace (core::trusted_program_path), naming it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "krelo-service/lifecycle/macos_service.h"
#include "protocol/result.h"

namespace krelo::service {

enum class ServiceSubcommand { InstallPlan, WriteLaunchAgent, Bootstrap };

struct ServiceCommandArgs {
    ServiceSubcommand subcommand = ServiceSubcommand::InstallPlan;
    std::filesystem::path executable;
    bool migrate_owner = false;
    bool json = false;
};

// How a child ended: exit code, or the signal that ended it.
struct ChildExit {
    bool exited = true;
    int code = 0;
    int signal = 0;
    std::string output;  // standard output, when captured
    bool success() const { return exited && code == 0; }
    std::string describe() const;  // "exit status: N" / "signal: N (NAME)"
};

// Capture keeps standard output and discards standard error.
enum class ChildStreams { Inherit, Discard, Capture };
// Runs argv (argv[0] found through PATH), bounded by the tool time-out; fails
// only when it cannot start or does not end in time.
using ChildRunner = std::function<protocol::Result<ChildExit>(const std::vector<std::string>&, ChildStreams)>;
protocol::Result<ChildExit> run_child(const std::vector<std::string>& argv, ChildStreams streams);

struct ServiceEnvironment {
    std::optional<std::string> home;  // HOME
    OwnerClassifier owner_for_path;
    ChildRunner run = run_child;
};

// A fatal error as the program reports it: "Error: " and the outermost
// message; when there are causes, a blank line, "Caused by:" and each cause
// on its own indented line.
void write_error_report(std::ostream& err, const protocol::Error& error);

// Runs one subcommand, printing as the command line does; answers the exit status.
int run_service_command(const ServiceCommandArgs& args, const ServiceEnvironment& env, std::ostream& out,
                        std::ostream& err);

}  // namespace krelo::service
