#include "krelo-core/platform/peer_credentials.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "krelo-core/atomic_file.h"

namespace krelo::platform {
namespace {

// The kernel answers a diagnostics request before send returns; the wait only
// keeps a worker from hanging on a kernel that does not.
constexpr int kSockDiagWaitMs = 1000;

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

// Closes the diagnostics socket however the lookup ends.
struct SockDiagSocket {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    ~SockDiagSocket() {
        if (fd >= 0) ::close(fd);
    }
};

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

    SockDiagSocket diag;
    if (diag.fd < 0) return protocol::fail(core::os_error_text(errno));
    // The one socket whose own end is the peer's address and whose other end
    // is ours: the peer's (a lookup, not a dump of every socket).
    SockDiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = peer->sin_port;
    request.body.id.idiag_dport = own->sin_port;
    request.body.id.idiag_src[0] = peer->sin_addr.s_addr;
    request.body.id.idiag_dst[0] = own->sin_addr.s_addr;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return protocol::fail(core::os_error_text(errno));

    alignas(nlmsghdr) char answer[8192];
    ssize_t length = ::recv(diag.fd, answer, sizeof answer, 0);
    if (length < 0 && errno == EAGAIN) {
        pollfd ready{diag.fd, POLLIN, 0};
        if (::poll(&ready, 1, kSockDiagWaitMs) == 1) length = ::recv(diag.fd, answer, sizeof answer, 0);
        else errno = ETIMEDOUT;
    }
    if (length < 0) return protocol::fail(core::os_error_text(errno));
    auto remaining = static_cast<unsigned int>(length);
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
        if (message->nlmsg_seq != request.header.nlmsg_seq) continue;
        if (message->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
            const int code = message->nlmsg_len >= NLMSG_LENGTH(sizeof *error) ? -error->error : EPROTO;
            return protocol::fail(core::os_error_text(code == 0 ? EPROTO : code));
        }
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        // The kernel may answer with another socket on the same ports (a
        // listener): only the connection's own two ends identify the peer.
        if (!sock_diag_end_is(found->idiag_family, found->id.idiag_src, found->id.idiag_sport, *peer) ||
            !sock_diag_end_is(found->idiag_family, found->id.idiag_dst, found->id.idiag_dport, *own))
            return protocol::fail("the peer's socket was not found");
        // No inode: no process holds the socket, and idiag_uid says root.
        if (found->idiag_inode == 0) return protocol::fail("the peer's socket has no owner");
        return static_cast<uid_t>(found->idiag_uid);
    }
    return protocol::fail("no answer from the socket diagnostics");
}

}  // namespace krelo::platform
