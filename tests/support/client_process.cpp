/*
 * Launches the client with fork and execve, its output sent to files named after a tag, then reaps
 * it and reads those files back. The finishing step needs the same directory and tag as the spawn,
 * because only they lead to the files. Clients running at once in one directory need different
 * tags, or they would overwrite each other's output.
 */
#include "support/client_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace krelo::testing {

namespace fs = std::filesystem;

namespace {
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

fs::path krelo_client_program() { return fs::path(KRELO_BINARY_DIR) / "krelo-cli" / "krelo"; }

pid_t spawn_client(const fs::path& dir, const std::string& tag, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv_text{krelo_client_program().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    // These arrays point into the strings above, so both string vectors must be complete first: a
    // later push_back could move the text.
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = (dir / (tag + ".out")).string(), err = (dir / (tag + ".err")).string();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Exit status 126 marks a failed redirection and 127 a failed execve, unless the client
        // itself exits with those.
        if (!std::freopen("/dev/null", "r", stdin) || !std::freopen(out.c_str(), "w", stdout) ||
            !std::freopen(err.c_str(), "w", stderr))
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

ProgramRun finish_client(pid_t pid, const fs::path& dir, const std::string& tag) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A client killed by SIGKILL (9) gives 137.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(dir / (tag + ".out")),
            read_file(dir / (tag + ".err"))};
}

ProgramRun run_client(const fs::path& dir, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& tag) {
    return finish_client(spawn_client(dir, tag, args, env), dir, tag);
}

}  // namespace krelo::testing
