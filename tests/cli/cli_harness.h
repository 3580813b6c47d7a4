// Runs the client in-process with a private HOME, captured streams and
// replaced clock, sleep and browser opener. launchctl is a recording script
// put first on PATH, where the client's autostart looks for it; each entry of
// `launchctl_exit` makes that subcommand exit with the given code.
#pragma once

#include <chrono>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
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
                                 "KRELO_LOCAL_PLATFORM_SUPPORT_DIR", "UID", "PATH"}) {
            const char* v = std::getenv(name);
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
            ::unsetenv(name);
        }
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("UID", "501", 1);
        std::filesystem::create_directories(bin());
        // The system's directories only: the stand-ins' interpreters are then
        // the system's, not a version manager's wrapper scripts, which can
        // take seconds to start on a loaded machine (past a tool's bound).
        ::setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
        write_launchctl();
        saved_autostart_ = autostart_hooks();
        saved_setup_ = setup_hooks();
        autostart_hooks().sleep = [this](std::chrono::milliseconds d) { slept += d; };
        setup_hooks().now = [this] { return std::chrono::steady_clock::time_point{} + slept; };
        setup_hooks().sleep = [this](std::chrono::milliseconds d) { slept += d; };
        setup_hooks().open_url = [this](const std::string& url, OutputMode) -> std::optional<std::string> {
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
    // First on PATH.
    std::filesystem::path bin() const { return home.path() / "bin"; }

    RunResult run(std::vector<std::string> args) {
        write_launchctl();
        args.insert(args.begin(), "krelo");
        std::ostringstream out, err;
        Streams saved = streams();
        streams() = Streams{&out, &err};
        RunResult r;
        r.status = krelo_main(args);
        streams() = saved;
        r.out = out.str();
        r.err = err.str();
        launchctl_calls.clear();
        std::ifstream log(bin() / "launchctl.log");
        for (std::string line; std::getline(log, line);) launchctl_calls.push_back(line);
        return r;
    }

    TempDir home;
    std::vector<std::string> launchctl_calls;
    std::map<std::string, int> launchctl_exit;
    // Runs this program as launchctl instead of the recording script.
    std::optional<std::filesystem::path> launchctl_program;
    std::chrono::milliseconds slept{0};
    std::vector<std::string> opened;
    std::optional<std::string> open_result;

private:
    void write_launchctl() const {
        const auto script = bin() / "launchctl";
        std::filesystem::remove(script);
        if (launchctl_program) {
            std::filesystem::create_symlink(*launchctl_program, script);
            return;
        }
        std::ofstream f(script);
        f << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (bin() / "launchctl.log").string() << "'\ncase \"$1\" in\n";
        for (const auto& [sub, code] : launchctl_exit) f << "  " << sub << ") exit " << code << ";;\n";
        f << "esac\nexit 0\n";
        f.close();
        ::chmod(script.c_str(), 0755);
    }

    std::map<std::string, std::optional<std::string>> saved_;
    AutostartHooks saved_autostart_;
    SetupHooks saved_setup_;
};

}  // namespace krelo::cli::testing
