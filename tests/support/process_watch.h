// Watching the processes of a tool run: every process that carries the
// marker "KRELO_FAKE_WRAPPED_PIDS=<file>" in its environment (a tool's
// children inherit it) counts as the tool's, and the fake tools also write
// "ROLE PID" to that file for each process they start. A pid taken over by
// an unrelated process, or a zombie (whose environment reads empty), no
// longer counts.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace krelo::testing {

class ToolProcesses {
public:
    explicit ToolProcesses(std::filesystem::path pid_file)
        : file_(std::move(pid_file)), marker_("KRELO_FAKE_WRAPPED_PIDS=" + file_.string()) {
        marker_.push_back('\0');  // the whole entry, not a prefix of a longer path
    }
    // Whatever is still running when the test ends does not outlive it.
    ~ToolProcesses() {
        for (pid_t pid : marked()) ::kill(pid, SIGKILL);
    }
    ToolProcesses(const ToolProcesses&) = delete;

    const std::filesystem::path& file() const { return file_; }

    std::vector<std::pair<std::string, pid_t>> started() const {
        std::vector<std::pair<std::string, pid_t>> out;
        std::ifstream in(file_);
        std::string role;
        long pid = 0;
        while (in >> role >> pid) out.emplace_back(role, static_cast<pid_t>(pid));
        return out;
    }
    std::vector<std::string> roles() const {
        std::vector<std::string> out;
        for (const auto& [role, pid] : started()) out.push_back(role);
        return out;
    }

    bool running(pid_t pid) const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return (s.str() + '\0').find(marker_) != std::string::npos;
    }

    // Every live process carrying the marker, reported or not.
    std::vector<pid_t> marked() const {
        std::vector<pid_t> out;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
            const auto pid = static_cast<pid_t>(std::stol(name));
            if (pid != ::getpid() && running(pid)) out.push_back(pid);
        }
        return out;
    }

    // What still runs after `bound` (bounded many times over what a kill
    // takes; returns as soon as nothing is left): "ROLE PID" for a reported
    // process, "PID COMMAND" for another one of the tool's.
    std::vector<std::string> still_running(std::chrono::seconds bound = std::chrono::seconds(10)) const {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            std::vector<std::string> left;
            const auto known = started();
            for (pid_t pid : marked()) {
                std::string what = std::to_string(pid) + " " + command_of(pid);
                for (const auto& [role, reported] : known)
                    if (reported == pid) what = role + " " + std::to_string(pid);
                left.push_back(what);
            }
            if (left.empty() || std::chrono::steady_clock::now() >= until) return left;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Waits until `role` has been reported (the tool got that far).
    bool wait_for(const std::string& role, std::chrono::seconds bound = std::chrono::seconds(30)) const {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            for (const auto& r : roles())
                if (r == role) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    static std::string command_of(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        for (char& c : text)
            if (c == '\0') c = ' ';
        return text;
    }

    std::filesystem::path file_;
    std::string marker_;
};

}  // namespace krelo::testing
