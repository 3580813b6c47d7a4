/*
 * Serves the two companion commands that answer a setup question or ask for a setup action. Both
 * first resolve the stored setup run into a base URL and credentials, then check the requested
 * type, then send it to the backend. An answer is finished with that one call, whose reply becomes
 * the result. An action is only queued by it; the action loop then polls for it and runs it, and
 * the detail of the last completed action becomes the result.
 */
#include "krelo-service/setup/setup_answers.h"

#include "krelo-core/http_client.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/setup/setup_bodies.h"
#include "krelo-service/setup/setup_result.h"
#include "krelo-service/setup/setup_run.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

using protocol::json::Value;

// Holds its own copies for one command. The credentials are passed on by mutable reference, so a
// refresh during an early call carries over to the later ones.
struct SetupRunContext {
    std::string base_url;
    SetupRunCredentials credentials;
};

// The stored connection, the base URL (settled first, so an untrusted one is
// reported before a missing connection) and the credentials.
std::expected<SetupRunContext, LocalApiError> stored_setup_run(const LocalDaemon& daemon,
                                                               const std::optional<std::string>& command_base_url) {
    // Yields an error, an empty optional for no stored connection, or the connection. The empty
    // case is passed on to command_api_base_url and turned into an error only afterwards.
    auto connection = daemon.connection_for_authorized_client();
    if (!connection) return std::unexpected(std::move(connection).error());
    auto base = command_api_base_url(command_base_url, *connection);
    if (!base) return std::unexpected(std::move(base).error());
    if (!*connection) return std::unexpected(LocalApiError(LocalApiErrorKind::SetupRunConnectionMissing));
    auto credentials = setup_run_token_for_connection(*base, **connection);
    if (!credentials) return std::unexpected(std::move(credentials).error());
    return SetupRunContext{std::move(*base), std::move(*credentials)};
}

// Builds the body shared by answers and actions. Keys are pushed in sorted order, which holds
// because both type keys in use, "action_type" and "answer_type", sort before "payload"; a key
// sorting later would break it.
Value companion_request(std::string_view type_key, std::string_view type, protocol::SourceKind source,
                        bool requested_by) {
    Value payload = Value::object();
    payload.push("reason", Value("companion_setup_continue"));
    Value body = Value::object();  // keys in sorted order
    body.push(std::string(type_key), Value(type));
    body.push("payload", std::move(payload));
    if (requested_by) body.push("requested_by", Value("companion_app"));
    body.push("source", Value(protocol::wire_name(source)));
    return body;
}

}  // namespace

std::expected<SetupRunDetailApiResponse, LocalApiError> save_setup_answer(const std::string& base_url,
                                                                          SetupRunCredentials& credentials,
                                                                          protocol::SourceKind source,
                                                                          std::string_view answer_type) {
    const Value body = companion_request("answer_type", answer_type, source, false);
    return call_setup_run_with_refresh(base_url, credentials, [&](const SetupRunCredentials& c) {
        return backend_post_json<SetupRunDetailApiResponse>(
            setup_run_url(base_url, c.connection.setup_run_id, "/local-client/answers"), body,
            {kSetupRunTokenHeader, c.token});
    });
}

std::expected<SetupRunActionApiResponse, LocalApiError> queue_setup_action(const std::string& base_url,
                                                                           SetupRunCredentials& credentials,
                                                                           protocol::SourceKind source,
                                                                           std::string_view action_type) {
    // Unlike an answer, a queued action also says who requested it.
    const Value body = companion_request("action_type", action_type, source, true);
    return call_setup_run_with_refresh(base_url, credentials, [&](const SetupRunCredentials& c) {
        // The reply is the queued action, not a setup-run detail, so the caller has to get the
        // detail from the loop's results.
        return backend_request_for<SetupRunActionApiResponse>(
            setup_run_url(base_url, c.connection.setup_run_id, "/local-client/actions"), protocol::to_compact_json(body),
            {{kSetupRunTokenHeader, c.token}});
    });
}

// The stored run is resolved before the answer type is checked, so with both at fault the
// connection error is the one reported.
std::expected<protocol::json::Value, LocalApiError> run_setup_answer(const LocalDaemon& daemon,
                                                                         const protocol::command::SetupAnswer& command) {
    auto run = stored_setup_run(daemon, command.api_base_url);
    if (!run) return std::unexpected(std::move(run).error());
    // Surrounding whitespace is dropped before the check, and the trimmed text is what gets sent:
    // " skip_source " goes out as "skip_source". The comparison is case-sensitive.
    const std::string_view answer_type = protocol::text::trim(command.answer_type);
    if (answer_type != "skip_source" && answer_type != "disable_source")
        return std::unexpected(LocalApiError::invalid_request("setup_answer only supports skip_source and disable_source"));
    auto detail = save_setup_answer(run->base_url, run->credentials, command.source, answer_type);
    if (!detail) return std::unexpected(std::move(detail).error());
    // The empty list says that no actions were run for this answer.
    return setup_result_from_detail(run->credentials.connection.setup_run_id, std::move(*detail), {});
}

// Queues the action and works through the queue on the calling thread, so the command returns
// after the actions have run. An error from queueing or from the loop is returned as it is.
std::expected<protocol::json::Value, LocalApiError> run_setup_action(const LocalDaemon& daemon,
                                                                         const protocol::MachineIdentity& machine,
                                                                         const protocol::command::SetupAction& command,
                                                                         const SetupSourceActions& actions) {
    auto run = stored_setup_run(daemon, command.api_base_url);
    if (!run) return std::unexpected(std::move(run).error());
    const std::string_view action_type = protocol::text::trim(command.action_type);
    if (action_type != "install_source" && action_type != "verify_source")
        return std::unexpected(
            LocalApiError::invalid_request("setup_action only supports install_source and verify_source"));
    // The queued action itself comes back through the next-action poll.
    if (auto queued = queue_setup_action(run->base_url, run->credentials, command.source, action_type); !queued)
        return std::unexpected(std::move(queued).error());
    // Runs what the backend hands out, which may include actions queued earlier, not just the one
    // queued above.
    auto results = process_setup_actions(daemon, run->base_url, run->credentials, machine, actions);
    if (!results) return std::unexpected(std::move(results).error());
    // Comes before the detail check, so a successful install still leads to a sync request when
    // the command itself ends in the error below.
    request_snapshot_sync_after_setup_actions(daemon, *results);
    // The list is empty when the first poll found nothing queued.
    if (results->empty() || !results->back().detail)
        return std::unexpected(LocalApiError::invalid_request("queued setup action did not return a setup-run detail"));
    // Taken as a copy because the results are moved into the same call below and the last one
    // should keep its detail.
    SetupRunDetailApiResponse detail = *results->back().detail;
    return setup_result_from_detail(run->credentials.connection.setup_run_id, std::move(detail), std::move(*results));
}

}  // namespace krelo::service
