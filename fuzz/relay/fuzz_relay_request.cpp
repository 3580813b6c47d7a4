// The relay's request reader on arbitrary bytes from a peer that then closes:
// every input ends in a request or one of the fixed 400 messages, and the
// header values that route and gate a request are read without a fault.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "krelo-service/relay/relay_request.h"
#include "krelo-service/relay/relay_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    int buffer = 1 << 20;
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(pair[1]);
    krelo::service::RelayConnection connection(pair[0]);
    connection.set_timeouts(std::chrono::milliseconds(200));
    auto request = krelo::service::read_relay_request(connection);
    if (!request) {
        if (request.error().message.empty()) std::abort();
        return 0;
    }
    if (request->path.empty() || request->path.front() != '/') std::abort();
    if (request->body.size() > krelo::service::kMaxRequestBodyBytes) std::abort();
    (void)krelo::service::source_from_request(*request);
    if (const std::string* origin = request->header("origin")) (void)krelo::service::is_allowed_control_origin(*origin);
    if (const std::string* host = request->header("host")) (void)krelo::service::is_loopback_host_header(*host);
    return 0;
}
