/*
 * Listens on a Unix socket and serves one connection at a time from a background thread, so a test
 * can run a client against prepared answers. The constructor binds and listens before the thread
 * starts, so a client may connect as soon as it returns. The thread and the test share the request
 * list under a mutex, and an atomic flag ends the loop on destruction.
 */
#include "cli/fake_daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace krelo::cli::testing {

FakeDaemon::FakeDaemon(std::filesystem::path socket_path, std::vector<std::optional<std::string>> replies)
    : path_(std::move(socket_path)), replies_(std::move(replies)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("fake daemon cannot listen");
    thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    std::filesystem::remove(path_);
}

std::vector<std::string> FakeDaemon::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeDaemon::serve() {
    std::vector<int> stalled;
    std::size_t turn = 0;
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 20 ms limit lets the loop notice stop_ when nobody connects; the destructor's join
        // waits for that.
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string request;
        char buf[4096];
        // Reads to end of file, so the client must shut down its sending side before it gets an
        // answer.
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) request.append(buf, static_cast<std::size_t>(n));
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        // With two replies, turns 0, 1 and 2 pick indexes 0, 1 and 1; an empty list stalls each
        // connection.
        const auto& reply = replies_.empty() ? std::optional<std::string>{} : replies_[std::min(turn, replies_.size() - 1)];
        ++turn;
        if (!reply) {
            stalled.push_back(fd);
            continue;
        }
        std::size_t off = 0;
        while (off < reply->size()) {
            // MSG_NOSIGNAL turns a departed client into a failed send, where SIGPIPE would by
            // default end the test process.
            ssize_t w = ::send(fd, reply->data() + off, reply->size() - off, MSG_NOSIGNAL);
            if (w <= 0) break;
            off += static_cast<std::size_t>(w);
        }
        ::close(fd);
    }
    for (int fd : stalled) ::close(fd);
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "krelo-cli-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace krelo::cli::testing
