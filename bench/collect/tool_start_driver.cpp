// Times one tool start as the collectors make it (run_command_capture: the
// search, the trust checks, the spawn, the drained pipes and the reap), for
// each tool name given, in turns so that drift hits all alike.
// Usage: tool_start_driver TOOLS_DIR ITERATIONS NAME...
// Prints "NAME MILLISECONDS" per run; the tools must be on TOOLS_DIR, which
// is the whole search path (and the PATH each run is handed).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "krelo-service/collect/agent_command.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: tool_start_driver TOOLS_DIR ITERATIONS NAME...\n");
        return 2;
    }
    ::setenv("KRELO_COMMAND_SEARCH_PATH", argv[1], 1);
    const int iterations = std::atoi(argv[2]);
    std::vector<std::string> names(argv + 3, argv + argc);
    for (int i = 0; i < iterations; ++i)
        for (const auto& name : names) {
            const auto start = std::chrono::steady_clock::now();
            const auto run = krelo::service::run_command_capture(name, {"--version"});
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
            if (!run.usable()) {
                std::fprintf(stderr, "%s did not run\n", name.c_str());
                return 1;
            }
            std::printf("%s %.4f\n", name.c_str(), took.count());
        }
    return 0;
}
