// Runs the built `krelo` program as a child process with exactly the given
// environment, its standard output sent where the test asks.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_harness.h"

namespace krelo::cli::testing {

inline std::filesystem::path krelo_program() { return std::filesystem::path(KRELO_BINARY_DIR) / "krelo-cli" / "krelo"; }

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_script(const std::filesystem::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
}

// Where the child's standard output goes: a file read back into the
// result, the full device, or a pipe whose reader has already gone.
enum class StdoutTo { File, DevFull, ClosedPipe };

// The exit status, or 128 + the signal that ended the program.
inline RunResult run_program(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, StdoutTo to = StdoutTo::File) {
    const std::filesystem::path out = dir / "krelo.out", err = dir / "krelo.err";
    std::vector<std::string> argv_text{krelo_program().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    if (to == StdoutTo::ClosedPipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "r", stdin) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(126);
        if (to == StdoutTo::ClosedPipe) {
            if (::dup2(pipe_fds[1], 1) < 0) ::_exit(126);
        } else if (!std::freopen(to == StdoutTo::DevFull ? "/dev/full" : out.c_str(), "w", stdout)) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (to == StdoutTo::ClosedPipe) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    RunResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (to == StdoutTo::File) r.out = read_text(out);
    r.err = read_text(err);
    return r;
}

}  // namespace krelo::cli::testing
