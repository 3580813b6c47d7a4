#include "krelo-core/platform/peer_credentials.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "krelo-core/atomic_file.h"

namespace krelo::platform {
namespace {

// The kernel answers a diagnostics request before send returns; the wait only
// keeps a worker from hanging on a kernel that does not.
constexpr std::chrono::milliseconds kSockDiagWait{1000};

struct SockDiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// Whether a diagnostics answer's address and port are `want`'s, written as
// IPv4 or as an IPv4-mapped IPv6 address.
bool sock_diag_end_is(std::uint8_t family, const __be32 (&address)[4], __be16 port, const sockaddr_in& want) {
    if (port != want.sin_port) return false;
    if (family == AF_INET) return address[0] == want.sin_addr.s_addr;
    return family == AF_INET6 && address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff) &&
           address[3] == want.sin_addr.s_addr;
}

protocol::Result<sockaddr_in> sock_diag_address(int fd, bool peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(fd, generic, &length) : ::getsockname(fd, generic, &length)) != 0)
        return protocol::fail(core::os_error_text(errno));
    if (address.sin_family != AF_INET) return protocol::fail("not an IPv4 socket");
    return address;
}

// A thread's diagnostics socket, kept for its later lookups: the relay's
// workers look up every connection they take, and opening and closing a
// socket each time cost more than the lookup itself. Closed when the thread
// ends, and opened afresh after a failure.
class SockDiagChannel {
public:
    SockDiagChannel() = default;
    SockDiagChannel(const SockDiagChannel&) = delete;
    SockDiagChannel& operator=(const SockDiagChannel&) = delete;
    ~SockDiagChannel() { drop(); }

    // Sends `request` and returns the kernel's answer to it: the socket it
    // found, or its error.
    protocol::Result<inet_diag_msg> ask(SockDiagRequest request);

private:
    protocol::Result<inet_diag_msg> failed(int err) {
        drop();
        return protocol::fail(core::os_error_text(err));
    }
    void drop() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

protocol::Result<inet_diag_msg> SockDiagChannel::ask(SockDiagRequest request) {
    if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return protocol::fail(core::os_error_text(errno));
    request.header.nlmsg_seq = ++sequence_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return failed(errno);
    const auto give_up = std::chrono::steady_clock::now() + kSockDiagWait;
    alignas(nlmsghdr) char answer[8192];
    for (;;) {
        const ssize_t length = ::recv(fd_, answer, sizeof answer, 0);
        if (length < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return failed(errno);
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            pollfd ready{fd_, POLLIN, 0};
            if (left.count() <= 0 || (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR))
                return failed(ETIMEDOUT);
            continue;
        }
        auto remaining = static_cast<unsigned int>(length);
        for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            // An answer to an earlier request, one that gave up waiting.
            if (message->nlmsg_seq != sequence_) continue;
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                const int code = message->nlmsg_len >= NLMSG_LENGTH(sizeof *error) ? -error->error : 0;
                return protocol::fail(core::os_error_text(code > 0 ? code : EPROTO));
            }
            if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY && message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return *static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        }
    }
}

}  // namespace

protocol::Result<PeerCredentials> peer_credentials(int socket_fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return protocol::fail(core::os_error_text(errno));
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

protocol::Result<std::filesystem::path> peer_executable(pid_t pid) {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return protocol::fail(core::os_error_text(ec.value()));
    return path;
}

protocol::Result<uid_t> loopback_peer_owner(int socket_fd) {
    auto own = sock_diag_address(socket_fd, false);
    if (!own) return std::unexpected(std::move(own.error()));
    auto peer = sock_diag_address(socket_fd, true);
    if (!peer) return std::unexpected(std::move(peer.error()));
    return loopback_peer_owner(*own, *peer);
}

protocol::Result<uid_t> loopback_peer_owner(const sockaddr_in& own, const sockaddr_in& peer) {
    if (own.sin_family != AF_INET || peer.sin_family != AF_INET) return protocol::fail("not an IPv4 connection");
    // The one socket whose own end is the peer's address and whose other end
    // is ours: the peer's (a lookup, not a dump of every socket).
    SockDiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = peer.sin_port;
    request.body.id.idiag_dport = own.sin_port;
    request.body.id.idiag_src[0] = peer.sin_addr.s_addr;
    request.body.id.idiag_dst[0] = own.sin_addr.s_addr;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    thread_local SockDiagChannel channel;
    auto found = channel.ask(request);
    if (!found) return std::unexpected(std::move(found.error()));
    // The kernel falls back to a listener on the peer's port when the peer is
    // gone: only the connection's own two ends identify the peer's socket.
    if (!sock_diag_end_is(found->idiag_family, found->id.idiag_src, found->id.idiag_sport, peer) ||
        !sock_diag_end_is(found->idiag_family, found->id.idiag_dst, found->id.idiag_dport, own))
        return protocol::fail("the peer's socket was not found");
    // No inode: no process holds the socket, and idiag_uid says root.
    if (found->idiag_inode == 0) return protocol::fail("the peer's socket has no owner");
    return static_cast<uid_t>(found->idiag_uid);
}

}  // namespace krelo::platform
