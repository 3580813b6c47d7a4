// The envelope of one control request as the daemon reads it: who asks, which
// protocol, which command, and the command's own keys kept for its handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json/value.h"
#include "protocol/result.h"

namespace krelo::service {

inline constexpr std::uint16_t kLocalControlProtocolVersion = 15;

struct RequestEnvelope {
    std::string request_id;
    std::uint16_t protocol_version = kLocalControlProtocolVersion;
    std::optional<std::string> token;
    std::optional<std::string> client_kind;           // "cli", "companion_app", "web_ui"
    std::optional<std::string> client_install_owner;  // "homebrew" … "unknown"
    std::string command;                              // one of the wire names of the dispatch table
    protocol::json::Value object;                     // the whole request object, for the command's keys
};

// Strict: a wrong protocol version wins over every later fault of the object.
protocol::Result<RequestEnvelope> read_request_envelope(std::string_view text);

}  // namespace krelo::service
