/*
 * Carries out one step of the setup command. The stored connection and token, or a fresh pair
 * obtained with a claim code, become the credentials for everything that follows: publishing the
 * local scan, then working through the queued actions. The payload is built from the newest run
 * detail these calls returned. When the backend reports the run as finished for good, the stored
 * connection is cleared and the client is told that none exists.
 */
#include "krelo-service/setup/setup_run.h"

#include <mutex>

#include "krelo-core/http_client.h"
#include "krelo-core/token_store.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/backend/setup_run_credentials.h"
#include "krelo-service/setup/setup_bodies.h"
#include "krelo-service/state/setup_run_lock.h"
#include "protocol/json/writer.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

using protocol::json::Value;

std::unexpected<LocalApiError> fail(LocalApiErrorKind kind) { return std::unexpected(LocalApiError(kind)); }

// Treats missing and blank text alike: " ab " gives "ab", while "  " gives none. A blank claim
// code therefore continues the stored run instead of starting an attach.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text || protocol::text::is_blank(*text)) return std::nullopt;
    return std::string(protocol::text::trim(*text));
}

// Attaches to the run of the claim and stores token, file and state, in
// that order, under the binding lock; the new credentials on success.
std::expected<SetupRunCredentials, LocalApiError> attach_setup_run(const LocalDaemon& daemon,
                                                                   const protocol::MachineIdentity& machine,
                                                                   const std::string& base_url,
                                                                   const std::string& claim_code) {
    // The code comes from the client, so it is encoded to stay one path segment; a "/" in it would
    // otherwise change the endpoint.
    const std::string url =
        backend_url(base_url, "/api/v1/setup-claims/" + core::encode_path_segment(claim_code) + "/attach");
    Value body = machine_body(machine, protocol::wire_name(machine.os));
    body.push("metadata", setup_client_metadata(machine));
    auto attached = backend_request_for<SetupRunAttachResponse>(url, protocol::json::to_sorted(body), {});
    if (!attached) return std::unexpected(std::move(attached).error());

    core::LocalConnectionBinding connection;
    connection.setup_run_id = attached->setup_run_id;
    connection.setup_run_token_expires_at = attached->expires_at;
    connection.api_base_url = base_url;
    connection.machine_id = attached->run.machine_id;
    connection.claim_code = claim_code;
    // Taken after the backend has answered, so other holders of the lock do not wait on the
    // network.
    std::lock_guard lock(setup_run_binding_lock());
    if (!core::KeychainSecretStore(core::kSetupRunTokenAccount).save(attached->setup_run_token))
        return fail(LocalApiErrorKind::StatePoisoned);
    if (!core::FileConnectionStore().save(connection)) return fail(LocalApiErrorKind::StatePoisoned);
    // The daemon state is bound last, so it does not point to a run whose token or connection file
    // failed to save.
    if (auto bound = daemon.bind_setup_run_for_authorized_client(connection); !bound)
        return std::unexpected(std::move(bound).error());
    return SetupRunCredentials{std::move(attached->setup_run_token), std::move(connection)};
}

}  // namespace

std::expected<protocol::json::Value, LocalApiError> setup_run(const LocalDaemon& daemon,
                                                              const protocol::MachineIdentity& machine,
                                                              const protocol::command::Setup& command,
                                                              const SetupServices& services) {
    auto stored = daemon.connection_for_authorized_client();
    if (!stored) return std::unexpected(std::move(stored).error());
    std::optional<core::LocalConnectionBinding> connection = std::move(*stored);
    // Resolved with the connection stored before this call, even when a claim code replaces that
    // connection below. The attach then saves this same base in the new connection.
    auto base = command_api_base_url(command.api_base_url, connection);
    if (!base) return std::unexpected(std::move(base).error());

    // A token that cannot be loaded counts as none; why is not reported.
    std::optional<std::string> token;
    if (auto loaded = core::KeychainSecretStore(core::kSetupRunTokenAccount).load()) token = std::move(*loaded);

    const std::optional<std::string> claim_code = trimmed_or_none(command.claim_code);
    const std::optional<std::string> setup_run_id = trimmed_or_none(command.setup_run_id);
    // Token and connection are replaced together, so the pair belongs to one run. The attach has
    // stored both by the time it returns.
    if (claim_code) {
        auto attached = attach_setup_run(daemon, machine, *base, *claim_code);
        if (!attached) return std::unexpected(std::move(attached).error());
        token = std::move(attached->token);
        connection = std::move(attached->connection);
    }
    if (!connection) return fail(LocalApiErrorKind::SetupRunConnectionMissing);
    // With a claim code, the requested id is compared with the run just attached, otherwise with
    // the stored one. For example, "r2" against a connection to "r1" is a mismatch, and nothing is
    // published.
    if (setup_run_id && *setup_run_id != connection->setup_run_id)
        return fail(LocalApiErrorKind::SetupRunConnectionMismatch);
    if (!token) return fail(LocalApiErrorKind::SetupRunConnectionMissing);
    SetupRunCredentials credentials{std::move(*token), std::move(*connection)};

    auto published =
        publish_scan_result(*base, credentials, build_local_scan(machine, command.sources, services.probes));
    if (!published) {
        // Other failures are returned as they are and leave the stored run in place, so a later
        // call can continue it.
        if (!is_terminal_setup_run_scan_error(published.error())) return std::unexpected(std::move(published).error());
        // The run is gone for good: forget it, so that the next step asks for
        // a fresh claim instead of failing the same way again.
        if (auto cleared = clear_setup_run_connection_if_current(daemon, credentials.connection, credentials.token);
            !cleared)
            return std::unexpected(std::move(cleared).error());
        return fail(LocalApiErrorKind::SetupRunConnectionMissing);
    }

    auto results = process_setup_actions(daemon, *base, credentials, machine, services.actions);
    if (!results) return std::unexpected(std::move(results).error());
    SetupRunDetailApiResponse detail = std::move(*published);
    // Only the last result is consulted. With three actions of which the third has no detail, the
    // publish answer is used even if the second had one. The detail is copied because the results
    // still go into the payload.
    if (!results->empty() && results->back().detail) detail = *results->back().detail;
    // Needs the results intact, so it comes before they are moved into the payload.
    request_snapshot_sync_after_setup_actions(daemon, *results);

    Value payload = setup_result_from_detail(credentials.connection.setup_run_id, std::move(detail), std::move(*results));
    // Replaces the default false; a blank code was trimmed to none and still reports false.
    payload.set("claim_code_provided", Value(claim_code.has_value()));
    return payload;
}

}  // namespace krelo::service
