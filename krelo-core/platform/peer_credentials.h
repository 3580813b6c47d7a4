// The credentials of the process at the other end of a Unix socket, and the
// executable it runs (the closest check of a peer's identity on this machine).
#pragma once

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

}  // namespace krelo::platform
