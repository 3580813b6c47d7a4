// Runs work in a forked child whose data segment may grow only so far, so a
// test can show that an input costs about its own bytes and not a large
// multiple of them: past the bound an allocation fails and the child dies.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>

namespace krelo::testing {

// The process's data segment (VmData), in bytes.
inline std::size_t data_segment_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmData:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
    return 0;
}

// True when `work` ran and returned true while the data segment could grow
// by at most `extra_bytes`. The child is given `give_up`: by default a
// minute, many times what most uses here need; one that moves tens of MB
// through a socket on a loaded machine passes its own, longer bound.
inline bool runs_within_memory(std::size_t extra_bytes, const std::function<bool()>& work,
                               std::chrono::seconds give_up_after = std::chrono::minutes(1)) {
    const pid_t child = ::fork();
    if (child == 0) {
        const rlim_t limit = data_segment_bytes() + extra_bytes;
        const rlimit bound{limit, limit};
        if (::setrlimit(RLIMIT_DATA, &bound) != 0) std::_Exit(3);
        bool ok = false;
        try {
            ok = work();
        } catch (const std::bad_alloc&) {
            std::_Exit(2);
        }
        std::_Exit(ok ? 0 : 1);
    }
    if (child < 0) return false;
    const auto give_up = std::chrono::steady_clock::now() + give_up_after;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace krelo::testing
