// The credentials of the process at the other end of a Unix socket, and the
// executable it runs (the closest check of a peer's identity on this machine);
// the user that owns the other end of a loopback TCP connection.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <filesystem>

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

// The user that owns the socket at the other end of `socket_fd`, a connected
// IPv4 TCP socket (an accepted loopback connection): the user it was created
// by. Fails when that socket cannot be found (the peer is gone) and when no
// process holds it any more (closed by its owner, or closing after its owner
// exited): such a socket has no owner, and the kernel reports root for it.
//
// Here the kernel's socket diagnostics answer (NETLINK_SOCK_DIAG: one
// inet_diag_req_v2 naming the connection's two addresses and ports, whose
// answer's idiag_uid is the owner); an IPv6 socket that reached 127.0.0.1 by
// its mapped address (::ffff:127.0.0.1) counts as well. A thread that asks
// keeps one diagnostics socket open (close-on-exec) for its later lookups,
// until it ends. A macOS build reads the sysctl "net.inet.tcp.pcblist_n", the
// kernel's table of TCP sockets that netstat lists: the entry whose local
// address and port are the peer's and whose foreign ones are this
// connection's, and the so_uid of its xsocket_n.
protocol::Result<uid_t> loopback_peer_owner(int socket_fd);
// The same for the connection whose own end is `own` (a listener's address)
// and whose other end is `peer` (as accept gave it), without asking the
// socket for either.
protocol::Result<uid_t> loopback_peer_owner(const sockaddr_in& own, const sockaddr_in& peer);

}  // namespace krelo::platform
