#include "krelo-core/platform/peer_credentials.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "krelo-core/atomic_file.h"

namespace krelo::platform {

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

}  // namespace krelo::platform
