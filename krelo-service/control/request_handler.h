// The one road of every control request: protocol version first, then the
// caller's classification, then the command; always answers. Every transport
// parses its request once and hands the parsed record in: the socket and XPC
// through the JSON entry, the relay's /control with the record it read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "krelo-service/state/peer_credentials.h"
#include "krelo-service/state/daemon_state.h"
#include "protocol/control_request.h"
#include "protocol/control_response.h"

namespace krelo::service {

// The response as a value, for the transport to write: compact
// (write_local_control_response) on the socket and XPC, every key sorted
// (write_sorted_local_control_response) on the relay. The request is taken
// by value so that its request id moves into the answer.
protocol::LocalControlResponse handle_request_with_peer(const LocalDaemon& daemon,
                                                        protocol::LocalControlRequest request,
                                                        const std::optional<PeerCredentials>& peer);

// The fixed answer to a request that could not be read.
std::string invalid_request_response(std::string_view request_id, std::string_view reason);

// Parses `text` as one request and answers it in the compact form; unreadable
// text is answered with `invalid_request_id` ("req_xpc_invalid",
// "req_socket_invalid").
std::string handle_request_json_with_peer(const LocalDaemon& daemon, std::string_view text,
                                          const std::optional<PeerCredentials>& peer,
                                          std::string_view invalid_request_id = "req_xpc_invalid");

}  // namespace krelo::service
