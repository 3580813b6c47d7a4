#include "krelo-service/control/request_handler.h"

#include "krelo-service/state/caller_auth.h"
#include "krelo-service/control/command_table.h"
#include "protocol/json/writer.h"

namespace krelo::service {
namespace {

using protocol::json::Value;

Value error_value(std::string_view code, std::string message) {
    MappedCliError e{code, std::move(message), false, Value::object()};
    return e.to_value();
}

}  // namespace

LocalControlAnswer handle_request_with_peer(const LocalDaemon& daemon, const protocol::LocalControlRequest& request,
                                            const std::optional<PeerCredentials>& peer) {
    LocalControlAnswer answer;
    answer.request_id = request.request_id;
    if (request.protocol_version != protocol::LOCAL_CONTROL_PROTOCOL_VERSION) {
        answer.error =
            error_value("invalid_request", protocol::unsupported_protocol_version_message(request.protocol_version));
        return answer;
    }
    std::optional<std::string> kind;
    if (request.client_kind) kind = std::string(protocol::wire_name(*request.client_kind));
    LocalClientAuth auth = classify_local_client(request.token, kind, peer);
    std::string_view owner = protocol::wire_name(request.client_install_owner.value_or(protocol::InstallOwner::Unknown));
    CommandResult result = handle_command(CommandContext{daemon, auth, request, owner});
    if (result) {
        answer.ok = true;
        answer.payload = std::move(*result);
    } else {
        answer.error = map_local_api_error(result.error()).to_value();
    }
    return answer;
}

std::string to_compact_response(const LocalControlAnswer& answer) {
    std::string out;
    out.reserve(128);
    out += "{\"request_id\":";
    protocol::json::append_escaped(out, answer.request_id);
    out += answer.ok ? ",\"ok\":true,\"payload\":" : ",\"ok\":false,\"payload\":";
    out += protocol::json::to_sorted(answer.payload);
    out += ",\"error\":";
    out += protocol::json::to_compact(answer.error);
    out += "}";
    return out;
}

std::string invalid_request_response(std::string_view request_id, std::string_view reason) {
    LocalControlAnswer answer;
    answer.request_id = std::string(request_id);
    answer.error = error_value("invalid_request", "invalid local control request: " + std::string(reason));
    return to_compact_response(answer);
}

std::string handle_request_json_with_peer(const LocalDaemon& daemon, std::string_view text,
                                          const std::optional<PeerCredentials>& peer,
                                          std::string_view invalid_request_id) {
    auto request = protocol::read_local_control_request(text);
    if (!request) return invalid_request_response(invalid_request_id, request.error().message());
    return to_compact_response(handle_request_with_peer(daemon, *request, peer));
}

}  // namespace krelo::service
