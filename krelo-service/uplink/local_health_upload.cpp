/*
 * Sends the machine's heartbeat and health projection, and callers' agent status snapshots, each
 * under a relay token issued for one source. The health upload is layered: the _now function finds
 * credentials and a source, the _reporting one adds the single renewal and records the outcome,
 * and the _with one makes a single attempt. Snapshots take a separate path that goes on after a
 * source fails and records nothing in the daemon state.
 */
#include "krelo-service/uplink/local_health_upload.h"

#include <string>
#include <utility>

#include "krelo-service/backend/setup_run_credentials.h"
#include "krelo-service/health/local_health.h"
#include "krelo-service/health/relay_device_credentials.h"
#include "krelo-service/uplink/sync_support.h"

namespace krelo::service {

namespace {

// Either the token request or a health upload can be refused this way; both count, since both lead
// to the same renewal.
bool is_authorization_rejection(const protocol::Error& error) {
    return rejection_status<RelayTokenAuthorizationRejected>(error) ||
           rejection_status<LocalHealthAuthorizationRejected>(error);
}

void record_failure(const LocalDaemon& daemon, const protocol::Error& error) {
    (void)daemon.record_local_health_upload_failed(classify_local_health_upload_failure(error));
}

}  // namespace

// The fallback also takes in errors raised on this machine, such as a missing heartbeat projection
// or a machine id that does not match, so BackendUnreachable does not prove a network failure.
LocalHealthUploadFailure classify_local_health_upload_failure(const protocol::Error& error) {
    if (rejection_status<LocalHealthProjectionRejected>(error)) return LocalHealthUploadFailure::ContractRejected;
    if (is_authorization_rejection(error)) return LocalHealthUploadFailure::AuthRejected;
    return LocalHealthUploadFailure::BackendUnreachable;
}

protocol::Status upload_local_health_projection_with(SnapshotApiClient& client,
                                                     const core::LocalDeviceBinding& binding,
                                                     std::string_view device_secret, protocol::SourceKind source,
                                                     std::string_view machine_id, const LocalDaemon& daemon) {
    // Asked for first, so a refused token ends the attempt before any status is gathered. Each
    // attempt gets its own token, so a retry never reuses the one that was refused.
    KRELO_TRY(auto token, client.issue_relay_token(binding, device_secret, source));
    auto status = daemon.status_for_authorized_client();
    if (!status) return protocol::fail("read local health status failed: " + status.error().to_string());
    // What goes up is the result of this refresh, not the status answer's own.
    refresh_canonical_local_health(*status);
    // Keeps one machine's health from being sent under another machine's registration.
    if (status->machine.machine_id != machine_id)
        return protocol::fail("local health machine identity does not match registered device");
    // Both parts are checked before either is sent, so a missing projection does not leave a
    // heartbeat sent alone.
    if (!status->runtime_heartbeat) return protocol::fail("runtime heartbeat projection is missing");
    if (!status->canonical_health) return protocol::fail("canonical local health projection is missing");
    KRELO_TRY_VOID(client.upload_local_health_heartbeat(token.token, *status->runtime_heartbeat));
    // The heartbeat has already been accepted here. If this call is refused for authorization, the
    // retry sends the heartbeat a second time.
    KRELO_TRY_VOID(client.upload_local_health_projection(token.token, *status->canonical_health));
    return {};
}

protocol::Status upload_local_health_projection_reporting(SnapshotApiClient& client,
                                                          const core::LocalDeviceBinding& binding,
                                                          std::string_view device_secret, protocol::SourceKind source,
                                                          std::string_view machine_id, const LocalDaemon& daemon) {
    auto attempt = [&] {
        return upload_local_health_projection_with(client, binding, device_secret, source, machine_id, daemon);
    };
    auto first = attempt();
    if (first) {
        (void)daemon.record_local_health_upload_succeeded();
        return first;
    }
    // Renewed credentials cannot cure other failures, so those are recorded and returned after one
    // attempt.
    if (!is_authorization_rejection(first.error())) {
        record_failure(daemon, first.error());
        return first;
    }
    auto renewed = refresh_setup_run_token_for_persisted_connection();
    if (!renewed) {
        (void)daemon.record_local_health_upload_failed(LocalHealthUploadFailure::AuthRejected);
        // The first rejection stays the returned error, with the renewal's failure added as
        // context, so callers can still tell it was an authorization refusal.
        return std::unexpected(std::move(first.error())
                                   .context("refresh setup-run credentials after relay auth rejection failed: " +
                                            renewed.error().to_string()));
    }
    // The last attempt, whatever its result. Its error is classified afresh: a refusal followed by
    // a lost connection is recorded as BackendUnreachable, not AuthRejected.
    auto second = attempt();
    if (second) {
        (void)daemon.record_local_health_upload_succeeded();
        return second;
    }
    record_failure(daemon, second.error());
    return second;
}

protocol::Status upload_local_health_projection_now(const LocalDaemon& daemon) {
    KRELO_TRY(auto found, credentials_and_machine());
    auto& [credentials, machine_id] = found;
    auto sources = registered_sources(credentials.binding);
    // Must come before the use of sources.front(), which is undefined on an empty list.
    if (sources.empty()) return protocol::fail("registered device has no enabled sources");
    SnapshotApiClient client(snapshot_api_base_url());
    // One source is enough, as it only selects the relay token; the heartbeat and projection
    // describe the whole machine.
    return upload_local_health_projection_reporting(client, credentials.binding, credentials.device_secret,
                                                    sources.front(), machine_id, daemon);
}

// Snapshots of a source that is not registered are left out without an error, so an empty list, or
// one with only such snapshots, gives 0 once the credentials are found.
protocol::Result<std::uint64_t> upload_agent_status_snapshots(
    const std::vector<protocol::AgentStatusSnapshot>& snapshots) {
    KRELO_TRY(auto found, credentials_and_machine());
    auto& [credentials, machine_id] = found;
    SnapshotApiClient client(snapshot_api_base_url());
    std::uint64_t total = 0;
    std::size_t failed = 0;
    for (auto source : registered_sources(credentials.binding)) {
        AgentStatusSnapshotUploadRequest request{machine_id, {}};
        for (const auto& snapshot : snapshots)
            if (snapshot.source == source)
                request.snapshots.push_back(protocol::AgentStatusSnapshot::redacted_for_backend(snapshot));
        // Saves a token request for a source that has nothing to send.
        if (request.snapshots.empty()) continue;
        auto token = client.issue_relay_token(credentials.binding, credentials.device_secret, source);
        if (!token) {
            // Counted and passed over, so one source's refusal does not hold back the others.
            ++failed;
            continue;
        }
        auto answer = client.upload_agent_status(token->token, request);
        if (!answer) {
            ++failed;
            continue;
        }
        persist_machine_icon(*answer);
        total = protocol::add_tokens_saturating(total, answer->accepted);
    }
    // A failure hides the total but undoes nothing: with three sources sent and one refused, the
    // caller gets an error for 1 source while the other two uploads stand.
    if (failed != 0) return protocol::fail("agent status upload failed for " + std::to_string(failed) + " source(s)");
    return total;
}

}  // namespace krelo::service
