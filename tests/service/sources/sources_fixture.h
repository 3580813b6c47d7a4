// A private HOME and support directory for the configuration writers, with
// the patch switches and the backup retention unset, and small file helpers.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/daemon_status.h"
#include "support/scoped_env.h"

namespace krelo::service::testing {

namespace fs = std::filesystem;

// The relay's base URL and the machine the configuration tests write for.
inline constexpr const char* kBase = "http://127.0.0.1:43119";
inline constexpr const char* kMachine = "krm_0123456789abcdef0123456789abcdef";

inline protocol::MachineIdentity config_machine() {
    protocol::MachineIdentity m;
    m.machine_id = kMachine;
    return m;
}

// The same machine with its installation id.
inline protocol::MachineIdentity installed_config_machine() {
    protocol::MachineIdentity m = config_machine();
    m.installation_id = "kri_0123456789abcdef0123456789abcdef";
    return m;
}

inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_bytes(const fs::path& p, const std::string& bytes, std::optional<mode_t> mode = std::nullopt) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    if (mode) ::chmod(p.c_str(), *mode);
}

inline mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

inline timespec mtime_of(const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mtim;
}

inline bool same_time(timespec a, timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Names in a directory (none when it is missing).
inline std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

inline std::size_t count_in(const fs::path& dir) { return names_in(dir).size(); }

// A file's mtime set back so that an unchanged file is told from a rewrite.
inline void age(const fs::path& p) {
    timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Runs `check` in a child process (whose limits and mounts are its own) and
// returns what it reported: empty when every expectation held.
inline std::string in_child(const std::function<std::string()>& check) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string report = check();
        if (::write(fds[1], report.data(), report.size()) < 0) ::_exit(2);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) report += " (child not waited for)";
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " (child ended abnormally)";
    return report;
}

// In a child with a private mount namespace in which `dir` is bound
// read-only (root ignores permission bits, a read-only mount it cannot):
// what `check` reported, or "skip" when no namespace can be had here.
inline std::string with_read_only_dir(const fs::path& dir, const std::function<std::string()>& check) {
    return in_child([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return "skip";
        return check();
    });
}

// Drops, for the calling process, the capabilities with which root writes
// where permission bits forbid it, so that a chmod-ed folder denies it too.
inline bool drop_permission_overrides() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        const std::uint32_t bit = 1u << (cap % 32);
        data[cap / 32].effective &= ~bit;
        data[cap / 32].permitted &= ~bit;
        data[cap / 32].inheritable &= ~bit;
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

// In a child that cannot override permission bits, with `dir` made 0555:
// what `check` reported. Needs no privilege, and holds for root as for any
// user; the folder's mode is restored afterwards.
inline std::string with_unwritable_dir(const fs::path& dir, const std::function<std::string()>& check) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || ::chmod(dir.c_str(), 0555) != 0) return "cannot make " + dir.string() + " 0555";
    std::string report = in_child([&]() -> std::string {
        if (!drop_permission_overrides()) return "the capabilities could not be dropped";
        // Proved first, or a passing check would prove nothing.
        const fs::path probe = dir / ".writable-probe";
        if (int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600); fd >= 0) {
            ::close(fd);
            ::unlink(probe.c_str());
            return "the folder is still writable";
        }
        return check();
    });
    ::chmod(dir.c_str(), st.st_mode & 07777);
    return report;
}

// The two ways a folder is made unwritable, and the system's reason each gives.
struct UnwritableFolder {
    const char* name;
    std::function<std::string(const fs::path&, const std::function<std::string()>&)> run;
    std::string reason;
};
inline UnwritableFolder read_only_mount() {
    return {"a read-only mount", with_read_only_dir, "Read-only file system (os error 30)"};
}
inline UnwritableFolder read_only_folder() {
    return {"a 0555 folder", with_unwritable_dir, "Permission denied (os error 13)"};
}

// The process's umask for a scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved_;
};

class SourcesHome : public ::testing::Test {
protected:
    SourcesHome() {
        std::string t = (fs::temp_directory_path() / "krelo-sources-XXXXXX").string();
        root_ = ::mkdtemp(t.data());
        fs::create_directories(home());
        env.set("HOME", home().string());
        env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", support().string());
        for (const char* name : {"KRELO_PATCH_CODEX_DISABLED", "KRELO_PATCH_CLAUDE_CODE_DISABLED",
                                 "KRELO_CONFIG_BACKUP_RETENTION", "KRELO_COMMAND_SEARCH_PATH"})
            env.set(name, std::nullopt);
        env.set("PATH", "/usr/bin:/bin");
    }
    ~SourcesHome() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path root() const { return root_; }
    fs::path home() const { return root_ / "home"; }
    fs::path support() const { return root_ / "support"; }
    fs::path codex_config() const { return home() / ".codex" / "config.toml"; }
    fs::path claude_settings() const { return home() / ".claude" / "settings.json"; }
    fs::path wrapper() const { return support() / "claude-code-statusline.sh"; }
    fs::path backups(const std::string& source) const { return support() / "config-backups" / source; }

    krelo::testing::ScopedEnv env;

private:
    fs::path root_;
};

}  // namespace krelo::service::testing
