// Runs the real `krelo` program with exactly the given environment, stdin
// from /dev/null and its streams captured in files of a directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace krelo::testing {

std::filesystem::path krelo_client_program();

struct ProgramRun {
    int status = -1;  // the exit status, or 128 + the signal
    std::string out, err;
};

// Starts the client; its output goes to <dir>/<tag>.out and <dir>/<tag>.err.
pid_t spawn_client(const std::filesystem::path& dir, const std::string& tag, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env);
// Waits for a started client and reads what it wrote.
ProgramRun finish_client(pid_t pid, const std::filesystem::path& dir, const std::string& tag);
// Both in one.
ProgramRun run_client(const std::filesystem::path& dir, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& tag = "krelo");

}  // namespace krelo::testing
