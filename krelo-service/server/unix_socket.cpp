/*
 * Turns a filesystem path into a listening Unix stream socket and answers one request per
 * connection on it. serve_unix_socket_with_limit gets the descriptor from bind_control_socket and
 * gives it to the accept loop, which hands accepted connections to serve_connection; there the
 * bytes go from receive_request through one of the handler's two callbacks to send_answer.
 * Connection threads share one handler and one throttled line for write failures. A set-up step
 * that fails after the socket was created closes the descriptor first, so a caller owns one only
 * on success.
 */
#include "krelo-service/server/unix_socket.h"

#include "krelo-core/platform/peer_credentials.h"
#include "krelo-core/support_paths.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>

namespace krelo::service {
namespace {

using protocol::Error;
using protocol::Result;
using protocol::Status;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The returned std::unexpected converts to Status as well as to Result<int>, so set-up steps of
// both kinds report through it. For step "bind socket" and path "/run/a" the context is "bind
// socket /run/a", around the cause.
std::unexpected<Error> step_error(const std::string& step, const std::filesystem::path& path, std::string cause) {
    return std::unexpected(Error(std::move(cause)).context(step + " " + path.string()));
}

Status remove_stale_entry(const std::filesystem::path& path) {
    struct stat st {};
    // lstat looks at the link itself. With stat a dangling link would look like a missing entry
    // and stay in the way of the bind.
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
    // stat follows links, so the directory actually used is judged. A failed lookup counts as not
    // private, which sends the caller down the stricter staged route.
    if (::stat(dir.c_str(), &st) != 0) return false;
    // Mode 0700 leaves 0 under the mask and passes; 0750 leaves 050 and fails, even if the group
    // has no other members.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Creates the socket at `bind_path` but names `shown` in errors, so a temporary staging path never
// turns up in a message.
Result<int> bind_at(const std::filesystem::path& bind_path, const std::filesystem::path& shown) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = bind_path.native();
    // The terminating NUL needs a place too: with Linux's 108-byte sun_path, 107 bytes fit and 108
    // are refused.
    if (text.size() >= sizeof(addr.sun_path))
        return step_error("bind socket", shown, "path is too long for a socket address");
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return step_error("bind socket", shown, errno_text(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Saved first because close() may overwrite errno.
        int err = errno;
        ::close(fd);
        return step_error("bind socket", shown, errno_text(err));
    }
    // bind() creates the file with whatever mode the umask leaves. Until this call only the
    // private directory around it keeps other users out, so callers must pass a path inside one.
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
    // A pid of 0 or less is left unset instead of being passed on as a real process; the uid is
    // still reported.
    if (cred->pid > 0) peer.pid = cred->pid;
    peer.uid = cred->uid;
    return peer;
}

}  // namespace

Result<int> bind_control_socket(const std::filesystem::path& path) {
    KRELO_TRY_VOID(remove_stale_entry(path));
    std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        // The error number is the return value here, so errno is not consulted.
        if (const int err = core::make_directories(parent); err != 0)
            return step_error("create socket parent", parent, std::generic_category().message(err));
    }
    // A bare file name has an empty parent and lands in the working directory, so that is the
    // directory checked.
    if (private_directory(parent.empty() ? std::filesystem::path(".") : parent)) return bind_at(path, path);

    // The parent is reachable by others: bind inside a fresh 0700 directory,
    // tighten the mode there, then move the finished socket into place.
    std::string pattern = (parent / ".ksXXXXXX").string();
    // mkdtemp fills in the X's inside `pattern` itself. The directory is made beside the target
    // because rename() cannot move a file across filesystems.
    if (::mkdtemp(pattern.data()) == nullptr) return step_error("bind socket", path, errno_text(errno));
    std::filesystem::path private_dir = pattern;
    ::chmod(private_dir.c_str(), 0700);
    // The address length limit applies to this path. It adds 12 bytes to a non-empty parent
    // ("/.ksXXXXXX" and "/s"), so a parent of 95 bytes still fits.
    std::filesystem::path staged = private_dir / "s";
    auto fd = bind_at(staged, path);
    // The listening descriptor belongs to the socket, not to its name, so it keeps working after
    // the move. The clean-up below runs on success and failure alike; after a successful rename
    // the unlink simply finds nothing.
    if (fd && ::rename(staged.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::close(*fd);
        fd = step_error("bind socket", path, errno_text(err));
    }
    ::unlink(staged.c_str());
    ::rmdir(private_dir.c_str());
    return fd;
}

ConnectionLimits control_socket_limits() {
    ConnectionLimits limits;
    limits.read_timeout = std::chrono::seconds(kReadTimeoutSeconds);
    limits.request_deadline = std::chrono::seconds(kRequestDeadlineSeconds);
    limits.connection_deadline = std::chrono::seconds(kConnectionDeadlineSeconds);
    limits.answer_floor = std::chrono::seconds(kAnswerFloorSeconds);
    // Shares the read constant, so changing kReadTimeoutSeconds changes both directions.
    limits.send_timeout = std::chrono::seconds(kReadTimeoutSeconds);
    limits.max_request_bytes = kMaxRequestBytes;
    limits.framing = Framing::JsonValue;
    return limits;
}

void serve_connection(int fd, const SocketRequestHandler& handler, const ConnectionLimits& limits,
                      ConnectionClock::time_point started, ThrottledFailureLine& write_failures) {
    std::optional<PeerCredentials> peer = peer_of(fd);
    ReceivedRequest request = receive_request(fd, limits, started);
    std::string answer;
    switch (request.end) {
    case RequestEnd::TooLarge:
        answer = handler.unreadable("request is larger than " + std::to_string(limits.max_request_bytes) + " bytes");
        break;
    case RequestEnd::ReadFailed: answer = handler.unreadable(connection_error_text(request.error)); break;
    // Takes every other end, including a passed time limit, so the handler must cope with text
    // that stops halfway.
    default: answer = handler.answer(request.bytes, peer); break;
    }
    // Noted before the text is released, since the size is needed again at the end.
    const std::size_t request_bytes =
        request.end == RequestEnd::TooLarge ? limits.max_request_bytes : request.bytes.size();
    release_text(request.bytes);  // not held while a slow reader takes the answer
    if (int error = send_answer(fd, answer, limits, started); error != 0)
        write_failures.report(connection_error_text(error));
    release_text(answer);
    release_request_memory(request_bytes);
}

Status serve_unix_socket_with_limit(const std::filesystem::path& path, SocketRequestHandler handler,
                                    std::optional<std::size_t> limit, const std::function<void()>& listening) {
    KRELO_TRY(int listener, bind_control_socket(path));
    if (listening) listening();
    // A client loop that closes early, or descriptors running out, must not
    // grow standard error without bound.
    auto write_failures =
        std::make_shared<ThrottledFailureLine>("socket listener " + path.string() + " response write failed: ");
    auto accept_failures =
        std::make_shared<ThrottledFailureLine>("socket listener " + path.string() + " accept failed: ");
    // The connection callback holds this pointer by value, so connections use one handler instead
    // of copies of it.
    auto shared_handler = std::make_shared<const SocketRequestHandler>(std::move(handler));
    const ConnectionLimits limits = control_socket_limits();
    AcceptOptions options;
    options.slots = kMaxConcurrentConnections;
    options.limit = limit;
    options.accept_failed = [accept_failures](int error) { accept_failures->report(errno_text(error)); };
    serve_connections(listener, options,
                      [shared_handler, write_failures, limits](int fd, ConnectionClock::time_point accepted) {
                          serve_connection(fd, *shared_handler, limits, accepted, *write_failures);
                      });
    ::close(listener);
    // The socket file stays at the path; the next bind_control_socket there removes it as stale.
    return {};
}

}  // namespace krelo::service
