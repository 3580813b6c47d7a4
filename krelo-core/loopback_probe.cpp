/*
 * Starts a non-blocking TCP connect to the port, waits in poll until it settles or time runs out,
 * then reads the socket's own error to tell success from refusal.
 */
#include "krelo-core/loopback_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace krelo::core {

bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout) {
    if (port == 0) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
        accepted = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t len = sizeof(error);
        // A refused connect also makes poll return 1, so readiness alone proves nothing: SO_ERROR
        // then holds ECONNREFUSED, and only 0 means connected.
        accepted = ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    ::close(fd);
    return accepted;
}

}  // namespace krelo::core
