// A temporary directory per test and environment changes undone afterwards.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace krelo::test {

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so it needs a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "krelo-core-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have taken away its own access to the directory; without this, removal could
        // fail. The error_code overloads keep the destructor from throwing on file system errors.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class EnvGuard {
public:
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    // Only the first call for a name saves anything: with A=1, setting 2 and then 3 still restores
    // 1. It has to run before the change.
    void remember(const std::string& name) {
        if (saved_.count(name)) return;
        const char* v = std::getenv(name.c_str());
        // nullopt marks a variable that was not set, as opposed to one set to an empty string.
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// The stream closes at the end of its statement; the chmod then sets the exact mode whatever the
// umask was.
inline void write_text(const std::filesystem::path& p, const std::string& text, mode_t mode = 0600) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
}

// A file that cannot be opened reads as an empty string.
inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Looks at a symbolic link itself, not its target.
inline mode_t file_mode(const std::filesystem::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// An executable shell script standing in for a tool.
inline std::filesystem::path write_script(const std::filesystem::path& p, const std::string& body) {
    write_text(p, "#!/bin/sh\n" + body + "\n", 0700);
    return p;
}

}  // namespace krelo::test
