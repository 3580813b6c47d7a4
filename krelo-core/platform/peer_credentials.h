// The credentials of the process at the other end of a Unix socket, and the
// executable it runs (the closest check of a peer's identity on this machine);
// the user that owns the other end of a loopback TCP connection, and the
// users that own the sockets listening on a loopback port.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "protocol/result.h"

namespace krelo::platform {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

protocol::Result<PeerCredentials> peer_credentials(int socket_fd);
// /proc/<pid>/exe resolved.
protocol::Result<std::filesystem::path> peer_executable(pid_t pid);

// The kind of a failed owner lookup. Shortage: descriptors, buffers or memory
// ran out (EMFILE, ENFILE, ENOBUFS, ENOMEM); the same lookup may answer when
// asked again later. Unanswered: anything else (the socket is gone, keeps no
// owner, or the kernel cannot be asked).
enum class OwnerLookupError { Shortage, Unanswered };

// The user that owns the socket at the other end of `socket_fd`, a connected
// IPv4 TCP socket (an accepted loopback connection): the user it was created
// by. The kernel keeps that for a socket no process holds any more (its owner
// closed it, or exited), as long as the socket is whole. A closed socket is
// reduced to its time-wait form as soon as our side acknowledges its close
// (on loopback, as a rule, at once), unless its owner kept it whole (a
// TCP_LINGER2 beyond a minute, which no exporter sets); that form keeps no
// owner, and the lookup fails: a client that sent its request and closed at
// once is named only if it is looked up before. It fails too when that
// socket cannot be found (the peer is gone). Another kernel may report root
// for a socket no process holds: the caller's comparison with its own user
// then refuses it, unless the caller is root.
//
// Here the kernel's socket diagnostics answer (NETLINK_SOCK_DIAG: one
// inet_diag_req_v2 naming the connection's two addresses and ports, whose
// answer's idiag_uid is the owner; idiag_timer 3 marks the time-wait form);
// an IPv6 socket that reached 127.0.0.1 by its mapped address
// (::ffff:127.0.0.1) counts as well. A thread that asks keeps one diagnostics
// socket open (close-on-exec) for its later lookups, until it ends. A macOS
// build reads the sysctl "net.inet.tcp.pcblist_n", the kernel's table of TCP
// sockets that netstat lists: the entry whose local address and port are the
// peer's and whose foreign ones are this connection's, and the so_uid of its
// xsocket_n (an entry in TIME_WAIT has no socket, and so no owner).
protocol::Result<uid_t> loopback_peer_owner(int socket_fd);
// The same for the connection whose own end is `own` (a listener's address)
// and whose other end is `peer` (as accept gave it), without asking the
// socket for either.
protocol::Result<uid_t> loopback_peer_owner(const sockaddr_in& own, const sockaddr_in& peer);

// Opens this thread's diagnostics socket now, unless it is open: a lookup
// made afterwards needs no descriptor of its own (a thread about to take a
// connection asks first, so that a descriptor shortage cannot leave it with
// a connection it cannot look up). Fails with the kinds above.
protocol::Status prepare_loopback_peer_lookup();

// The owners of every TCP socket listening on `port` that could take a
// connection to 127.0.0.1:port, and, with `ipv6_loopback`, to [::1]:port:
// for 127.0.0.1, one bound to 127.0.0.1, to 0.0.0.0, to ::ffff:127.0.0.1 or
// ::ffff:0.0.0.0, or to :: when it also takes IPv4 connections (not
// IPV6_V6ONLY); with `ipv6_loopback`, also one bound to ::1, and every one
// bound to ::. Several listeners on one port (an IPv4 and an IPv6 one,
// SO_REUSEPORT groups) each give their owner. Empty: nothing listens there.
//
// Here two socket diagnostics dumps (AF_INET and AF_INET6, TCP_LISTEN
// sockets of that port) on this thread's diagnostics socket; an IPv6
// listener's answer says whether it takes IPv6 only (INET_DIAG_SKV6ONLY; an
// answer without it counts as taking IPv4 too). A macOS build reads the same
// sysctl "net.inet.tcp.pcblist_n": the entries in TCPS_LISTEN whose local
// port is `port` and whose local address is one of those above (an IPv6
// entry takes IPv4 too when its inp_vflag has INP_IPV4 besides INP_IPV6),
// and the so_uid of each entry's xsocket_n.
protocol::Result<std::vector<uid_t>> loopback_listener_owners(std::uint16_t port, bool ipv6_loopback);

}  // namespace krelo::platform
