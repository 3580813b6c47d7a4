// What the trust rule costs a tool start and a session read, with many
// accounts in the records or with this machine's own.
//
//   trust_driver [ACCOUNTS]   (as root; ACCOUNTS 0: this machine's accounts)
//
// In a private mount namespace of its own, the driver puts generated user and
// group records over /etc/passwd and /etc/group (ACCOUNTS accounts, each with
// its own group, beside the benchmark's user; or this machine's passwd and
// group with the benchmark's group added), lays out the folders below, drops
// to the benchmark's user and times, the variants taking turns so that the
// machine's load falls on all alike:
// - a tool start as the daemon makes one: the tool found through the trusted
//   search (executable_path), run with core::run_process and
//   ProgramCheck::Trusted, its PATH the trusted search path; in a 0755
//   folder, a 0775 folder of the user's own group (umask 002), and a 0775
//   folder of a group listing only the user (private only by a walk of the
//   accounts);
// - one check of the tool alone (trusted_program_path);
// - a Pi session file read as the scanner reads one (following trusted
//   links), below 0755 folders and below 0775 folders of the user's group.
// It prints the mean wall time of each and the CPU time (the driver's and
// its children's: less moved by other work on the machine), each with its
// ratio to the 0755 one, and the first call after the answers kept are
// forgotten (one walk of every account, where a group needs one).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "krelo-core/file_read.h"
#include "krelo-core/path_trust.h"
#include "krelo-core/platform/user_groups.h"
#include "krelo-core/process_runner.h"
#include "krelo-service/collect/command_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr gid_t kTeamGid = 59999;  // lists only the benchmark's user

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "trust_driver: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

std::string whole(const char* path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct User {
    std::string name;
    uid_t uid;
    gid_t gid;
};

// This machine's first ordinary account whose own group bears its name, as
// Debian makes them.
User machine_user() {
    for (struct passwd* p = ::getpwent(); p != nullptr; p = ::getpwent()) {
        if (p->pw_uid < 1000 || p->pw_uid == 65534) continue;
        struct group* g = ::getgrgid(p->pw_gid);
        if (g != nullptr && std::strcmp(g->gr_name, p->pw_name) == 0) {
            User u{p->pw_name, p->pw_uid, p->pw_gid};
            ::endpwent();
            return u;
        }
    }
    ::endpwent();
    std::fprintf(stderr, "trust_driver: no ordinary account with a group of its own here\n");
    std::exit(1);
}

// The records the benchmark runs with, bind-mounted in this process's own
// mount namespace.
User enter_records(long accounts, const fs::path& scratch) {
    User user{"bencher", 1000, 1000};
    std::string passwd, group;
    if (accounts == 0) {
        user = machine_user();
        passwd = whole("/etc/passwd");
        group = whole("/etc/group");
    } else {
        passwd = "root:x:0:0:root:/root:/bin/sh\nbencher:x:1000:1000::/nonexistent:/bin/sh\n";
        group = "root:x:0:\nbencher:x:1000:\n";
        passwd.reserve(static_cast<std::size_t>(accounts) * 48);
        group.reserve(static_cast<std::size_t>(accounts) * 24);
        for (long i = 0; i < accounts; ++i) {
            const std::string id = std::to_string(100000 + i);
            passwd += "u" + id + ":x:" + id + ":" + id + "::/nonexistent:/usr/sbin/nologin\n";
            group += "u" + id + ":x:" + id + ":\n";
        }
    }
    group += "krelo-bench-team:x:" + std::to_string(kTeamGid) + ":" + user.name + "\n";
    std::ofstream(scratch / "passwd") << passwd;
    std::ofstream(scratch / "group") << group;
    ::chmod((scratch / "passwd").c_str(), 0644);
    ::chmod((scratch / "group").c_str(), 0644);
    if (::unshare(CLONE_NEWNS) != 0) die("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("making / private");
    if (::mount((scratch / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) die("mounting passwd");
    if (::mount((scratch / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) die("mounting group");
    return user;
}

void give(const fs::path& p, mode_t mode, const User& user, gid_t group) {
    if (::chown(p.c_str(), user.uid, group) != 0) die("chown " + p.string());
    if (::chmod(p.c_str(), mode) != 0) die("chmod " + p.string());
}

// A search folder holding the tool (a copy of /bin/true).
fs::path tool_folder(const fs::path& at, mode_t mode, const User& user, gid_t group) {
    fs::create_directories(at);
    fs::copy_file("/bin/true", at / "krelo-bench-tool", fs::copy_options::overwrite_existing);
    give(at, mode, user, group);
    give(at / "krelo-bench-tool", mode, user, group);
    return at;
}

// A Pi session below a home whose folders all have `mode` and `group`.
fs::path session_file(const fs::path& home, mode_t mode, const User& user, gid_t group) {
    const fs::path dir = home / ".pi" / "agent" / "sessions" / "--home-project--";
    fs::create_directories(dir);
    const fs::path file = dir / "2026-01-01T00-00-00-000Z_0001.jsonl";
    std::ofstream(file) << std::string(4000, 'x') << "\n";
    give(file, mode & 0664, user, group);
    for (fs::path p = dir; p != home.parent_path(); p = p.parent_path()) give(p, mode, user, group);
    return file;
}

struct Variant {
    std::string name;
    std::function<void()> once;
    double total_ms = 0;
    double cpu_ms = 0;  // this process's and its children's, user and system
    long runs = 0;
    double first_ms = 0;  // after the answers kept are forgotten
};

double cpu_now_ms() {
    double out = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        struct rusage u {};
        ::getrusage(who, &u);
        out += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    }
    return out;
}

double time_ms(const std::function<void()>& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Rounds in turn until each variant has run `runs` times or for `budget`.
void measure(std::vector<Variant>& variants, long runs, std::chrono::milliseconds budget) {
    for (auto& v : variants) {
        krelo::platform::forget_account_verdicts();
        v.first_ms = time_ms(v.once);
    }
    const auto until = Clock::now() + budget;
    for (long i = 0; i < runs && Clock::now() < until; ++i)
        for (auto& v : variants) {
            const double cpu = cpu_now_ms();
            v.total_ms += time_ms(v.once);
            v.cpu_ms += cpu_now_ms() - cpu;
            ++v.runs;
        }
}

void report(const char* what, const std::vector<Variant>& variants) {
    const auto per_run = [](double total, const Variant& v) { return total / static_cast<double>(v.runs); };
    const double base = per_run(variants.front().total_ms, variants.front());
    const double base_cpu = per_run(variants.front().cpu_ms, variants.front());
    std::printf("%s\n", what);
    for (const auto& v : variants) {
        const double mean = per_run(v.total_ms, v), cpu = per_run(v.cpu_ms, v);
        std::printf("  %-44s mean %9.4f ms (%.3fx)  cpu %9.4f ms (%.3fx)  first %8.3f ms  runs %ld\n", v.name.c_str(),
                    mean, mean / base, cpu, base_cpu > 0 ? cpu / base_cpu : 0.0, v.first_ms, v.runs);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long accounts = argc > 1 ? std::atol(argv[1]) : 100000;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "trust_driver: run as root (it makes a mount namespace of its own)\n");
        return 2;
    }
    char pattern[] = "/tmp/krelo-trust-bench-XXXXXX";
    const fs::path scratch = ::mkdtemp(pattern);
    const User user = enter_records(accounts, scratch);
    ::chmod(scratch.c_str(), 0755);
    if (::chown(scratch.c_str(), user.uid, user.gid) != 0) die("chown " + scratch.string());

    const fs::path plain_bin = tool_folder(scratch / "plain" / "bin", 0755, user, user.gid);
    const fs::path own_bin = tool_folder(scratch / "own" / "bin", 0775, user, user.gid);
    const fs::path team_bin = tool_folder(scratch / "team" / "bin", 0775, user, kTeamGid);
    for (const char* top : {"plain", "own", "team"}) give(scratch / top, 0755, user, user.gid);
    const fs::path plain_session = session_file(scratch / "plain-home", 0755, user, user.gid);
    const fs::path shared_session = session_file(scratch / "umask-002-home", 0775, user, user.gid);

    if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0)
        die("dropping to the benchmark's user");

    krelo::service::hand_children_the_search_path();
    const auto tool_start = [](const fs::path& folder) {
        return [folder] {
            ::setenv("KRELO_COMMAND_SEARCH_PATH", (folder.string() + ":/usr/bin:/bin").c_str(), 1);
            auto found = krelo::service::executable_path("krelo-bench-tool");
            if (!found) die("the tool was not found in " + folder.string());
            krelo::core::ProcessOptions options;
            options.program_check = krelo::core::ProgramCheck::Trusted;
            auto ran = krelo::core::run_process({found->string()}, options);
            if (!ran || !ran->status.success()) die("the tool did not run from " + folder.string());
        };
    };
    const auto session_read = [](const fs::path& file) {
        return [file] {
            auto bytes = krelo::core::read_regular_file(file, krelo::core::kMaxReadFileBytes, nullptr,
                                                        krelo::core::FinalLink::FollowTrusted);
            if (!bytes || bytes->size() != 4001) die("the session was not read: " + file.string());
        };
    };

    std::printf("accounts: %s, as %s (uid %u)\n",
                accounts == 0 ? "this machine's" : (std::to_string(accounts) + " generated").c_str(), user.name.c_str(),
                static_cast<unsigned>(user.uid));
    std::vector<Variant> starts = {{"0755 folder", tool_start(plain_bin)},
                                   {"0775 folder of the user's own group", tool_start(own_bin)},
                                   {"0775 folder of a group listing only the user", tool_start(team_bin)}};
    measure(starts, 2000, std::chrono::seconds(20));
    report("tool start (find through the trusted search, run Trusted)", starts);
    const auto check = [](const fs::path& folder) {
        return [tool = folder / "krelo-bench-tool"] {
            if (!krelo::core::trusted_program_path(tool)) die("the tool was refused: " + tool.string());
        };
    };
    std::vector<Variant> checks = {{"0755 folder", check(plain_bin)},
                                   {"0775 folder of the user's own group", check(own_bin)},
                                   {"0775 folder of a group listing only the user", check(team_bin)}};
    measure(checks, 200000, std::chrono::seconds(10));
    report("one check of the tool (trusted_program_path)", checks);
    std::vector<Variant> reads = {{"0755 folders", session_read(plain_session)},
                                  {"0775 folders of the user's own group", session_read(shared_session)}};
    measure(reads, 20000, std::chrono::seconds(20));
    report("Pi session read (following trusted links)", reads);

    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}
