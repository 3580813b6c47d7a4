// The relay's two reply writers and its JSON bodies. Every reply says
// HTTP/1.1, carries Content-Type, Content-Length and "Connection: close",
// then the extra headers in their order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krelo-service/relay/relay_connection.h"
#include "protocol/json/value.h"
#include "protocol/result.h"

namespace krelo::service {

using RelayHeaders = std::vector<std::pair<std::string, std::string>>;

// 204 "No Content", 400 "Bad Request", 403 "Forbidden", 404 "Not Found",
// 502 "Bad Gateway", 503 "Service Unavailable"; every other code "OK" (also
// the codes relayed from the backend: agents read the status, not the phrase).
std::string_view relay_reason_phrase(std::uint16_t status);

protocol::Status write_raw_response_with_headers(RelayConnection& connection, std::uint16_t status,
                                                 std::string_view content_type, std::string_view body,
                                                 const RelayHeaders& headers);

// The value written compactly with its object keys sorted at every level, as
// "application/json".
protocol::Status write_json_response_with_headers(RelayConnection& connection, std::uint16_t status,
                                                  const protocol::json::Value& value, const RelayHeaders& headers);

// "HTTP/1.1 100 Continue" and an empty line, ahead of the final reply, to a
// client that waits for it before sending its body (RelayConnection::
// write_interim: within the request's deadline).
protocol::Status write_continue(RelayConnection& connection);

// {"error": code, "message": message}
protocol::json::Value relay_error_body(std::string_view code, std::string_view message);

protocol::Status write_relay_error(RelayConnection& connection, std::uint16_t status, std::string_view code,
                                   std::string_view message, const RelayHeaders& headers = {});

}  // namespace krelo::service
