// Runs the built `krelo` program as a child process with exactly the given
// environment, its standard output sent where the test asks.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cli/cli_harness.h"
#include "support/daemon_process.h"

namespace krelo::cli::testing {

inline std::filesystem::path krelo_program() { return krelo::testing::krelo_client_program(); }
using krelo::testing::read_text;
using krelo::testing::StdoutTo;

inline void write_script(const std::filesystem::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
}

inline RunResult run_program(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, StdoutTo to = StdoutTo::File) {
    auto run = krelo::testing::run_program(krelo_program(), args, env, dir, to);
    return {run.status, std::move(run.out), std::move(run.err)};
}

// What a client in another terminal needs to reach `daemon`: its HOME,
// support folder (the control token) and socket, and the system's tools.
inline std::map<std::string, std::string> client_env_for(const krelo::testing::DaemonProcess& daemon,
                                                         const std::string& path = "/usr/bin:/bin") {
    return {{"HOME", (daemon.root() / "home").string()},
            {"KRELO_LOCAL_PLATFORM_SUPPORT_DIR", daemon.support_dir().string()},
            {"KRELO_SERVICE_SOCKET", daemon.socket_path().string()},
            {"PATH", path}};
}

}  // namespace krelo::cli::testing
