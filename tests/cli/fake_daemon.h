// A stand-in daemon on a Unix socket: records each request's bytes and
// answers with canned replies in turn (the last one repeats). A reply of
// nullopt stalls: the connection is held open without an answer.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace krelo::cli::testing {

class FakeDaemon {
public:
    FakeDaemon(std::filesystem::path socket_path, std::vector<std::optional<std::string>> replies);
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    std::vector<std::string> requests() const;
    const std::filesystem::path& path() const { return path_; }

private:
    void serve();

    std::filesystem::path path_;
    std::vector<std::optional<std::string>> replies_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A fresh private directory removed at scope end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace krelo::cli::testing
