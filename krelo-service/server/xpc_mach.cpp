/*
 * Exchanges one JSON message and one JSON reply per connection over a Unix socket named after a
 * service. serve_xpc_mach_service passes its handler as an untyped context pointer through
 * krelo_xpc_serve to an XpcListener. For an admitted peer the listener reads the stream to its
 * end, extracts the request text, and calls handle_xpc_request, which turns the C-style call back
 * into a handler call; the malloc'd result is wrapped as a reply and freed. start() has to succeed
 * before run(), and the destructor waits for run() through a shared mutex. xpc_send_message is the
 * client half of the same exchange.
 */
#include "krelo-service/server/xpc_mach.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "krelo-core/account_store.h"
#include "krelo-core/support_paths.h"
#include "krelo-service/server/connection.h"
#include "protocol/json/reader.h"
#include "protocol/json/writer.h"
#include "protocol/text.h"

namespace krelo::service {
namespace fs = std::filesystem;
using protocol::fail;

namespace {

// Error 2 on Linux reads "No such file or directory (os error 2)".
std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// True only when the peer ended the stream in order. On false `out` may already hold part of the
// data, so the caller must not use it.
bool read_all(int fd, std::string& out) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) {
            // A signal interrupted the wait before any data came; nothing is lost by trying again.
            if (errno == EINTR) continue;
            return false;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE, which by
        // default ends the process; this way it is an ordinary error.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // send() may take less than it was offered: if 4 of 10 bytes went out, the loop continues
        // with the other 6.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<std::string> xpc_message_request(std::string_view message) {
    protocol::json::TextSource src(message);
    if (!src.begin_object("a map")) return std::nullopt;
    // Only the deciding string is decoded, once, into room of its size.
    std::optional<std::string_view> request;
    for (;;) {
        auto key = src.next_key();
        // Two levels of result: an empty outer one means malformed text, an empty inner one means
        // the object has ended.
        if (!key) return std::nullopt;
        if (!*key) break;
        if (**key != "request") {
            // Members that don't matter still have to parse. Broken text after a good "request"
            // makes the whole message count as having none.
            if (!src.skip()) return std::nullopt;
            continue;
        }
        auto next = src.peek();
        if (!next) return std::nullopt;
        if (*next != protocol::json::Next::String) {
            // A later non-string member cancels an earlier string: {"request":"a","request":1}
            // gives none, while {"request":1,"request":"a"} gives "a".
            request.reset();
            if (!src.skip()) return std::nullopt;
            continue;
        }
        auto token = src.string_token("a string");
        if (!token) return std::nullopt;
        request = *token;
    }
    if (!src.finish() || !request) return std::nullopt;
    std::string text = protocol::json::decode_string_token(*request);
    if (text.find('\0') != std::string::npos) return std::nullopt;
    return text;
}

namespace {

std::string reply_object(std::string_view key, std::string_view text) {
    std::string out;
    // The 3 is for the two braces and the colon. Reserving the full size keeps a large reply from
    // being reallocated, which would briefly hold a further copy of it.
    out.reserve(protocol::json::escaped_size(key) + protocol::json::escaped_size(text) + 3);
    out += "{";
    protocol::json::append_escaped(out, key);
    out += ":";
    protocol::json::append_escaped(out, text);
    out += "}";
    return out;
}

// A directory we may put a socket in: ours, not a link, and closed to others.
// One named by KRELO_XPC_SERVICE_DIR is only checked, never chmod-ed. The
// listener's contract has no room for the reason, so it is printed here.
protocol::Status ensure_private_dir(const fs::path& dir) {
    // Called on the spot, so that whichever check fails, its message is printed at the single
    // place below.
    auto status = [&]() -> protocol::Status {
        if (core::naming_variable(dir)) return core::ensure_private_directory(dir);
        // An existing entry is accepted for now, since an earlier start normally leaves the
        // directory behind; the checks below decide whether it will do.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("create XPC service dir " + dir.string() + ": " + os_error(errno));
        struct stat st {};
        // lstat, so that a symbolic link fails the directory test even when it leads to a
        // directory of ours.
        if (::lstat(dir.c_str(), &st) != 0)
            return fail("inspect XPC service dir " + dir.string() + ": " + os_error(errno));
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            return fail("XPC service dir " + dir.string() + " is not a directory owned by this user");
        // A directory of ours that is too open is tightened rather than refused: 0755 leaves 055
        // under the mask and becomes 0700, while 0700 leaves 0 and is not touched.
        if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
            return fail("restrict XPC service dir " + dir.string() + ": " + os_error(errno));
        return {};
    }();
    if (!status) std::fprintf(stderr, "%s\n", status.error().message().c_str());
    return status;
}

}  // namespace

// Reads the environment on each call. A listener and a client started with different environments
// can therefore arrive at different directories.
fs::path xpc_service_dir() {
    if (auto named = core::named_directory_or_refused(core::kXpcServiceDirVariable)) return *named;
    // A relative runtime directory would put the socket under the working directory.
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/')
        return fs::path(run) / "krelo-xpc";
    // Not a fixed name in /tmp: another account could make it first, and no
    // start would ever serve. The support folder is ours and 0700.
    return core::default_support_dir() / "xpc";
}

// Does not check the name: with std::filesystem an absolute `service` would replace `dir`
// altogether. start() refuses names containing a slash before it calls this.
fs::path xpc_service_socket(const fs::path& dir, std::string_view service) { return dir / std::string(service); }

// strndup stops at the first NUL and would return a shortened answer, so such text is replaced as
// a whole. The fallback holds no NUL, which ends the recursion at one step. The caller releases
// the result with std::free.
char* c_string_or_null(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return c_string_or_null(kXpcFallbackResponse);
    return ::strndup(text.data(), text.size());
}

// Writes straight into the malloc'd buffer, so no intermediate string of the response's size is
// made. That is why the NUL check comes after the copy; it covers `size` bytes and so leaves out
// the terminator.
char* c_string_or_null(const protocol::ResponseText& text) {
    const std::size_t size = text.size();
    auto* out = static_cast<char*>(std::malloc(size + 1));
    // The listener answers a null result with "request handler failed".
    if (out == nullptr) return nullptr;
    text.copy_to(out);
    out[size] = '\0';
    if (std::memchr(out, '\0', size) != nullptr) {
        std::free(out);
        return c_string_or_null(kXpcFallbackResponse);
    }
    return out;
}

char* handle_xpc_request(const char* request, std::int32_t pid, std::uint32_t euid, void* context) {
    if (request == nullptr || context == nullptr) return c_string_or_null(kXpcFallbackResponse);
    // The handler must outlive the listener's connections and stand being called from several
    // threads at once, because they all share this one object.
    auto& handler = *static_cast<XpcRequestHandler*>(context);
    XpcPeer peer;
    peer.uid = euid;
    if (pid > 0) peer.pid = pid;
    // Only text that needs replacement characters is copied; the answer may
    // refer to the text it answers, which lives until it is copied out.
    const std::string_view text(request);
    if (protocol::text::is_valid_utf8(text)) return c_string_or_null(handler(text, peer));
    const std::string lossy = protocol::text::lossy_utf8(text);
    return c_string_or_null(handler(lossy, peer));
}

// Raises the stop flag before taking the mutex. run() holds that mutex until it returns, so
// locking first would wait on a loop that had not been told to end.
XpcListener::~XpcListener() {
    stop();
    // run() returns only after its connection threads, which hold `this`.
    std::lock_guard lock(running_);
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
}

ConnectionLimits xpc_message_limits() {
    ConnectionLimits limits;  // the control socket's time limits
    limits.max_request_bytes = kMaxXpcMessageBytes;
    // A message ends when the peer shuts down its sending side, as xpc_send_message does. A peer
    // that merely stops writing runs into the time limits instead.
    limits.framing = Framing::EndOfStream;
    return limits;
}

RequestBudget::Size xpc_message_budget() {
    return RequestBudget::Size{kXpcMessageBudgetBytes, kXpcOwnMessageBytes, kXpcCopiesKept};
}

// Sets `out` only when it returns 0; on failure the caller's pointer is left as it was.
int XpcListener::start(const fs::path& dir, const char* service, XpcRequestCallback callback, void* context,
                       std::unique_ptr<XpcListener>& out, const ConnectionLimits& limits, RequestBudget::Size budget) {
    if (service == nullptr || callback == nullptr) return 2;
    std::string name = service;
    // The name becomes a single entry in `dir`: a slash could lead out of it, and "." or ".."
    // would name a directory.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return 1;
    if (!ensure_private_dir(dir)) return 1;
    auto path = xpc_service_socket(dir, name);
    sockaddr_un addr{};
    if (path.native().size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "XPC service socket path %s is too long for a socket\n", path.c_str());
        return 1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Tested before the old entry is unlinked, so a process out of descriptors leaves the path as
    // it found it. The unlink itself is needed because bind() fails on a path that exists.
    if (fd < 0) return 1;
    ::unlink(path.c_str());
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    // The order matters: nobody can connect before listen(), and by then the mode is already 0600.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return 1;
    }
    // The constructor is private, which rules out std::make_unique. Once listen_fd_ and path_ are
    // set, the destructor closes the descriptor and removes the socket file.
    std::unique_ptr<XpcListener> l(new XpcListener(budget));
    l->listen_fd_ = fd;
    l->path_ = path;
    l->callback_ = callback;
    l->context_ = context;
    l->limits_ = limits;
    out = std::move(l);
    return 0;
}

void XpcListener::run() {
    // Held for the whole call, so the destructor can wait on it and a second run() cannot accept
    // alongside the first.
    std::lock_guard lock(running_);
    AcceptOptions options;
    options.slots = kMaxConcurrentXpcPeers;
    options.stop = &stopping_;
    // A peer of another user is dropped without a reply.
    options.admit = [](int fd) {
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel records these credentials when the peer connects, so they don't depend on
        // anything the peer writes. A failed lookup drops the peer as well.
        return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
    };
    serve_connections(listen_fd_, options,
                      [this](int fd, ConnectionClock::time_point accepted) { serve_connection(fd, accepted); });
}

void XpcListener::serve_connection(int fd, ConnectionClock::time_point started) {
    // Looked up again because the admit step returns only yes or no, while the callback needs the
    // pid and uid.
    ucred cred{};
    socklen_t len = sizeof cred;
    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    const ConnectionLimits& limits = limits_;
    // Held until the reply is written: serving the message keeps its copies until then.
    RequestBudget::Share room(budget_);
    // A message cut off by a time limit or the size cap is dropped unanswered;
    // one that found no room is refused as when memory for it runs out.
    ReceivedRequest message = receive_request(fd, limits, started, &room);
    // Worked out before the bytes are moved away below, after which their size would be lost.
    const std::size_t message_bytes =
        message.end == RequestEnd::TooLarge ? limits.max_request_bytes : message.bytes.size();
    if (message.end == RequestEnd::EndOfStream) {
        // Must precede the move on the next line, which empties message.bytes. Giving back room
        // early lets waiting large messages proceed sooner.
        room.shrink(message.bytes.size());
        answer_message(fd, std::move(message.bytes), cred, started);
    } else if (message.end == RequestEnd::NoRoom) {
        send_answer(fd, reply_object("error", "request handler failed"), limits, started);
    }
    release_request_memory(message_bytes);
}

void XpcListener::answer_message(int fd, std::string message, const ucred& cred, ConnectionClock::time_point started) {
    std::optional<std::string> request = xpc_message_request(message);
    // The request is a decoded copy by now, so the raw message need not stay in memory while the
    // callback runs.
    release_text(message);
    if (!request) {
        // Covers malformed JSON, a non-string "request" and one with a NUL byte alike; the peer is
        // not told which.
        send_answer(fd, reply_object("error", "missing request"), limits_, started);
        return;
    }
    char* response = callback_(request->c_str(), cred.pid, cred.uid, context_);
    // Can go before the reply is built, because the response is a separate malloc'd buffer and no
    // longer refers to the request.
    request.reset();
    if (response == nullptr) {
        send_answer(fd, reply_object("error", "request handler failed"), limits_, started);
        return;
    }
    // The response goes in as a JSON string, not as a nested object: {"ok":true} is sent as
    // {"response":"{\"ok\":true}"}, and the client has to parse twice.
    std::string reply = reply_object("response", response);
    // Freed before sending, so a slow reader keeps only the framed reply in memory.
    std::free(response);
    send_answer(fd, reply, limits_, started);
}

// The flag is not cleared again, so a stopped listener cannot be put back to work by another
// run().
void XpcListener::stop() { stopping_ = true; }

int krelo_xpc_serve(const char* service, XpcRequestCallback callback, void* context) {
    std::unique_ptr<XpcListener> listener;
    if (int status = XpcListener::start(xpc_service_dir(), service, callback, context, listener); status != 0)
        return status;
    // Should run() come back, accepting starts over on the same socket; the function itself
    // returns only when start() fails.
    for (;;) listener->run();
}

protocol::Status serve_xpc_mach_service(std::string_view service, XpcRequestHandler handler) {
    // The name is passed on as a C string, which would end at the NUL and name a different socket.
    if (service.find('\0') != std::string_view::npos) return fail("Mach service name contains NUL");
    std::string name(service);
    // Owned here and lent out as a raw pointer, so it has to stay alive for the whole of the
    // krelo_xpc_serve call.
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
    // The shutdown has to come between the two: the listener answers only after the end of the
    // stream, so without it the client would wait for a reply that is not being prepared.
    bool ok = send_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0 && read_all(fd, reply);
    ::close(fd);
    if (!ok) return fail("XPC exchange failed");
    // May be empty: a peer that closes in order without replying counts as a completed exchange,
    // so callers should expect "" as well as a reply object.
    return reply;
}

}  // namespace krelo::service
