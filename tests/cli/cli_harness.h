// Runs the client in-process with a private HOME, captured streams and
// replaced clock, sleep, browser opener and launchctl.
#pragma once

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/fake_daemon.h"
#include "krelo-cli/app.h"
#include "krelo-cli/output.h"
#include "krelo-cli/setup.h"
#include "krelo-cli/transport.h"

namespace krelo::cli::testing {

struct RunResult {
    int status = -1;
    std::string out, err;
};

class CliHarness {
public:
    CliHarness() {
        for (const char* name : {"HOME", "KRELO_SERVICE_SOCKET", "KRELO_SERVICE_CONTROL_TOKEN",
                                 "KRELO_LOCAL_PLATFORM_SUPPORT_DIR", "UID"}) {
            const char* v = std::getenv(name);
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
            ::unsetenv(name);
        }
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("UID", "501", 1);
        saved_autostart_ = autostart_hooks();
        saved_setup_ = setup_hooks();
        autostart_hooks().run_launchctl = [this](const std::vector<std::string>& args) -> std::variant<int, std::string> {
            std::string line;
            for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
            launchctl_calls.push_back(line);
            auto it = launchctl_exit.find(args.front());
            return it == launchctl_exit.end() ? 0 : it->second;
        };
        autostart_hooks().sleep = [this](std::chrono::milliseconds d) { slept += d; };
        setup_hooks().now = [this] { return std::chrono::steady_clock::time_point{} + slept; };
        setup_hooks().sleep = [this](std::chrono::milliseconds d) { slept += d; };
        setup_hooks().open_url = [this](const std::string& url) -> std::optional<std::string> {
            opened.push_back(url);
            return open_result;
        };
    }
    ~CliHarness() {
        autostart_hooks() = saved_autostart_;
        setup_hooks() = saved_setup_;
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

    std::filesystem::path socket() const { return home.path() / "d.sock"; }

    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), "krelo");
        std::ostringstream out, err;
        Streams saved = streams();
        streams() = Streams{&out, &err};
        RunResult r;
        r.status = krelo_main(args);
        streams() = saved;
        r.out = out.str();
        r.err = err.str();
        return r;
    }

    TempDir home;
    std::vector<std::string> launchctl_calls;
    std::map<std::string, int> launchctl_exit;
    std::chrono::milliseconds slept{0};
    std::vector<std::string> opened;
    std::optional<std::string> open_result;

private:
    std::map<std::string, std::optional<std::string>> saved_;
    AutostartHooks saved_autostart_;
    SetupHooks saved_setup_;
};

}  // namespace krelo::cli::testing
