// A private HOME and support directory for the configuration writers, with
// the patch switches and the backup retention unset, and small file helpers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace krelo::service::testing {

namespace fs = std::filesystem;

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
