#include "krelo-service/server/xpc_mach.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "krelo-core/support_paths.h"
#include "protocol/json/reader.h"
#include "protocol/json/writer.h"
#include "protocol/text.h"

namespace krelo::service {
namespace fs = std::filesystem;
using protocol::fail;

namespace {

constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
constexpr int kMaxConcurrentPeers = 64;

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

bool read_all(int fd, std::string& out) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (out.size() + static_cast<std::size_t>(n) > kMaxMessageBytes) return false;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string reply_object(std::string_view key, std::string_view text) {
    std::string out = "{";
    protocol::json::append_escaped(out, key);
    out += ":";
    protocol::json::append_escaped(out, text);
    return out + "}";
}

// A directory we may put a socket in: ours, not a link, and closed to others.
// One named by KRELO_XPC_SERVICE_DIR is only checked, never chmod-ed. The
// listener's contract has no room for the reason, so it is printed here.
protocol::Status ensure_private_dir(const fs::path& dir) {
    auto status = [&]() -> protocol::Status {
        if (core::naming_variable(dir)) return core::ensure_private_directory(dir);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("create XPC service dir " + dir.string() + ": " + os_error(errno));
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0)
            return fail("inspect XPC service dir " + dir.string() + ": " + os_error(errno));
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            return fail("XPC service dir " + dir.string() + " is not a directory owned by this user");
        if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
            return fail("restrict XPC service dir " + dir.string() + ": " + os_error(errno));
        return {};
    }();
    if (!status) std::fprintf(stderr, "%s\n", status.error().message().c_str());
    return status;
}

}  // namespace

fs::path xpc_service_dir() {
    if (const char* dir = std::getenv("KRELO_XPC_SERVICE_DIR"); dir != nullptr && *dir != '\0') return dir;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0')
        return fs::path(run) / "krelo-xpc";
    return fs::path("/tmp") / ("krelo-xpc-" + std::to_string(::geteuid()));
}

fs::path xpc_service_socket(const fs::path& dir, std::string_view service) { return dir / std::string(service); }

char* c_string_or_null(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return c_string_or_null(kXpcFallbackResponse);
    return ::strndup(text.data(), text.size());
}

char* handle_xpc_request(const char* request, std::int32_t pid, std::uint32_t euid, void* context) {
    if (request == nullptr || context == nullptr) return c_string_or_null(kXpcFallbackResponse);
    auto& handler = *static_cast<XpcRequestHandler*>(context);
    std::string text = protocol::text::lossy_utf8(request);
    XpcPeer peer;
    peer.uid = euid;
    if (pid > 0) peer.pid = pid;
    return c_string_or_null(handler(text, peer));
}

XpcListener::~XpcListener() {
    stop();
    // Connection threads hold `this`; wait until they are done.
    while (active_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int XpcListener::start(const fs::path& dir, const char* service, XpcRequestCallback callback, void* context,
                       std::unique_ptr<XpcListener>& out) {
    if (service == nullptr || callback == nullptr) return 2;
    std::string name = service;
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return 1;
    if (!ensure_private_dir(dir)) return 1;
    auto path = xpc_service_socket(dir, name);
    sockaddr_un addr{};
    if (path.native().size() >= sizeof addr.sun_path) return 1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    ::unlink(path.c_str());
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd, 64) != 0) {
        ::close(fd);
        return 1;
    }
    std::unique_ptr<XpcListener> l(new XpcListener());
    l->listen_fd_ = fd;
    l->path_ = path;
    l->callback_ = callback;
    l->context_ = context;
    out = std::move(l);
    return 0;
}

void XpcListener::run() {
    while (!stopping_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        int r = ::poll(&p, 1, 200);
        if (r <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        // A peer of another user is dropped without a reply.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid() ||
            active_.load() >= kMaxConcurrentPeers) {
            ::close(fd);
            continue;
        }
        ++active_;
        std::thread([this, fd] {
            serve_connection(fd);
            ::close(fd);
            --active_;
        }).detach();
    }
}

void XpcListener::serve_connection(int fd) {
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ucred cred{};
    socklen_t len = sizeof cred;
    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    std::string message;
    if (!read_all(fd, message)) return;
    auto parsed = protocol::json::parse(message);
    const protocol::json::Value* request =
        (parsed && parsed->is_object()) ? parsed->find("request") : nullptr;
    if (request == nullptr || !request->is_string() || request->as_string().find('\0') != std::string::npos) {
        send_all(fd, reply_object("error", "missing request"));
        return;
    }
    char* response = callback_(request->as_string().c_str(), cred.pid, cred.uid, context_);
    if (response == nullptr) {
        send_all(fd, reply_object("error", "request handler failed"));
        return;
    }
    send_all(fd, reply_object("response", response));
    std::free(response);
}

void XpcListener::stop() {
    if (stopping_.exchange(true)) return;
    // run() may still be polling; it sees the flag within one poll period.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        ::unlink(path_.c_str());
    }
}

int krelo_xpc_serve(const char* service, XpcRequestCallback callback, void* context) {
    std::unique_ptr<XpcListener> listener;
    if (int status = XpcListener::start(xpc_service_dir(), service, callback, context, listener); status != 0)
        return status;
    for (;;) listener->run();
}

protocol::Status serve_xpc_mach_service(std::string_view service, XpcRequestHandler handler) {
    if (service.find('\0') != std::string_view::npos) return fail("Mach service name contains NUL");
    std::string name(service);
    auto context = std::make_unique<XpcRequestHandler>(std::move(handler));
    int status = krelo_xpc_serve(name.c_str(), handle_xpc_request, context.get());
    if (status == 0) return {};
    return fail("XPC listener failed to start with status " + std::to_string(status));
}

protocol::Result<std::string> xpc_send_message(const fs::path& socket_path, std::string_view message) {
    sockaddr_un addr{};
    if (socket_path.native().size() >= sizeof addr.sun_path) return fail("XPC socket path is too long");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(os_error(errno));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        ::close(fd);
        return fail("connect " + socket_path.string() + ": " + os_error(err));
    }
    std::string reply;
    bool ok = send_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0 && read_all(fd, reply);
    ::close(fd);
    if (!ok) return fail("XPC exchange failed");
    return reply;
}

}  // namespace krelo::service
