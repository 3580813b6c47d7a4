// Times full agent status refreshes (codex, claude_code and pi collected and
// folded into the source health) in this process, the way the daemon runs
// them. Usage: collect_driver TOOLS_DIR ITERATIONS [quiet|flood]...
// For each iteration and each mode in turn (modes alternate, so drift hits
// all alike), prints "MODE MILLISECONDS". The flood mode has the instant
// tool write 1 MiB; the tools must be on TOOLS_DIR.
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "krelo-service/state/daemon_state.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: collect_driver TOOLS_DIR ITERATIONS [quiet|flood]...\n");
        return 2;
    }
    std::vector<std::string> modes;
    for (int i = 3; i < argc; ++i) modes.emplace_back(argv[i]);
    if (modes.empty()) modes.push_back("quiet");
    ::setenv("KRELO_COMMAND_SEARCH_PATH", argv[1], 1);
    char pattern[] = "/tmp/krelo-collect-bench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern);
    std::filesystem::create_directories(root / "home" / ".pi");
    std::filesystem::create_directories(root / "support" / "sources");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", (root / "support").c_str(), 1);

    krelo::service::LocalDaemon daemon(krelo::protocol::MachineIdentity{}, "token", "2026-03-01T00:00:00Z");
    daemon.with_source_state_dir(root / "support" / "sources", {});
    const int iterations = std::atoi(argv[2]);
    for (int i = 0; i < iterations; ++i)
        for (const auto& mode : modes) {
            ::setenv("KRELO_BENCH_FLOOD", mode == "flood" ? "1" : "0", 1);
            const auto start = std::chrono::steady_clock::now();
            auto snapshots = daemon.refresh_agent_status_authorized(std::nullopt, "2026-03-01T12:00:00Z",
                                                                    "2026-03-01T12:15:00Z", {});
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
            if (!snapshots || snapshots->size() != 3) return 1;
            std::printf("%s %.4f\n", mode.c_str(), took.count());
        }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
