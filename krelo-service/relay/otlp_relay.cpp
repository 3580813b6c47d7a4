#include "krelo-service/relay/otlp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "krelo-core/clock.h"
#include "krelo-core/platform/allocator.h"
#include "krelo-core/platform/peer_credentials.h"
#include "krelo-core/throttled_failure_line.h"
#include "krelo-service/relay/relay_connection.h"
#include "krelo-service/relay/relay_linger.h"
#include "krelo-service/relay/relay_shortage_wait.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

using protocol::Error;
using protocol::Result;

constexpr std::uint16_t kFallbackBase = 44120;
constexpr std::uint32_t kFallbackSpan = 2000;
constexpr std::uint32_t kFallbackCount = 24;
constexpr int kListenBacklog = 128;

// The system's text for an error number. strerror_r needs nothing else,
// also while the process is out of descriptors.
std::string errno_text(int err) {
    char buffer[128];
    return ::strerror_r(err, buffer, sizeof buffer);
}

// Accepted sockets inherit the listening socket's read and write time-outs;
// on the listening socket itself the read time-out bounds how long a worker
// waits idle in accept.
void set_socket_timeouts(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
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

Result<std::string> bound_address(int fd, sockaddr_in& address) {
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

}  // namespace

// What the workers share.
struct RelayRuntime {
    explicit RelayRuntime(std::chrono::milliseconds linger_budget)
        : linger(linger_budget, kMaxLingeringRelayConnections) {}

    // Waits out shortages for accept, the peer check and (through the
    // context) the lookup of a page's listeners, with one pause line.
    std::shared_ptr<RelayShortageWait> shortage = std::make_shared<RelayShortageWait>();
    // A connection refused because the kernel could not name its owner.
    core::ThrottledFailureLine unnamed_peers{"local OTLP relay refused a connection whose owner could not be named: "};

    std::atomic<std::size_t> active_connections{0};  // slots held
    std::atomic<std::size_t> workers{0};
    std::atomic<std::size_t> accepting{0};  // workers waiting in accept
    std::atomic<bool> stopping{false};
    std::atomic<bool> failed{false};

    // The last worker to leave closes the listening socket; stop() must not
    // shut down a descriptor number that has been closed and reused.
    mutable std::mutex listen_mutex;
    int listen_fd = -1;

    std::function<int(int)> accept;
    std::function<Result<uid_t>(int)> peer_owner;
    uid_t own_uid = 0;
    sockaddr_in address{};  // the listener's, the own end of every connection
    std::chrono::milliseconds io_timeout{0};
    RelayTransferBound request_bound;
    RelayTransferBound answer_bound;
    std::shared_ptr<const RelayContext> context;
    std::string endpoint;
    std::string connected_at;
    RelayLinger linger;

    // The fewest workers left waiting in accept when one took a connection,
    // over the spare window; and the workers still to end because of it.
    std::mutex spare_mutex;
    std::chrono::milliseconds spare_window{0};
    std::chrono::steady_clock::time_point window_start{};
    std::size_t fewest_waiting = SIZE_MAX;
    std::size_t spares_to_end = 0;
};

namespace {

void run_relay_worker(std::shared_ptr<RelayRuntime> runtime);

// One more worker, unless there are enough; a thread that cannot be created
// leaves the others to carry on.
void add_worker(const std::shared_ptr<RelayRuntime>& runtime) {
    std::size_t n = runtime->workers.load();
    do {
        if (n >= kMaxRelayWorkers) return;
    } while (!runtime->workers.compare_exchange_weak(n, n + 1));
    try {
        std::thread(run_relay_worker, runtime).detach();
    } catch (const std::system_error&) {
        runtime->workers.fetch_sub(1);
    }
}

// A worker ends; the last one closes the listening socket.
void leave(RelayRuntime& runtime) {
    std::lock_guard lock(runtime.listen_mutex);
    if (runtime.workers.fetch_sub(1) != 1) return;
    ::close(runtime.listen_fd);
    runtime.listen_fd = -1;
}

// `peer`, when accept gave it: with the listener's address the kernel is
// asked once, not first the connection for its two ends. A lookup that meets
// a shortage of descriptors, buffers or memory is not an answer: the
// connection is kept, and the worker pauses and asks again, as accept does.
// A connection whose owner cannot be named is refused with the throttled
// line: a client that closed before it was taken is one of those once its
// socket is reduced to its time-wait form, and the line is where its user
// can see why its export went nowhere. A client that reset its connection
// has gone away with it (there is nothing to serve): it is refused silently,
// as a client that vanishes later is.
bool peer_is_this_user(RelayRuntime& runtime, int fd, const sockaddr_in* peer) {
    auto owner = runtime.shortage->ask("peer check", std::nullopt, [&] {
        return runtime.peer_owner ? runtime.peer_owner(fd)
               : peer             ? platform::loopback_peer_owner(runtime.address, *peer)
                                  : platform::loopback_peer_owner(fd);
    });
    if (owner) return *owner == runtime.own_uid;
    // A shortage still unanswered only when the relay stops.
    if (RelayShortageWait::is_shortage(owner.error())) return false;
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == ECONNRESET) return false;
    runtime.unnamed_peers.report(owner.error().root());
    return false;
}

void serve_relay_connection(RelayRuntime& runtime, int fd, const sockaddr_in* peer) {
    // Another user's export would go out under this user's relay token, and
    // its /control request would act for this user: such a connection is
    // dropped unread and unanswered, as the control sockets drop theirs.
    if (!peer_is_this_user(runtime, fd, peer)) {
        ::close(fd);
        return;
    }
    RelayConnection connection(fd, &runtime.linger);
    if (runtime.active_connections.fetch_add(1) >= kMaxRelayConnections) {
        runtime.active_connections.fetch_sub(1);
        // Nothing of the request is read. The reply is a few hundred bytes
        // into a fresh socket, written without waiting (no answer bound is
        // set): a refused client cannot hold up the worker, which goes back to
        // accepting at once.
        (void)write_relay_error(connection, 503, "relay_busy", "Too many concurrent local relay connections");
        connection.finish();
        return;
    }
    connection.hold_slot(runtime.active_connections);
    connection.start_request_deadline(runtime.request_bound, runtime.io_timeout);
    connection.set_answer_bound(runtime.answer_bound, runtime.io_timeout);
    std::optional<Error> failure;
    try {
        auto served = handle_client(connection, *runtime.context);
        if (!served && !client_disconnect_during_write(served.error())) failure = std::move(served.error());
    } catch (const std::exception& e) {
        failure = Error(e.what());
    }
    // The slot is free already, unless the linger had no place for a reply's
    // tail. A connection whose peer has closed, or that could not be written,
    // is closed at once; any other lingers until its peer closes, so that
    // unread input does not turn the close into a reset that destroys the
    // reply.
    connection.finish();
    if (failure) std::fprintf(stderr, "local OTLP relay request failed: %s\n", failure->chain().front().c_str());
}

// A worker has just taken a connection and left `waiting` others in accept:
// whether it is one too many and ends after this connection. Once a window
// has passed, all but one of the workers that waited all through it are.
bool spare_worker_ends(RelayRuntime& runtime, std::size_t waiting) {
    std::lock_guard lock(runtime.spare_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now - runtime.window_start >= runtime.spare_window) {
        if (runtime.fewest_waiting != SIZE_MAX && runtime.fewest_waiting > 1)
            runtime.spares_to_end = runtime.fewest_waiting - 1;
        runtime.fewest_waiting = SIZE_MAX;
        runtime.window_start = now;
    }
    if (waiting < runtime.fewest_waiting) runtime.fewest_waiting = waiting;
    // The spares are in use again: none of them ends.
    if (waiting <= 1) runtime.spares_to_end = 0;
    if (runtime.spares_to_end == 0) return false;
    --runtime.spares_to_end;
    return true;
}

void fail_listener(RelayRuntime& runtime, int fd, int err) {
    if (runtime.failed.exchange(true)) return;
    std::fprintf(stderr, "local OTLP relay listener failed: %s\n", errno_text(err).c_str());
    // Nothing listens any more: the state must not keep saying connected.
    (void)runtime.context->daemon.set_relay_state_authorized(
        failed_state(runtime.endpoint, runtime.connected_at, "relay_listener_failed",
                     "Local OTLP relay stopped accepting connections: " + errno_text(err) + "."));
    // The other workers wake from accept and end too.
    ::shutdown(fd, SHUT_RDWR);
}

// A worker: accepts a connection and serves it (or refuses it) on its own
// thread, then accepts again. Whenever it takes the last waiting place in
// accept it starts another worker, so accepting never waits for a reply.
void run_relay_worker(std::shared_ptr<RelayRuntime> runtime) {
    int fd;
    {
        std::lock_guard lock(runtime->listen_mutex);
        fd = runtime->listen_fd;
    }
    for (;;) {
        // The lookup of the connection about to be taken must not need a
        // descriptor of its own: at the descriptor limit the connection would
        // be taken with the last one and then could not be looked up.
        if (auto ready = platform::prepare_loopback_peer_lookup();
            !ready && ready.error().is(platform::OwnerLookupError::Shortage)) {
            if (runtime->stopping.load() || runtime->failed.load()) break;
            runtime->shortage->pause("peer check", ready.error().root());
            continue;
        }
        runtime->accepting.fetch_add(1);
        sockaddr_in peer{};
        socklen_t peer_length = sizeof(peer);
        int accepted = runtime->accept
                           ? runtime->accept(fd)
                           : ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
        int err = errno;
        const bool was_last = runtime->accepting.fetch_sub(1) == 1;
        if (accepted >= 0) {
            if (was_last) add_worker(runtime);
            const bool ends = spare_worker_ends(*runtime, runtime->accepting.load());
            serve_relay_connection(*runtime, accepted, runtime->accept ? nullptr : &peer);
            if (ends) break;
            continue;
        }
        if (runtime->stopping.load() || runtime->failed.load()) break;
        AcceptError kind = classify_accept_error(err);
        if (kind == AcceptError::Fatal) {
            fail_listener(*runtime, fd, err);
            break;
        }
        if (kind == AcceptError::Resource) {
            runtime->shortage->pause("accept", errno_text(err));
            continue;
        }
        // Idle for a read time-out: a spare worker ends, the last waiting one stays.
        if ((err == EAGAIN || err == EWOULDBLOCK) && !was_last) break;
    }
    leave(*runtime);
    // What the burst that needed this worker left free goes back. Every worker
    // that ends gives it: a batch of spares may be cut short, by exports
    // coming faster again or stopping, before its last one ends.
    platform::release_free_memory();
}

}  // namespace

void RelayShortageWait::pause(std::string_view step, std::string_view why) {
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (!last_line_ || now - *last_line_ >= line_interval_) {
            std::fprintf(stderr, "local OTLP relay %.*s paused: %.*s\n", static_cast<int>(step.size()), step.data(),
                         static_cast<int>(why.size()), why.data());
            last_line_ = now;
        }
    }
    std::this_thread::sleep_for(pause_);
}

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

Result<std::vector<std::uint16_t>> relay_candidate_ports_from_environment() {
    const char* listed = std::getenv(kRelayPortsVariable);
    if (listed == nullptr || *listed == '\0') return relay_candidate_ports(::getuid());
    std::vector<std::uint16_t> ports;
    std::string_view rest(listed);
    for (;;) {
        auto comma = rest.find(',');
        auto port = parse_port(protocol::text::trim(rest.substr(0, comma)), false);
        if (!port)
            return protocol::fail(std::string("refusing ") + kRelayPortsVariable + " " +
                                  protocol::text::lossy_utf8(listed) +
                                  ": not a comma-separated list of port numbers from 0 to 65535 (0 asks for any "
                                  "free port)");
        push_unique_port(ports, *port);
        if (comma == std::string_view::npos) return ports;
        rest.remove_prefix(comma + 1);
    }
}

protocol::Status check_relay_ports_setting() {
    if (auto ports = relay_candidate_ports_from_environment(); !ports) return std::unexpected(std::move(ports.error()));
    return {};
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

std::size_t RelayListener::active_connections() const { return runtime_->active_connections.load(); }

std::size_t RelayListener::workers() const { return runtime_->workers.load(); }

std::size_t RelayListener::lingering_connections() const { return runtime_->linger.kept(); }

int RelayListener::listen_fd() const {
    std::lock_guard lock(runtime_->listen_mutex);
    return runtime_->listen_fd;
}

void RelayListener::stop() {
    runtime_->stopping.store(true);
    runtime_->shortage->stop();
    {
        std::lock_guard lock(runtime_->listen_mutex);
        if (runtime_->listen_fd >= 0) ::shutdown(runtime_->listen_fd, SHUT_RDWR);
    }
    runtime_->linger.stop();
}

Result<RelayListener> spawn_local_otlp_relay(LocalDaemon daemon, RelayOptions options) {
    if (options.candidate_ports.empty()) {
        auto listed = relay_candidate_ports_from_environment();
        if (!listed) return std::unexpected(std::move(listed.error()));
        options.candidate_ports = std::move(*listed);
    }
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
    sockaddr_in bound{};
    auto address = bound_address(fd, bound);
    if (!address) {
        ::close(fd);
        return std::unexpected(std::move(address.error()));
    }
    if (chosen > 0)
        std::fprintf(stderr, "local OTLP relay default port %u is unavailable; using fallback port %s\n",
                     static_cast<unsigned>(first), address->substr(address->rfind(':') + 1).c_str());

    set_socket_timeouts(fd, options.io_timeout);
    auto runtime = std::make_shared<RelayRuntime>(options.linger_budget);
    runtime->listen_fd = fd;
    runtime->accept = std::move(options.accept);
    runtime->peer_owner = std::move(options.peer_owner);
    runtime->own_uid = ::geteuid();
    runtime->address = bound;
    runtime->io_timeout = options.io_timeout;
    runtime->spare_window = options.spare_window.count() > 0 ? options.spare_window : options.io_timeout;
    runtime->window_start = std::chrono::steady_clock::now();
    runtime->request_bound = {options.request_timeout, options.min_transfer_rate};
    runtime->answer_bound = {options.answer_timeout, options.min_transfer_rate};
    runtime->endpoint = "http://" + *address;
    runtime->connected_at = core::now_rfc3339();
    protocol::RelayState connected;
    connected.state = protocol::RelayRuntimeState::Connected;
    connected.endpoint = runtime->endpoint;
    connected.last_connected_at = runtime->connected_at;
    (void)daemon.set_relay_state_authorized(connected);
    runtime->context = std::make_shared<const RelayContext>(
        RelayContext{std::move(daemon), protocol::SourceKind::ClaudeCode, std::move(options.control),
                     std::move(options.listener_owners), runtime->shortage});

    // The first worker; each starts the next when it takes a connection.
    runtime->workers.store(1);
    try {
        std::thread(run_relay_worker, runtime).detach();
    } catch (const std::system_error& e) {
        ::close(fd);
        runtime->linger.stop();
        (void)runtime->context->daemon.set_relay_state_authorized(
            failed_state(runtime->endpoint, std::nullopt, "relay_listener_failed",
                         "Could not start the local OTLP relay listener."));
        return protocol::fail("start local OTLP relay listener: " + std::string(e.what()));
    }
    return RelayListener(*address, runtime);
}

}  // namespace krelo::service
