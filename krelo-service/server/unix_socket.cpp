#include "krelo-service/server/unix_socket.h"

#include "krelo-core/platform/peer_credentials.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace krelo::service {
namespace {

using protocol::Error;
using protocol::Result;
using protocol::Status;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::unexpected<Error> step_error(const std::string& step, const std::filesystem::path& path, std::string cause) {
    return std::unexpected(Error(std::move(cause)).context(step + " " + path.string()));
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Status remove_stale_entry(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return step_error("remove stale socket", path, errno_text(errno));
    }
    // Only what an earlier server can have left: its socket, or a link to one
    // (dangling or not). A regular file or a directory is somebody's data.
    if (!S_ISSOCK(st.st_mode) && !S_ISLNK(st.st_mode))
        return step_error("remove stale socket", path, "the path is neither a socket nor a symbolic link");
    if (::unlink(path.c_str()) != 0) return step_error("remove stale socket", path, errno_text(errno));
    return {};
}

// True when nobody but this user can reach entries of `dir`.
bool private_directory(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

Result<int> bind_at(const std::filesystem::path& bind_path, const std::filesystem::path& shown) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = bind_path.native();
    if (text.size() >= sizeof(addr.sun_path))
        return step_error("bind socket", shown, "path is too long for a socket address");
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return step_error("bind socket", shown, errno_text(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        ::close(fd);
        return step_error("bind socket", shown, errno_text(err));
    }
    if (::chmod(bind_path.c_str(), 0600) != 0) {
        int err = errno;
        ::close(fd);
        return step_error("chmod socket", shown, errno_text(err));
    }
    // Listening before the socket appears at its path: a client that finds it
    // there is never refused.
    if (::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        return step_error("bind socket", shown, errno_text(err));
    }
    return fd;
}

std::optional<PeerCredentials> peer_of(int fd) {
    auto cred = platform::peer_credentials(fd);
    if (!cred) return std::nullopt;
    PeerCredentials peer;
    if (cred->pid > 0) peer.pid = cred->pid;
    peer.uid = cred->uid;
    return peer;
}

void write_answer(int fd, const std::string& answer, const std::filesystem::path& socket_path) {
    std::size_t done = 0;
    while (done < answer.size()) {
        ssize_t n = ::send(fd, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fprintf(stderr, "socket listener %s response write failed: %s\n", socket_path.c_str(),
                         errno_text(n < 0 ? errno : EPIPE).c_str());
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Connection threads in flight, shared with the threads themselves.
struct Slots {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t active = 0;
};

}  // namespace

bool JsonValueEnd::feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size() && !complete_ && !scalar_; ++i) {
        char c = bytes[i];
        if (!started_) {
            if (json_space(c)) continue;
            started_ = true;
            if (c == '{' || c == '[') depth_ = 1;
            else scalar_ = true;
            continue;
        }
        if (in_string_) {
            if (escaped_) escaped_ = false;
            else if (c == '\\') escaped_ = true;
            else if (c == '"') in_string_ = false;
            continue;
        }
        if (c == '"') in_string_ = true;
        else if (c == '{' || c == '[') ++depth_;
        else if ((c == '}' || c == ']') && --depth_ == 0) {
            complete_ = true;
            end_ = fed_ + i + 1;
        }
    }
    fed_ += bytes.size();
    return complete_;
}

Result<int> bind_control_socket(const std::filesystem::path& path) {
    KRELO_TRY_VOID(remove_stale_entry(path));
    std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return step_error("create socket parent", parent, ec.message());
    }
    if (private_directory(parent.empty() ? std::filesystem::path(".") : parent)) return bind_at(path, path);

    // The parent is reachable by others: bind inside a fresh 0700 directory,
    // tighten the mode there, then move the finished socket into place.
    std::string pattern = (parent / ".ksXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return step_error("bind socket", path, errno_text(errno));
    std::filesystem::path private_dir = pattern;
    ::chmod(private_dir.c_str(), 0700);
    std::filesystem::path staged = private_dir / "s";
    auto fd = bind_at(staged, path);
    if (fd && ::rename(staged.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::close(*fd);
        fd = step_error("bind socket", path, errno_text(err));
    }
    ::unlink(staged.c_str());
    ::rmdir(private_dir.c_str());
    return fd;
}

void serve_connection(int fd, const std::filesystem::path& socket_path, const SocketRequestHandler& handler,
                      const ConnectionLimits& limits) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limits.request_deadline;
    std::optional<PeerCredentials> peer = peer_of(fd);
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(limits.read_timeout.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>(limits.read_timeout.count() % 1000 * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
        write_answer(fd, handler.unreadable(errno_text(errno)), socket_path);
        return;
    }
    std::string buffer;
    JsonValueEnd framer;
    bool trailing = false;  // bytes after the value: only the end of the stream settles it
    char chunk[kReadChunkBytes];
    for (;;) {
        // Wait for the next bytes no longer than the read time-out allows and
        // the request's deadline leaves; either way reading stops there.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const auto wait = std::min(left, limits.read_timeout);
        if (wait.count() <= 0) break;
        pollfd ready{fd, POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) break;
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            write_answer(fd, handler.unreadable(errno_text(errno)), socket_path);
            return;
        }
        if (n <= 0) break;  // end of stream, or no data within the time-out
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (buffer.size() > kMaxRequestBytes) {
            write_answer(fd, handler.unreadable("request is larger than " + std::to_string(kMaxRequestBytes) + " bytes"),
                         socket_path);
            return;
        }
        if (trailing) continue;
        if (framer.feed(std::string_view(chunk, static_cast<std::size_t>(n)))) {
            std::string_view rest = std::string_view(buffer).substr(framer.end_offset());
            bool only_space = true;
            for (char c : rest) only_space = only_space && json_space(c);
            if (only_space) break;
            trailing = true;
        }
    }
    write_answer(fd, handler.answer(buffer, peer), socket_path);
}

Status serve_unix_socket_with_limit(const std::filesystem::path& path, SocketRequestHandler handler,
                                    std::optional<std::size_t> limit) {
    KRELO_TRY(int listener, bind_control_socket(path));
    auto shared_handler = std::make_shared<const SocketRequestHandler>(std::move(handler));
    auto slots = std::make_shared<Slots>();
    std::size_t accepted = 0;
    while (!limit || accepted < *limit) {
        {
            std::unique_lock lock(slots->mutex);
            slots->changed.wait(lock, [&] { return slots->active < kMaxConcurrentConnections; });
        }
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "socket listener %s accept failed: %s\n", path.c_str(), errno_text(errno).c_str());
            // Out of descriptors and the like: do not spin while it lasts.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        ++accepted;
        {
            std::lock_guard lock(slots->mutex);
            ++slots->active;
        }
        auto run = [fd, path, shared_handler, slots] {
            serve_connection(fd, path, *shared_handler);
            ::close(fd);
            std::lock_guard lock(slots->mutex);
            --slots->active;
            slots->changed.notify_all();
        };
        try {
            std::thread(run).detach();
        } catch (const std::system_error&) {
            run();  // no thread to be had: serve it here rather than drop it
        }
    }
    {
        std::unique_lock lock(slots->mutex);
        slots->changed.wait(lock, [&] { return slots->active == 0; });
    }
    ::close(listener);
    return {};
}

}  // namespace krelo::service
