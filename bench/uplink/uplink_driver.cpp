// Runs sync passes over a home directory against a backend (the fake
// backend program in the benchmark) and reports each pass's time and the
// process's peak memory on standard error.
// Usage: uplink_driver HOME SUPPORT_DIR BASE_URL [--fresh] [--backfill-done] [--passes N]
//   --fresh          empty SUPPORT_DIR first and register codex, claude_code and pi
//   --backfill-done  record every source's backfill as done (a pass without it)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "krelo-core/token_store.h"
#include "krelo-service/uplink/backfill.h"
#include "krelo-service/uplink/snapshot_sync.h"
#include "krelo-service/uplink/sync_support.h"

namespace fs = std::filesystem;
using namespace krelo::service;

namespace {

constexpr const char* kMachineId = "krm_0123456789abcdef0123456789abcdef";

// User plus system time of this process, all threads included but no children. For example, 1.25 s
// user and 0.5 s system give 1.75.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Wipes the whole support directory, so it has to run before anything else is stored there, the
// backfill state included. False means the secret could not be saved.
bool register_device(const fs::path& support) {
    std::error_code ec;
    fs::remove_all(support, ec);
    fs::create_directories(support);
    std::ofstream(support / "device.json")
        << R"({"device_id":"dev_1","machine_id":")" << kMachineId << R"(","sources":["codex","claude_code","pi"]})";
    return static_cast<bool>(krelo::core::KeychainSecretStore(krelo::core::kRelayDeviceSecretAccount).save("bench-secret"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s HOME SUPPORT_DIR BASE_URL [--fresh] [--backfill-done] [--passes N]\n", argv[0]);
        return 2;
    }
    const std::string home = argv[1];
    // Made absolute once, so the environment variable and the direct uses below name the same
    // folder.
    const fs::path support = fs::absolute(argv[2]);
    bool fresh = false, backfill_done = false;
    int passes = 1;
    // Unknown options are ignored, as is a `--passes` with no value after it. A value that is not
    // a number becomes 0, which runs no pass and exits with 0.
    for (int i = 4; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--fresh") fresh = true;
        else if (a == "--backfill-done") backfill_done = true;
        else if (a == "--passes" && i + 1 < argc) passes = std::atoi(argv[++i]);
    }
    ::setenv("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", support.c_str(), 1);
    ::setenv("KRELO_API_BASE_URL", argv[3], 1);
    ::unsetenv("KRELO_SERVICE_SECRET_FALLBACK_DIR");
    // Without `--fresh` the directory is left as it is, so state from an earlier run carries over.
    if (fresh && !register_device(support)) {
        std::fprintf(stderr, "cannot store the device secret\n");
        return 1;
    }
    // Comes after the registration, which would delete this state. Each source is recorded with
    // its current parser version.
    if (backfill_done) {
        BackfillState state;
        for (auto source : krelo::protocol::kAllSources)
            state.completed_parser_versions[std::string(krelo::protocol::wire_name(source))] =
                std::string(source_parser_version(source));
        if (!save_backfill_state(support, state)) return 1;
    }

    krelo::protocol::MachineIdentity machine;
    machine.machine_id = kMachineId;
    LocalDaemon daemon(machine, "bench-token", "2026-01-01T00:00:00Z");
    int status = 0;
    // All passes share one daemon and one support directory, so a later pass starts from what
    // earlier ones left.
    for (int pass = 0; pass < passes; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu = cpu_seconds();
        auto result = sync_once(home, support, daemon);
        // Taken right after the sync, before the reporting work.
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rusage ru{};
        // Peak memory is a high-water mark for the process and cannot fall: a second pass shows at
        // least the first one's figure.
        getrusage(RUSAGE_SELF, &ru);
        std::fprintf(stderr, "pass %d: %.3f s wall, %.3f s cpu, peak rss %ld KiB%s%s\n", pass + 1, wall,
                     cpu_seconds() - cpu, ru.ru_maxrss, result ? "" : ", failed: ",
                     result ? "" : result.error().message().c_str());
        // A failed pass does not stop the rest, but the exit status stays 1 even if later ones
        // succeed.
        if (!result) status = 1;
    }
    return status;
}
