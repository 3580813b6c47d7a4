// Whether something accepts TCP connections on a loopback port: the check
// that the local relay listens where an agent's configuration points.
#pragma once

#include <chrono>
#include <cstdint>

namespace krelo::core {

// Connects to 127.0.0.1:port within `timeout` and closes at once, sending
// nothing. False on refusal, on time-out and for port 0.
bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace krelo::core
