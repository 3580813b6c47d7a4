/*
 * Builds the relay's replies as text and hands them to the connection. Error replies become a JSON
 * object, JSON values become sorted text, and both end in the one raw writer that frames the final
 * reply. The interim 100 reply bypasses that path, and each writer returns the connection's own
 * write status to its caller.
 */
#include "krelo-service/relay/relay_response.h"

#include "protocol/json/writer.h"

namespace krelo::service {

std::string_view relay_reason_phrase(std::uint16_t status) {
    switch (status) {
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "OK";
    }
}

protocol::Status write_raw_response_with_headers(RelayConnection& connection, std::uint16_t status,
                                                 std::string_view content_type, std::string_view body,
                                                 const RelayHeaders& headers) {
    std::string head;
    // A starting size only: six extra headers give 160 + 64 * 6 = 544 bytes, and longer values
    // just make the string grow.
    head.reserve(160 + 64 * headers.size());
    head += "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += relay_reason_phrase(status);
    head += "\r\nContent-Type: ";
    head += content_type;
    head += "\r\nContent-Length: ";
    // Counts bytes, not characters, and an empty body still announces 0.
    head += std::to_string(body.size());
    head += "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    head += "\r\n";
    // The body is passed beside the head, so it is not copied into the head string.
    return connection.write_all(head, body);
}

protocol::Status write_json_response_with_headers(RelayConnection& connection, std::uint16_t status,
                                                  const protocol::json::Value& value, const RelayHeaders& headers) {
    return write_raw_response_with_headers(connection, status, "application/json", protocol::json::to_sorted(value),
                                           headers);
}

protocol::Status write_continue(RelayConnection& connection) {
    // Carries no headers: the empty line ends it, and the final reply still has to follow.
    return connection.write_interim("HTTP/1.1 100 Continue\r\n\r\n");
}

protocol::json::Value relay_error_body(std::string_view code, std::string_view message) {
    protocol::json::Value body = protocol::json::Value::object();
    body.push("error", code);
    body.push("message", message);
    return body;
}

protocol::Status write_relay_error(RelayConnection& connection, std::uint16_t status, std::string_view code,
                                   std::string_view message, const RelayHeaders& headers) {
    // The temporary error object lives until the write returns.
    return write_json_response_with_headers(connection, status, relay_error_body(code, message), headers);
}

}  // namespace krelo::service
