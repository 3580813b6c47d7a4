// What the relay's peer check costs a connection: the owner lookup
// (platform::loopback_peer_owner) on an accepted loopback connection, told its
// two ends as the relay does and asking the connection for them, beside what
// every connection costs anyway, a connect, an accept and two closes. Then
// what a browser request with a loopback Origin costs besides: the owners of
// the listeners on the origin's port (platform::loopback_listener_owners, two
// dumps of the listening sockets of one port).
//
//   relay_peer_owner_bench [ROUNDS]   (default 20000)
//
// Prints the mean wall and CPU time (user + system) of each, per call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "krelo-core/platform/peer_credentials.h"

namespace {

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void measure(const char* what, long rounds, const std::function<bool()>& step) {
    const auto wall = std::chrono::steady_clock::now();
    const double cpu = cpu_seconds();
    for (long i = 0; i < rounds; ++i) {
        if (!step()) {
            std::fprintf(stderr, "%s failed\n", what);
            std::exit(1);
        }
    }
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    std::printf("%-40s %8.2f us wall %8.2f us CPU per call (%ld calls)\n", what, wall_s / rounds * 1e6,
                (cpu_seconds() - cpu) / rounds * 1e6, rounds);
}

}  // namespace

int main(int argc, char** argv) {
    const long rounds = argc > 1 ? std::atol(argv[1]) : 20000;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        return 1;
    }
    sockaddr_in peer{};
    auto connect_accept = [&](int& client) {
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
        socklen_t peer_length = sizeof peer;
        return ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    };
    measure("connect, accept, close both", rounds, [&] {
        int client = -1;
        int accepted = connect_accept(client);
        ::close(accepted);
        ::close(client);
        return accepted >= 0;
    });
    int client = -1;
    const int accepted = connect_accept(client);
    const uid_t own = ::geteuid();
    // The relay's form: accept gave the peer's address, the listener's is known.
    measure("loopback_peer_owner(own, peer)", rounds, [&] {
        auto owner = krelo::platform::loopback_peer_owner(address, peer);
        return owner && *owner == own;
    });
    measure("loopback_peer_owner(fd)", rounds, [&] {
        auto owner = krelo::platform::loopback_peer_owner(accepted);
        return owner && *owner == own;
    });
    measure("loopback_listener_owners(port, ::1 too)", rounds, [&] {
        auto owners = krelo::platform::loopback_listener_owners(ntohs(address.sin_port), true);
        return owners && owners->size() == 1 && owners->front() == own;
    });
    return 0;
}
