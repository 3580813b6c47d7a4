// The loopback OTLP relay's outer shell: the port it binds on 127.0.0.1
// (43119, else one of 24 per-user fallback ports), the relay state it
// records, the threads that accept and serve connections, and the cap of 16
// connections served at once (one beyond is answered 503 "relay_busy").
// Each connection carries one request and one reply (relay_routes.h). The
// request, head and body together, has one deadline from the accept: 30
// seconds, plus one second per MiB of body it announces; the reply has
// another from its first write: 20 seconds plus the same share. Each read and
// each wait to write also has a 20-second time-out of its own. A body holds
// 25 MiB at most, a /control body 64 KiB (relay_request.h); a "100 Continue"
// is written within the request's deadline (relay_routes.h).
//
// The worker threads themselves wait in accept on the shared listening
// socket, so a connection is served by the thread that accepted it. A worker
// that takes the last place waiting in accept starts another (32 at most), so
// a connection beyond the cap is still taken and refused at once; a worker
// left idle for a read time-out ends unless it is the last one waiting.
// Workers take turns in accept, so after a burst none of them is ever idle
// that long while exports keep coming: where more than one waited in accept
// at every connection of a spare window (a read time-out), the extra ones end
// as they finish their next connections, and their memory goes back. A
// worker gives its slot back as the last bytes of its reply go out (its last
// 64 KiB); what of them the peer does not take at once is written by the
// linger thread (relay_linger.h), and when that thread has no place left the
// worker keeps its slot until the reply is written. So a worker never waits
// on a reader without holding a slot, at most 16 wait at all, and accepting
// and the busy refusal never wait on one. The connection then lingers on
// that thread until the peer closes, as does a refused one.
//
// A connection is served only when the socket at its other end belongs to
// this user (the effective uid): one of another user's, or whose owner cannot
// be found (krelo-core/platform/peer_credentials.h), is closed before a byte
// of it is read, without a reply, and takes no slot. Every client that waits
// for the answer, as every OTLP exporter does, is named. One that closes
// before the relay has looked it up is not, once the relay's side has
// acknowledged the close (on loopback, as a rule, at once): the kernel then
// keeps its socket only in its time-wait form, which names no owner. Such a
// refusal is logged, at most one line a minute with the count held back
// since the last ("local OTLP relay refused a connection whose owner could
// not be named: WHY", core::ThrottledFailureLine).
//
// The workers keep accepting through transient accept errors and pause
// through resource shortages (descriptors, buffers, memory); only another
// error ends them, and then the relay state says "failed". A lookup of the
// peer that meets such a shortage keeps the connection: the worker pauses
// and asks again. A worker opens its lookup's diagnostics socket before it
// accepts (pausing as well while it cannot), so that at the descriptor limit
// a connection is never taken that could not be looked up. All of them, and
// the lookup of a page's listeners, wait through one RelayShortageWait
// (relay_shortage_wait.h): one pause line a minute at most is logged.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
// The whole request, however the peer trickles it: this from the accept, plus
// the share of its body.
inline constexpr std::chrono::seconds kRelayRequestTimeout{30};
// The whole reply, however slowly the peer reads it: this from its first
// write, plus the share of its bytes.
inline constexpr std::chrono::seconds kRelayAnswerTimeout{20};
// The slowest transfer served: a body's or a reply's share is one second per
// MiB. Loopback moves hundreds of MiB a second even on a loaded machine, so
// a 25 MiB body (55 s in all) fits a hundred times over, while a client that
// announces the largest body and trickles it holds its slot 55 s at most.
inline constexpr std::uint64_t kRelayMinTransferRate = 1 << 20;  // bytes per second
// How long an answered or refused connection waits for its peer to close.
inline constexpr std::chrono::seconds kRelayLingerBudget{2};
// Answered connections kept waiting for their peers, or writing the last
// bytes of a reply to them (64 KiB each at most), at most; one more answered
// connection is closed at once, and one more reply is written by its worker.
inline constexpr std::size_t kMaxLingeringRelayConnections = 64;
// Worker threads at most: the 16 that may serve, one that refuses, and
// spares waiting in accept.
inline constexpr std::size_t kMaxRelayWorkers = 32;

// Appends `port` unless the list already holds it.
void push_unique_port(std::vector<std::uint16_t>& ports, std::uint16_t port);

// 43119, then 44120 + ((uid mod 2000 + i) mod 2000) for i = 0 to 23.
std::vector<std::uint16_t> relay_candidate_ports(std::uint32_t real_uid);

inline constexpr const char* kRelayPortsVariable = "KRELO_RELAY_PORTS";

// The candidates of this process: relay_candidate_ports(getuid()), unless
// KRELO_RELAY_PORTS names a comma-separated list to try instead ("0" asks for
// any free port; white space around a port is allowed), so that tests and a
// second daemon on one machine do not compete for the real ports. Unset or
// empty, it names none. Any other value (a word, a number above 65535, an
// empty entry) is refused, in the form the folder settings use: "refusing
// KRELO_RELAY_PORTS VALUE: not a comma-separated list of port numbers from 0
// to 65535 (0 asks for any free port)". Binding the defaults instead would
// take the very port the setting was there to avoid.
protocol::Result<std::vector<std::uint16_t>> relay_candidate_ports_from_environment();
// That refusal, for the daemon's start: it does not start with a bad setting.
protocol::Status check_relay_ports_setting();

// True when a cause in the error's chain is a reset, a broken pipe, a
// would-block or a time-out: the client went away or stalled.
bool client_disconnect_during_write(const protocol::Error& error);

struct RelayOptions {
    // Empty: relay_candidate_ports_from_environment(), whose refusal
    // spawn_local_otlp_relay returns without binding anything.
    std::vector<std::uint16_t> candidate_ports;
    std::chrono::milliseconds io_timeout = kRelayIoTimeout;
    std::chrono::milliseconds request_timeout = kRelayRequestTimeout;
    std::chrono::milliseconds answer_timeout = kRelayAnswerTimeout;
    std::uint64_t min_transfer_rate = kRelayMinTransferRate;  // bytes per second
    std::chrono::milliseconds linger_budget = kRelayLingerBudget;
    // How long the workers waiting in accept are counted before the spare
    // ones end; zero: io_timeout.
    std::chrono::milliseconds spare_window{0};
    RelayControlHandler control;
    // Stands in for accept(2) on the listening descriptor (tests meet a
    // descriptor shortage here); empty: accept4 with SOCK_CLOEXEC. The
    // workers are detached and may call it after stop() returns, so it owns
    // what it uses.
    std::function<int(int listen_fd)> accept;
    // Stands in for platform::loopback_peer_owner on an accepted descriptor
    // (tests meet a failed lookup here); empty: that lookup. Owned like
    // `accept`.
    std::function<protocol::Result<uid_t>(int connection_fd)> peer_owner;
    // Stands in for platform::loopback_listener_owners (tests meet a failed
    // lookup here); empty: that lookup.
    ListenerOwnersLookup listener_owners;
};

struct RelayRuntime;

// The running relay. Dropping it leaves the relay running; only stop() (for
// tests) ends the workers, which then change no state.
class RelayListener {
public:
    explicit RelayListener(std::string address, std::shared_ptr<RelayRuntime> runtime)
        : address_(std::move(address)), runtime_(std::move(runtime)) {}

    // "127.0.0.1:PORT"
    const std::string& address() const { return address_; }
    std::uint16_t port() const;
    // Connections that hold one of the 16 slots now.
    std::size_t active_connections() const;
    // Worker threads alive.
    std::size_t workers() const;
    // Answered or refused connections waiting for their peers, or for them
    // to take the rest of a reply.
    std::size_t lingering_connections() const;
    // The listening descriptor while the workers run; -1 after.
    int listen_fd() const;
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
