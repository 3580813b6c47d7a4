// The loopback OTLP relay's outer shell: the port it binds on 127.0.0.1
// (43119, else one of 24 per-user fallback ports), the relay state it
// records, the accept loop, and one worker thread per connection, at most 16
// at once (a 17th is answered 503 "relay_busy" and closed). Each connection
// carries one request and one reply (relay_routes.h), with 20-second read and
// write time-outs.
//
// The listener keeps accepting through transient accept errors and pauses
// through resource shortages (descriptors, buffers, memory); only another
// error ends it, and then the relay state says "failed".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krelo-service/health/relay_endpoint.h"
#include "krelo-service/relay/relay_routes.h"
#include "krelo-service/state/daemon_state.h"
#include "protocol/result.h"

namespace krelo::service {

inline constexpr std::size_t kMaxRelayConnections = 16;
inline constexpr std::chrono::seconds kRelayIoTimeout{20};
// How long a worker that served its connection waits for another.
inline constexpr std::chrono::seconds kRelayIdleWorkerLinger{10};

// Appends `port` unless the list already holds it.
void push_unique_port(std::vector<std::uint16_t>& ports, std::uint16_t port);

// 43119, then 44120 + ((uid mod 2000 + i) mod 2000) for i = 0 to 23.
std::vector<std::uint16_t> relay_candidate_ports(std::uint32_t real_uid);

// The candidates of this process: relay_candidate_ports(getuid()), unless
// KRELO_RELAY_PORTS names a comma-separated list to try instead ("0" asks for
// any free port), so that tests and a second daemon on one machine do not
// compete for the real ports.
std::vector<std::uint16_t> relay_candidate_ports_from_environment();

// True when a cause in the error's chain is a reset, a broken pipe, a
// would-block or a time-out: the client went away or stalled.
bool client_disconnect_during_write(const protocol::Error& error);

struct RelayOptions {
    std::vector<std::uint16_t> candidate_ports = relay_candidate_ports_from_environment();
    std::chrono::milliseconds io_timeout = kRelayIoTimeout;
    RelayControlHandler control;
};

// What the listener and its workers share.
struct RelayRuntime {
    std::atomic<std::size_t> active_connections{0};
    std::atomic<bool> stopping{false};
    std::atomic<int> listen_fd{-1};

    // A worker that has served its connection waits a while for the next one
    // instead of ending, so that a busy relay does not create and tear down a
    // thread for every export. Each connection still has one worker to itself.
    std::mutex workers_mutex;
    std::condition_variable work_arrived;
    std::deque<std::shared_ptr<RelayConnection>> handed_over;
    std::size_t idle_workers = 0;
};

// The running relay. Dropping it leaves the relay running; only stop() (for
// tests) ends the listener, which then changes no state.
class RelayListener {
public:
    explicit RelayListener(std::string address, std::shared_ptr<RelayRuntime> runtime)
        : address_(std::move(address)), runtime_(std::move(runtime)) {}

    // "127.0.0.1:PORT"
    const std::string& address() const { return address_; }
    std::uint16_t port() const;
    std::size_t active_connections() const { return runtime_->active_connections.load(); }
    // The listening descriptor while the listener runs.
    int listen_fd() const { return runtime_->listen_fd; }
    void stop();

private:
    std::string address_;
    std::shared_ptr<RelayRuntime> runtime_;
};

// Binds the first candidate port that is free (address reuse, backlog 128),
// records the relay state, starts the detached listener thread and returns
// the bound address. When no candidate can be bound, the state says "failed"
// ("relay_bind_failed") and the error is "bind local OTLP relay" with the last
// bind error as its cause.
protocol::Result<RelayListener> spawn_local_otlp_relay(LocalDaemon daemon, RelayOptions options);

}  // namespace krelo::service
