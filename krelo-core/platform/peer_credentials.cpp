#include "krelo-core/platform/peer_credentials.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "krelo-core/atomic_file.h"

namespace krelo::platform {
namespace {

// The kernel answers a diagnostics request before send returns; the wait only
// keeps a worker from hanging on a kernel that does not.
constexpr std::chrono::milliseconds kSockDiagWait{1000};
// The answer to a dump comes in datagrams of at most 32 KiB.
constexpr std::size_t kAnswerBytes = 32768;
// idiag_timer of a socket in its time-wait form, which keeps no owner.
constexpr std::uint8_t kTimeWaitTimer = 3;

struct SockDiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

bool is_shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

std::unexpected<protocol::Error> os_failure(int err) {
    return protocol::fail(is_shortage(err) ? OwnerLookupError::Shortage : OwnerLookupError::Unanswered,
                          core::os_error_text(err));
}

std::unexpected<protocol::Error> unanswered(std::string why) {
    return protocol::fail(OwnerLookupError::Unanswered, std::move(why));
}

// Whether a diagnostics answer's address and port are `want`'s, written as
// IPv4 or as an IPv4-mapped IPv6 address.
bool sock_diag_end_is(std::uint8_t family, const __be32 (&address)[4], __be16 port, const sockaddr_in& want) {
    if (port != want.sin_port) return false;
    if (family == AF_INET) return address[0] == want.sin_addr.s_addr;
    return family == AF_INET6 && address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff) &&
           address[3] == want.sin_addr.s_addr;
}

// Whether a listener bound to this address takes connections to 127.0.0.1
// (and, with `ipv6_loopback`, to ::1). `v6_only`: an IPv6 socket that takes
// no IPv4 connection (IPV6_V6ONLY); its wildcard reaches ::1 only.
bool listener_reaches_loopback(std::uint8_t family, const __be32 (&address)[4], bool v6_only, bool ipv6_loopback) {
    const __be32 loopback = htonl(INADDR_LOOPBACK);
    if (family == AF_INET) return address[0] == loopback || address[0] == htonl(INADDR_ANY);
    if (family != AF_INET6 || address[0] != 0 || address[1] != 0) return false;
    if (address[2] == 0) {
        if (address[3] == 0) return ipv6_loopback || !v6_only;  // ::
        return ipv6_loopback && address[3] == htonl(1);          // ::1
    }
    // ::ffff:127.0.0.1 and ::ffff:0.0.0.0 take IPv4 connections.
    return address[2] == htonl(0xffff) && (address[3] == loopback || address[3] == htonl(INADDR_ANY));
}

// Whether a diagnostics answer for an IPv6 socket says it takes IPv6
// connections only (its INET_DIAG_SKV6ONLY attribute). An answer without the
// attribute counts as taking IPv4 too: such a listener is then counted for
// 127.0.0.1 as well, which can only refuse a page, never admit one.
bool sock_diag_v6_only(const nlmsghdr& message) {
    const std::size_t head = NLMSG_LENGTH(sizeof(inet_diag_msg));
    if (message.nlmsg_len <= NLMSG_ALIGN(head)) return false;
    auto remaining = static_cast<unsigned short>(
        std::min<std::size_t>(message.nlmsg_len - NLMSG_ALIGN(head), std::numeric_limits<unsigned short>::max()));
    const auto* attribute =
        reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(&message) + NLMSG_ALIGN(head));
    for (; RTA_OK(attribute, remaining); attribute = RTA_NEXT(attribute, remaining)) {
        if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1)
            return *static_cast<const std::uint8_t*>(RTA_DATA(attribute)) != 0;
    }
    return false;
}

protocol::Result<sockaddr_in> sock_diag_address(int fd, bool peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(fd, generic, &length) : ::getsockname(fd, generic, &length)) != 0)
        return os_failure(errno);
    if (address.sin_family != AF_INET) return unanswered("not an IPv4 socket");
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

    // 0, or the error number of the failure.
    int open();
    // Sends `request` and hands each socket of the kernel's answer (its
    // inet_diag_msg, and the whole message with its attributes) to `found`
    // until it returns true, or the answer ends (a dump's end, or the one
    // answer of a lookup). 0, or the error number: the kernel's, when it
    // answered with an error.
    template <class Found>
    int ask(SockDiagRequest request, Found found);

private:
    int failed(int err) {
        drop();
        return err;
    }
    void drop() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

int SockDiagChannel::open() {
    if (fd_ >= 0) return 0;
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    return fd_ < 0 ? errno : 0;
}

template <class Found>
int SockDiagChannel::ask(SockDiagRequest request, Found found) {
    if (const int err = open(); err != 0) return err;
    request.header.nlmsg_seq = ++sequence_;
    const bool dump = (request.header.nlmsg_flags & NLM_F_DUMP) != 0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return failed(errno);
    const auto give_up = std::chrono::steady_clock::now() + kSockDiagWait;
    alignas(nlmsghdr) char answer[kAnswerBytes];
    for (;;) {
        // MSG_TRUNC: the datagram's whole length, so a cut one is seen.
        const ssize_t length = ::recv(fd_, answer, sizeof answer, MSG_TRUNC);
        if (length < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return failed(errno);
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            pollfd ready{fd_, POLLIN, 0};
            if (left.count() <= 0 || (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR))
                return failed(ETIMEDOUT);
            continue;
        }
        // The rest of a cut answer would be read as the next one's.
        if (static_cast<std::size_t>(length) > sizeof answer) return failed(EMSGSIZE);
        auto remaining = static_cast<unsigned int>(length);
        for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            // An answer to an earlier request, one that gave up waiting.
            if (message->nlmsg_seq != sequence_) continue;
            if (message->nlmsg_type == NLMSG_DONE) return 0;
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                const int code = message->nlmsg_len >= NLMSG_LENGTH(sizeof *error) ? -error->error : 0;
                return code > 0 ? code : EPROTO;
            }
            if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                if (found(*static_cast<const inet_diag_msg*>(NLMSG_DATA(message)), *message) || !dump) return 0;
            }
        }
    }
}

thread_local SockDiagChannel channel;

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
    if (own.sin_family != AF_INET || peer.sin_family != AF_INET) return unanswered("not an IPv4 connection");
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
    std::optional<inet_diag_msg> found;
    const int err = channel.ask(request, [&](const inet_diag_msg& m, const nlmsghdr&) {
        found = m;
        return true;
    });
    if (err == ENOENT) return unanswered("the peer's socket was not found");
    if (err != 0) return os_failure(err);
    // The kernel falls back to a listener on the peer's port when the peer is
    // gone: only the connection's own two ends identify the peer's socket.
    if (!found || !sock_diag_end_is(found->idiag_family, found->id.idiag_src, found->id.idiag_sport, peer) ||
        !sock_diag_end_is(found->idiag_family, found->id.idiag_dst, found->id.idiag_dport, own))
        return unanswered("the peer's socket was not found");
    // Closed, and no longer a whole socket: the kernel has kept no owner
    // (it reports root).
    if (found->idiag_inode == 0 && found->idiag_timer == kTimeWaitTimer)
        return unanswered("the peer's socket has closed and keeps no owner");
    return static_cast<uid_t>(found->idiag_uid);
}

protocol::Status prepare_loopback_peer_lookup() {
    if (const int err = channel.open(); err != 0) return os_failure(err);
    return {};
}

protocol::Result<std::vector<uid_t>> loopback_listener_owners(std::uint16_t port, bool ipv6_loopback) {
    std::vector<uid_t> owners;
    for (const std::uint8_t family : {AF_INET, AF_INET6}) {
        SockDiagRequest request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.body.sdiag_family = family;
        request.body.sdiag_protocol = IPPROTO_TCP;
        request.body.idiag_states = 1u << TCP_LISTEN;
        // The kernel passes over listeners of other ports; they are checked
        // again below all the same.
        request.body.id.idiag_sport = htons(port);
        request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        const int err = channel.ask(request, [&](const inet_diag_msg& m, const nlmsghdr& message) {
            if (m.idiag_state == TCP_LISTEN && m.id.idiag_sport == htons(port) &&
                listener_reaches_loopback(m.idiag_family, m.id.idiag_src,
                                          m.idiag_family == AF_INET6 && sock_diag_v6_only(message), ipv6_loopback))
                owners.push_back(static_cast<uid_t>(m.idiag_uid));
            return false;
        });
        if (err != 0) return os_failure(err);
    }
    return owners;
}

}  // namespace krelo::platform
