// The real krelo-service at start-up, seen from outside: a file-size limit,
// temporary files a killed writer left, directories the user names, the
// relay's port list, and an empty or relative HOME.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <optional>

#include "krelo-core/atomic_file.h"
#include "support/daemon_process.h"
#include "support/eventually.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;
using krelo::testing::DaemonProcess;
using krelo::testing::krelo_service_program;

struct ServiceRun {
    int status = -1;  // exit status, 128 + signal, or -1 when it had to be killed
    std::string out, err;
};

struct RunOptions {
    std::optional<rlim_t> file_size_limit;
    fs::path cwd;
    int seconds = 60;  // far beyond what any of these runs needs
};
RunOptions working_in(const fs::path& cwd) {
    RunOptions o;
    o.cwd = cwd;
    return o;
}

// Runs krelo-service with exactly `env`; standard output through a pipe (no
// file-size limit applies to it), standard error into a regular file in `dir`
// (where the limit does apply, as to the LaunchAgent's log).
ServiceRun run_service(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const fs::path& dir, const RunOptions& options = {}) {
    krelo::testing::ExecVectors exec(krelo_service_program(), args, env);
    const fs::path err_path = dir / "run.err";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = ::open("/dev/null", O_RDONLY);
        if (err < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        // The program, not its parent, must be what keeps the limit from killing it.
        ::signal(SIGXFSZ, SIG_DFL);
        if (options.file_size_limit) {
            rlimit limit{*options.file_size_limit, *options.file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
        }
        ::execve(exec.argv()[0], exec.argv(), exec.envp());
        ::_exit(127);
    }
    ::close(out[1]);
    ServiceRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
    char buf[4096];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            run.out.append(buf, static_cast<std::size_t>(n));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const bool killed = std::chrono::steady_clock::now() > deadline;
    run.status = killed ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.err = krelo::testing::read_text(err_path);
    return run;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// A 1777 directory, like /tmp.
fs::path shared_directory(const fs::path& where) {
    fs::create_directories(where);
    ::chmod(where.c_str(), 01777);
    return where;
}

TEST(DaemonStart, ANamedDirectoryOthersCanWriteIsRefusedAndLeftAsItIs) {
    DaemonProcess d;
    const fs::path shared = shared_directory(d.root() / "shared");
    struct Case {
        const char* what;
        const char* variable;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"support directory", "KRELO_LOCAL_PLATFORM_SUPPORT_DIR", {"status"}},
        {"XPC service directory", "KRELO_XPC_SERVICE_DIR",
         {"serve-xpc", "--socket", (d.root() / "debug.sock").string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto env = d.env();
        env[c.variable] = shared.string();
        ServiceRun run = run_service(c.args, env, d.root());
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_THAT(run.err, HasSubstr("refusing " + std::string(c.variable) + " " + shared.string() +
                               ": group or other users can write to it"))
            << run.err;
        EXPECT_EQ(mode_of(shared), 01777u);
        EXPECT_TRUE(fs::is_empty(shared));
    }
}

// The relay's port list is a setting like the folders: a bad one is refused
// before anything is bound or written, and the daemon does not start on the
// default port the setting was there to avoid.
TEST(DaemonStart, ARelayPortListThatIsNotOneIsRefusedBeforeAnythingIsBound) {
    for (const std::string bad : {"abc", "70000", "65536", "0,", ",0", "0,,0", " ", "43119;0", "-1"}) {
        SCOPED_TRACE("KRELO_RELAY_PORTS=\"" + bad + "\"");
        DaemonProcess d;
        auto env = d.env();
        env["KRELO_RELAY_PORTS"] = bad;
        ServiceRun run = run_service({"serve", "--socket", d.socket_path().string()}, env, d.root());
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_THAT(run.err, HasSubstr("refusing KRELO_RELAY_PORTS " + bad +
                                       ": not a comma-separated list of port numbers from 0 to 65535 (0 asks for "
                                       "any free port)\n"));
        EXPECT_THAT(run.err, Not(HasSubstr("serving"))) << "nothing was bound";
        EXPECT_TRUE(fs::is_empty(d.support_dir())) << "nothing was written, no socket bound";
    }
    // A good list still starts, the relay on one of its ports.
    for (const std::string good : {"0", " 0 ", "0, 0"}) {
        SCOPED_TRACE("KRELO_RELAY_PORTS=\"" + good + "\"");
        DaemonProcess d;
        d.env()["KRELO_RELAY_PORTS"] = good;
        ASSERT_TRUE(d.start()) << d.stderr_text();
        EXPECT_TRUE(krelo::testing::eventually([&] { return d.stderr_text().contains("serving local OTLP relay at"); }))
            << d.stderr_text();
    }
}

TEST(DaemonStart, AnEmptySupportDirectoryOverrideCountsAsUnset) {
    DaemonProcess d;
    const fs::path cwd = d.root() / "cwd";
    fs::create_directories(cwd);
    auto env = d.env();
    env["KRELO_LOCAL_PLATFORM_SUPPORT_DIR"] = "";
    ServiceRun run = run_service({"status"}, env, d.root(), working_in(cwd));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_empty(cwd)) << "nothing lands in the working directory";
    const fs::path home_support = d.root() / "home" / "Library" / "Application Support" / "Krelo";
    EXPECT_TRUE(fs::exists(home_support / "control-token"));
    EXPECT_TRUE(fs::exists(home_support / "machine.json"));
}

TEST(DaemonStart, WriteLaunchAgentWithoutAHomeWritesNothing) {
    DaemonProcess d;
    const fs::path cwd = d.root() / "cwd";
    fs::create_directories(cwd);
    for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>(""),
                                            std::optional<std::string>("home"), std::optional<std::string>(".")}) {
        SCOPED_TRACE(home ? "HOME=\"" + *home + "\"" : "HOME unset");
        auto env = d.env();
        env.erase("KRELO_LOCAL_PLATFORM_SUPPORT_DIR");
        if (home) env["HOME"] = *home;
        else env.erase("HOME");
        const std::vector<std::string> args{"service", "write-launch-agent", "--executable", "/opt/k/krelo-service"};
        ServiceRun text = run_service(args, env, d.root(), working_in(cwd));
        EXPECT_EQ(text.status, 1);
        EXPECT_EQ(text.err, "Error: HOME is not set\n");
        auto json_args = args;
        json_args.push_back("--json");
        ServiceRun json = run_service(json_args, env, d.root(), working_in(cwd));
        EXPECT_EQ(json.status, 2);
        EXPECT_THAT(json.out, HasSubstr(R"("message": "HOME is not set")")) << json.out;
        EXPECT_TRUE(fs::is_empty(cwd)) << "no Library tree in the working directory";
    }
}

RunOptions limited_to(rlim_t bytes) {
    RunOptions o;
    o.file_size_limit = bytes;
    return o;
}

// Files named like the atomic writer's temporary files, anywhere below `dir`.
std::vector<fs::path> temp_files_below(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().find(".tmp.") != std::string::npos) found.push_back(it->path());
    return found;
}

void write_state_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

TEST(DaemonStart, AFileSizeLimitFailsTheWriteInsteadOfKillingTheDaemon) {
    // 100 bytes: the control token (64) fits, machine.json does not, and
    // neither does the warning about a corrupt device.json.
    struct Case {
        const char* what;
        bool machine_stored;
        bool corrupt_device;
    };
    for (const Case& c : {Case{"state write", false, false}, Case{"log line", true, true}}) {
        SCOPED_TRACE(c.what);
        DaemonProcess d;
        if (c.machine_stored)
            write_state_file(d.support_dir() / "machine.json",
                       R"({"machine_id":"krm_00000000000000000000000000000001","installation_id":"kri_00000000000000000000000000000001","hardware_uuid":"U"})");
        if (c.corrupt_device) write_state_file(d.support_dir() / "device.json", "{ not json");
        ServiceRun run = run_service({"status", "--json"}, d.env(), d.root(), limited_to(100));
        EXPECT_EQ(run.status, 0) << "153 is the end by SIGXFSZ\n" << run.err;
        EXPECT_TRUE(run.out.starts_with("{\n") && run.out.ends_with("}\n")) << run.out;
        EXPECT_TRUE(temp_files_below(d.support_dir()).empty()) << "a failed write removes its temporary file";
        EXPECT_EQ(krelo::testing::read_text(d.support_dir() / "control-token").size(), 64u);
        if (!c.machine_stored) {
            EXPECT_FALSE(fs::exists(d.support_dir() / "machine.json"));
        }
        if (c.corrupt_device) {
            EXPECT_EQ(run.err.size(), 100u) << "the line is cut at the limit: " << run.err;
            EXPECT_TRUE(run.err.starts_with("warning: failed to load relay device source cache: "));
        }
    }
}

TEST(DaemonStart, ClearsTemporaryFilesWhoseWriterIsGone) {
    DaemonProcess d;
    // A pid no process holds: a child that has ended and been reaped.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const fs::path s = d.support_dir();
    const std::vector<fs::path> stale{
        krelo::core::atomic_temp_path(s / "machine.json", gone, 1, 0),
        krelo::core::atomic_temp_path(s / "sources" / "codex-state.json", gone, 2, 0),
        krelo::core::atomic_temp_path(s / "config-backups" / "codex" / "b.toml", gone, 3, 4),
    };
    // Written a moment ago: its writer may be one this daemon cannot see.
    const fs::path fresh = krelo::core::atomic_temp_path(s / "snapshots" / "codex.json", gone, 4, 0);
    for (const auto& p : stale) {
        write_state_file(p, "partial");
        timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};  // 2001
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
    }
    write_state_file(fresh, "partial");
    ServiceRun run = run_service({"status"}, d.env(), d.root());
    ASSERT_EQ(run.status, 0) << run.err;
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_THAT(run.err, HasSubstr("removed 3 stale temporary files\n")) << run.err;
}

// A killed edit leaves a whole copy of the user's file (MCP tokens and all)
// beside it, where a `git add .` in a dotfiles repository would pick it up.
TEST(DaemonStart, ClearsStaleCopiesBesideTheAgentsFilesAndNothingElseThere) {
    DaemonProcess d;
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const fs::path home = d.root() / "home";
    const fs::path dotfiles = d.root() / "dotfiles";
    // The Codex configuration is kept in a dotfiles repository behind a link.
    write_state_file(dotfiles / "codex" / "config.toml", "model = \"o3\"\n");
    fs::create_directories(home / ".codex");
    fs::create_symlink(dotfiles / "codex" / "config.toml", home / ".codex" / "config.toml");
    struct Place {
        const char* name;
        fs::path file;  // the agent's file the writer replaced
    };
    const std::vector<Place> places = {
        {"beside config.toml", home / ".codex" / "config.toml"},
        {"beside its link's target", dotfiles / "codex" / "config.toml"},
        {"in ~/.claude", home / ".claude" / "settings.json"},
        {"in ~/.krelo", home / ".krelo" / "claude-telemetry.env"},
        {"beside ~/.zshrc", home / ".zshrc"},
    };
    const auto aged = [](const fs::path& p) {
        timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};  // 2001
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0) << p;
    };
    std::vector<fs::path> removed, kept;
    for (const auto& place : places) {
        // Ours and stale, in this build's form and in the one earlier builds left.
        removed.push_back(krelo::core::users_file_temp_path(place.file, gone, 5, 0));
        removed.push_back(krelo::core::atomic_temp_path(place.file, gone, 6, 1));
        // A live writer's (this test, started before the file), and names of
        // other programs', or of another file there, whatever their age.
        kept.push_back(krelo::core::users_file_temp_path(place.file, ::getpid(), 7, 0));
        const std::string name = place.file.filename().string();
        for (const std::string& other : {"." + name + ".krelo-tmp-x", "." + name + ".tmp", name + ".krelo-tmp-1-2-0",
                                         "." + name + ".swp", "." + name + ".tmp.1234"})
            kept.push_back(place.file.parent_path() / other);
        kept.push_back(krelo::core::users_file_temp_path(place.file.parent_path() / "notes.md", gone, 8, 0));
    }
    for (const auto& p : removed) {
        write_state_file(p, "the user's whole file");
        aged(p);
    }
    for (const auto& p : kept) {
        write_state_file(p, "someone else's");
        if (p.filename().string().find(std::to_string(::getpid())) == std::string::npos) aged(p);
    }
    ServiceRun run = run_service({"status"}, d.env(), d.root());
    ASSERT_EQ(run.status, 0) << run.err;
    for (const auto& p : removed) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_symlink(home / ".codex" / "config.toml"));
    EXPECT_EQ(krelo::testing::read_text(dotfiles / "codex" / "config.toml"), "model = \"o3\"\n");
    EXPECT_THAT(run.err, HasSubstr("removed " + std::to_string(removed.size()) + " stale temporary files\n"))
        << run.err;
}

}  // namespace
