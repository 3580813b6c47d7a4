#include "krelo-service/relay/otlp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "krelo-core/clock.h"
#include "krelo-service/relay/relay_connection.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

using protocol::Error;
using protocol::Result;

constexpr std::uint16_t kFallbackBase = 44120;
constexpr std::uint32_t kFallbackSpan = 2000;
constexpr std::uint32_t kFallbackCount = 24;
constexpr int kListenBacklog = 128;
// A refused connection is drained this long at most: the listener waits.
constexpr std::chrono::milliseconds kBusyDrainBudget{200};
constexpr std::chrono::milliseconds kResourcePause{100};
constexpr std::chrono::seconds kResourceLogInterval{60};

// The system's text for an error number. strerror_r needs nothing else,
// also while the process is out of descriptors.
std::string errno_text(int err) {
    char buffer[128];
    return ::strerror_r(err, buffer, sizeof buffer);
}

Result<int> bind_loopback(std::uint16_t port) {
    const std::string where = "bind 127.0.0.1:" + std::to_string(port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(socket_error(errno, where));
    int one = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(socket_error(err, where));
    }
    return fd;
}

Result<std::string> bound_address(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(socket_error(errno, "read local OTLP relay address"));
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

protocol::RelayState failed_state(std::optional<std::string> endpoint, std::optional<std::string> connected_at,
                                  std::string code, std::string text) {
    protocol::RelayState state;
    state.state = protocol::RelayRuntimeState::Failed;
    state.endpoint = std::move(endpoint);
    state.last_connected_at = std::move(connected_at);
    state.last_error = protocol::stable_message(std::move(code), std::move(text));
    return state;
}

// Everything the listener thread holds.
struct Listener {
    std::shared_ptr<RelayRuntime> runtime;
    std::shared_ptr<const RelayContext> context;
    std::chrono::milliseconds io_timeout;
    std::string endpoint;
    std::string connected_at;
};

void refuse_busy(RelayConnection& connection) {
    (void)write_relay_error(connection, 503, "relay_busy", "Too many concurrent local relay connections");
    connection.finish_with_unread_input(kBusyDrainBudget);
}

void serve_relay_connection(RelayRuntime& runtime, const RelayContext& context,
                            std::shared_ptr<RelayConnection> connection) {
    // The slot is given back however the exchange ends, after the connection is closed.
    struct Slot {
        RelayRuntime& runtime;
        ~Slot() { runtime.active_connections.fetch_sub(1); }
    } slot{runtime};
    std::optional<Error> failure;
    try {
        auto served = handle_client(*connection, context);
        if (!served && !client_disconnect_during_write(served.error())) failure = std::move(served.error());
    } catch (const std::exception& e) {
        failure = Error(e.what());
    }
    connection.reset();
    if (failure) std::fprintf(stderr, "local OTLP relay request failed: %s\n", failure->chain().front().c_str());
}

// A worker thread: its first connection, then those handed over while it
// waits idle, until none comes for a while or the relay stops.
void run_relay_worker(std::shared_ptr<RelayRuntime> runtime, std::shared_ptr<const RelayContext> context,
                      std::shared_ptr<RelayConnection> connection) {
    while (connection) {
        serve_relay_connection(*runtime, *context, std::move(connection));
        std::unique_lock lock(runtime->workers_mutex);
        ++runtime->idle_workers;
        runtime->work_arrived.wait_for(lock, kRelayIdleWorkerLinger, [&] {
            return !runtime->handed_over.empty() || runtime->stopping.load();
        });
        --runtime->idle_workers;
        if (!runtime->handed_over.empty()) {
            connection = std::move(runtime->handed_over.front());
            runtime->handed_over.pop_front();
        }
    }
}

// To an idle worker when there is one that nobody else is handed to.
bool hand_to_idle_worker(RelayRuntime& runtime, std::shared_ptr<RelayConnection>& connection) {
    std::lock_guard lock(runtime.workers_mutex);
    if (runtime.idle_workers <= runtime.handed_over.size()) return false;
    runtime.handed_over.push_back(std::move(connection));
    runtime.work_arrived.notify_one();
    return true;
}

enum class AcceptError { Transient, Resource, Fatal };

AcceptError classify_accept_error(int err) {
    switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    // Pending network errors of the new connection, which accept(2) asks to
    // treat like EAGAIN.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return AcceptError::Transient;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return AcceptError::Resource;
    default: return AcceptError::Fatal;
    }
}

void dispatch(const Listener& listener, int fd) {
    auto connection = std::make_shared<RelayConnection>(fd);
    connection->set_timeouts(listener.io_timeout);
    if (listener.runtime->active_connections.fetch_add(1) >= kMaxRelayConnections) {
        listener.runtime->active_connections.fetch_sub(1);
        refuse_busy(*connection);
        return;
    }
    if (hand_to_idle_worker(*listener.runtime, connection)) return;
    try {
        std::thread(run_relay_worker, listener.runtime, listener.context, connection).detach();
    } catch (const std::system_error&) {
        // No worker could be started: the slot is given back and the client told.
        listener.runtime->active_connections.fetch_sub(1);
        refuse_busy(*connection);
    }
}

void run_relay_listener(Listener listener) {
    RelayRuntime& runtime = *listener.runtime;
    const int fd = runtime.listen_fd.load();
    std::optional<std::chrono::steady_clock::time_point> last_pause_line;
    for (;;) {
        int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
            dispatch(listener, accepted);
            continue;
        }
        int err = errno;
        if (runtime.stopping.load()) break;
        AcceptError kind = classify_accept_error(err);
        if (kind == AcceptError::Transient) continue;
        if (kind == AcceptError::Resource) {
            auto now = std::chrono::steady_clock::now();
            if (!last_pause_line || now - *last_pause_line >= kResourceLogInterval) {
                std::fprintf(stderr, "local OTLP relay accept paused: %s\n", errno_text(err).c_str());
                last_pause_line = now;
            }
            std::this_thread::sleep_for(kResourcePause);
            continue;
        }
        std::fprintf(stderr, "local OTLP relay listener failed: %s\n", errno_text(err).c_str());
        // Nothing listens any more: the state must not keep saying connected.
        (void)listener.context->daemon.set_relay_state_authorized(failed_state(
            listener.endpoint, listener.connected_at, "relay_listener_failed",
            "Local OTLP relay stopped accepting connections: " + errno_text(err) + "."));
        break;
    }
    runtime.listen_fd.store(-1);
    ::close(fd);
}

}  // namespace

void push_unique_port(std::vector<std::uint16_t>& ports, std::uint16_t port) {
    for (std::uint16_t p : ports)
        if (p == port) return;
    ports.push_back(port);
}

std::vector<std::uint16_t> relay_candidate_ports(std::uint32_t real_uid) {
    std::vector<std::uint16_t> ports;
    ports.reserve(1 + kFallbackCount);
    push_unique_port(ports, kDefaultRelayPort);
    const std::uint32_t offset = real_uid % kFallbackSpan;
    for (std::uint32_t i = 0; i < kFallbackCount; ++i)
        push_unique_port(ports, static_cast<std::uint16_t>(kFallbackBase + (offset + i) % kFallbackSpan));
    return ports;
}

std::vector<std::uint16_t> relay_candidate_ports_from_environment() {
    const char* listed = std::getenv("KRELO_RELAY_PORTS");
    if (listed == nullptr) return relay_candidate_ports(::getuid());
    std::vector<std::uint16_t> ports;
    std::string_view rest(listed);
    for (;;) {
        auto comma = rest.find(',');
        auto port = parse_port(protocol::text::trim(rest.substr(0, comma)), false);
        if (!port) {
            std::fprintf(stderr, "ignoring KRELO_RELAY_PORTS: not a comma-separated list of ports\n");
            return relay_candidate_ports(::getuid());
        }
        push_unique_port(ports, *port);
        if (comma == std::string_view::npos) return ports;
        rest.remove_prefix(comma + 1);
    }
}

bool client_disconnect_during_write(const protocol::Error& error) {
    auto err = error.kind<SocketErrno>();
    if (!err) return false;
    int code = static_cast<int>(*err);
    return code == ECONNRESET || code == EPIPE || code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT;
}

std::uint16_t RelayListener::port() const {
    return static_cast<std::uint16_t>(std::stoul(address_.substr(address_.rfind(':') + 1)));
}

void RelayListener::stop() {
    {
        std::lock_guard lock(runtime_->workers_mutex);
        runtime_->stopping.store(true);
    }
    runtime_->work_arrived.notify_all();
    int fd = runtime_->listen_fd.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

Result<RelayListener> spawn_local_otlp_relay(LocalDaemon daemon, RelayOptions options) {
    if (options.candidate_ports.empty()) options.candidate_ports = relay_candidate_ports(::getuid());
    const std::uint16_t first = options.candidate_ports.front();
    std::optional<Error> last_error;
    int fd = -1;
    std::size_t chosen = 0;  // the index of the candidate bound
    for (std::size_t i = 0; i < options.candidate_ports.size() && fd < 0; ++i) {
        auto bound = bind_loopback(options.candidate_ports[i]);
        if (bound) {
            fd = *bound;
            chosen = i;
        } else {
            last_error = std::move(bound.error());
        }
    }
    if (fd < 0) {
        (void)daemon.set_relay_state_authorized(failed_state(
            "http://127.0.0.1:" + std::to_string(first), std::nullopt, "relay_bind_failed",
            "Could not bind local OTLP relay on 127.0.0.1:" + std::to_string(first) +
                " or a per-user fallback port."));
        return std::unexpected(std::move(*last_error).context("bind local OTLP relay"));
    }
    auto address = bound_address(fd);
    if (!address) {
        ::close(fd);
        return std::unexpected(std::move(address.error()));
    }
    if (chosen > 0)
        std::fprintf(stderr, "local OTLP relay default port %u is unavailable; using fallback port %s\n",
                     static_cast<unsigned>(first), address->substr(address->rfind(':') + 1).c_str());

    Listener listener;
    listener.runtime = std::make_shared<RelayRuntime>();
    listener.runtime->listen_fd.store(fd);
    listener.io_timeout = options.io_timeout;
    listener.endpoint = "http://" + *address;
    listener.connected_at = core::now_rfc3339();
    protocol::RelayState connected;
    connected.state = protocol::RelayRuntimeState::Connected;
    connected.endpoint = listener.endpoint;
    connected.last_connected_at = listener.connected_at;
    (void)daemon.set_relay_state_authorized(connected);
    listener.context = std::make_shared<const RelayContext>(
        RelayContext{std::move(daemon), protocol::SourceKind::ClaudeCode, std::move(options.control)});

    RelayListener handle(*address, listener.runtime);
    try {
        std::thread(run_relay_listener, listener).detach();
    } catch (const std::system_error& e) {
        ::close(fd);
        (void)listener.context->daemon.set_relay_state_authorized(
            failed_state(listener.endpoint, std::nullopt, "relay_listener_failed",
                         "Could not start the local OTLP relay listener."));
        return protocol::fail("start local OTLP relay listener: " + std::string(e.what()));
    }
    return handle;
}

}  // namespace krelo::service
