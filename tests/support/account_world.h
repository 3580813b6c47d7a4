// Made-up user and group records for a check run against the real system's
// lookups: a forked child in a private mount namespace, with generated files
// bind-mounted over /etc/passwd and /etc/group, run as an ordinary account
// when asked. Nothing outside the child sees the files; the check reports
// what it found wrong back through a pipe.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "krelo-core/platform/user_groups.h"

namespace krelo::testing {

struct AccountWorld {
    std::string passwd;  // the lines of /etc/passwd
    std::string group;   // the lines of /etc/group
    // /etc/passwd root's and 0600: an ordinary account cannot read it (nor
    // walk the accounts), as with a directory service that does not list them.
    bool passwd_unreadable = false;
};

struct WorldRun {
    bool made = false;     // false: the world could not be made (`why` says why)
    std::string why;
    std::string failures;  // what the check found wrong; empty when all is well
};

// Runs `check` in `world` (its files made in `scratch`), as `as` (uid, gid,
// no supplementary groups) when given. `check` returns what it found wrong.
inline WorldRun run_in_account_world(const AccountWorld& world, const std::filesystem::path& scratch,
                                     std::optional<std::pair<uid_t, gid_t>> as,
                                     const std::function<std::string()>& check) {
    const std::filesystem::path passwd = scratch / "world-passwd", group = scratch / "world-group";
    std::ofstream(passwd, std::ios::trunc) << world.passwd;
    std::ofstream(group, std::ios::trunc) << world.group;
    ::chmod(passwd.c_str(), world.passwd_unreadable ? 0600 : 0644);
    ::chmod(group.c_str(), 0644);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {false, std::string("pipe: ") + std::strerror(errno), {}};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {false, std::string("fork: ") + std::strerror(errno), {}};
    }
    if (pid == 0) {
        ::close(fds[0]);
        const auto report = [&](char tag, const std::string& text) {
            std::string out = tag + text;
            for (std::size_t at = 0; at < out.size();) {
                const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::_exit(0);
        };
        const auto step = [&](bool ok, const char* what) {
            if (!ok) report('S', std::string(what) + ": " + std::strerror(errno));
        };
        step(::unshare(CLONE_NEWNS) == 0, "unshare(CLONE_NEWNS)");
        step(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "making / private");
        step(::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0, "mounting /etc/passwd");
        step(::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0, "mounting /etc/group");
        if (as) {
            step(::setgroups(0, nullptr) == 0, "setgroups");
            step(::setresgid(as->second, as->second, as->second) == 0, "setresgid");
            step(::setresuid(as->first, as->first, as->first) == 0, "setresuid");
        }
        platform::forget_account_verdicts();
        std::string failures;
        try {
            failures = check();
        } catch (const std::exception& e) {
            failures = std::string("the check threw: ") + e.what();
        }
        report(failures.empty() ? 'P' : 'F', failures);
    }
    ::close(fds[1]);
    std::string got;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got.empty())
        return {true, {}, "the check ended without a report (wait status " + std::to_string(status) + ")"};
    if (got[0] == 'S') return {false, got.substr(1), {}};
    return {true, {}, got.substr(1)};
}

}  // namespace krelo::testing
