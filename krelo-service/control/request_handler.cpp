/*
 * Turns a control request into a response, whether it arrives as a parsed record or as JSON text.
 * The JSON entry parses the text and passes the record to handle_request_with_peer, which checks
 * the version, classifies the caller and runs the command. Failures on the way become failure
 * responses, so the transport has something to send in each case.
 */
#include "krelo-service/control/request_handler.h"

#include "krelo-service/state/caller_auth.h"
#include "krelo-service/control/command_table.h"

namespace krelo::service {
namespace {

protocol::CliError invalid_request(std::string message) {
    return protocol::CliError{protocol::CliErrorCode::InvalidRequest, std::move(message), false, {}};
}

}  // namespace

protocol::LocalControlResponse handle_request_with_peer(const LocalDaemon& daemon,
                                                        protocol::LocalControlRequest request,
                                                        const std::optional<PeerCredentials>& peer) {
    // Stands before the classification, so a caller of another version learns of the mismatch
    // whatever its credentials. Moving the id out in the same call is harmless, because the
    // message reads only the version.
    if (request.protocol_version != protocol::LOCAL_CONTROL_PROTOCOL_VERSION)
        return protocol::failure_response(
            std::move(request.request_id),
            invalid_request(protocol::unsupported_protocol_version_message(request.protocol_version)));
    std::optional<std::string> kind;
    if (request.client_kind) kind = std::string(protocol::wire_name(*request.client_kind));
    LocalClientAuth auth = classify_local_client(request.token, kind, peer);
    // A client that names no install owner is treated as one that sent Unknown.
    std::string_view owner = protocol::wire_name(request.client_install_owner.value_or(protocol::InstallOwner::Unknown));
    CommandResult result = handle_command(CommandContext{daemon, auth, request, owner});
    // The id is moved out only now, after the handler has worked with the request.
    if (result) return protocol::success_response(std::move(request.request_id), std::move(*result));
    return protocol::failure_response(std::move(request.request_id), map_local_api_error(result.error()));
}

std::string invalid_request_response(std::string_view request_id, std::string_view reason) {
    return protocol::write_local_control_response(protocol::failure_response(
        std::string(request_id), invalid_request("invalid local control request: " + std::string(reason))));
}

std::string handle_request_json_with_peer(const LocalDaemon& daemon, std::string_view text,
                                          const std::optional<PeerCredentials>& peer,
                                          std::string_view invalid_request_id) {
    auto request = protocol::read_local_control_request(text);
    // Text that can't be read yields no request id to echo, so the answer carries the transport's
    // substitute.
    if (!request) return invalid_request_response(invalid_request_id, request.error().message());
    return protocol::write_local_control_response(handle_request_with_peer(daemon, std::move(*request), peer));
}

}  // namespace krelo::service
