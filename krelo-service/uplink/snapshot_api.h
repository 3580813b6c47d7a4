// The uplink's backend client: the relay-token request (with the device
// secret) and, with a relay token as bearer, snapshot batches, collector
// status, activity hints, agent status and the local health heartbeat and
// projection. It sends what the caller built and returns what the backend
// answered; nothing is retried or logged here.
//
// Failures have fixed texts ("{operation phrase}: {HTTP client's words}");
// the rejections a caller reacts to are error kinds carrying the HTTP status
// (rejection_status<Kind>), told apart by kind, never by text, also under
// added context. No redirect is followed: a 3xx answer is the operation's
// parse error, whatever its body.
//
// One client per sync pass or per upload, used by one thread at a time; its
// two agents keep connections open between the calls of that pass.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "krelo-core/account_store.h"
#include "krelo-core/http_client.h"
#include "krelo-service/scan/snapshot_records.h"
#include "krelo-service/uplink/snapshot_api_records.h"
#include "protocol/health_events.h"
#include "protocol/health_projection.h"
#include "protocol/json/value.h"
#include "protocol/result.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

// Rejection kinds; the value of each is the HTTP status.
// "backend rejected snapshot batch: HTTP {} (likely daemon/backend schema mismatch)" (400, 422)
enum class BatchRejected : std::uint16_t {};
// "backend rejected snapshot batch authorization: HTTP {}" (401, 403)
enum class BatchAuthorizationRejected : std::uint16_t {};
// "backend rejected local health projection: HTTP {}" (400, 422; heartbeat and projection)
enum class LocalHealthProjectionRejected : std::uint16_t {};
// "backend rejected local health authorization: HTTP {}" (401, 403; heartbeat and projection)
enum class LocalHealthAuthorizationRejected : std::uint16_t {};
// "backend rejected relay token authorization: HTTP {}" (401, 403)
enum class RelayTokenAuthorizationRejected : std::uint16_t {};

// The status of a rejection of that kind, or none for any other error.
template <class Kind>
std::optional<std::uint16_t> rejection_status(const protocol::Error& error) {
    auto kind = error.kind<Kind>();
    if (!kind) return std::nullopt;
    return static_cast<std::uint16_t>(*kind);
}

// The uplink's bounds. Beside the per-phase ones, each call has a generous
// bound on the whole exchange: the pass holds the sync lock, and a backend
// that trickles its answer must not hold it, and every later pass, for good.
core::HttpTimeouts snapshot_api_timeouts();     // connect 5 s, read 15 s, write 10 s, whole 2 min
core::HttpTimeouts snapshot_upload_timeouts();  // connect 5 s, read 120 s, write 10 s, whole 10 min

// Snapshot batches use the upload bounds, every other call the standard ones.
struct SnapshotApiTimeouts {
    core::HttpTimeouts standard = snapshot_api_timeouts();
    core::HttpTimeouts upload = snapshot_upload_timeouts();
};

class SnapshotApiClient {
public:
    // The base URL exactly as given; trailing "/" are removed per call.
    explicit SnapshotApiClient(std::string base_url, SnapshotApiTimeouts timeouts = {});
    ~SnapshotApiClient();
    SnapshotApiClient(const SnapshotApiClient&) = delete;
    SnapshotApiClient& operator=(const SnapshotApiClient&) = delete;

    // The bounds its calls are sent with.
    const SnapshotApiTimeouts& timeouts() const { return timeouts_; }

    // POST .../telemetry/devices/{device_id}/relay-token with the secret in
    // X-Krelo-Device-Secret. Errors: RelayTokenAuthorizationRejected (401,
    // 403), "issue relay token failed: {}", "parse relay token response failed: {}".
    protocol::Result<RelayTokenResponse> issue_relay_token(const core::LocalDeviceBinding& binding,
                                                           std::string_view device_secret,
                                                           protocol::SourceKind source);

    // BatchRejected, BatchAuthorizationRejected, "upload snapshot batch
    // failed: {}", "parse snapshot batch response failed: {}".
    protocol::Result<SnapshotBatchResponse> upload_batch(std::string_view token, const SnapshotBatchRequest& batch);
    // "report snapshot status failed: {}", "parse snapshot status response failed: {}".
    protocol::Result<SnapshotStatusResponse> report_status(std::string_view token,
                                                           const SnapshotStatusRequest& request);
    // "get activity hint failed: {}", "parse activity hint failed: {}".
    protocol::Result<ActivityHintResponse> get_activity_hint(std::string_view token);
    // "upload agent status failed: {}", "parse agent status response failed: {}".
    protocol::Result<AgentStatusSnapshotUploadResponse> upload_agent_status(
        std::string_view token, const AgentStatusSnapshotUploadRequest& request);
    // Any JSON answer. LocalHealthProjectionRejected, LocalHealthAuthorizationRejected,
    // "upload local health heartbeat failed: {}", "parse local health heartbeat response failed: {}".
    protocol::Result<protocol::json::Value> upload_local_health_heartbeat(
        std::string_view token, const protocol::MachineRuntimeHeartbeatV1& heartbeat);
    // As the heartbeat, with "projection" in place of "heartbeat" in the texts.
    protocol::Result<protocol::json::Value> upload_local_health_projection(
        std::string_view token, const protocol::LocalMachineHealthV1& projection);

    struct Operation;

private:
    protocol::Result<std::string> exchange(const Operation& op, core::HttpAgent& agent,
                                           const core::HttpTimeouts& timeouts, std::string url,
                                           core::HttpHeader credential, std::optional<std::string> body);
    std::string url(std::string_view path) const;

    std::string base_url_;
    SnapshotApiTimeouts timeouts_;
    std::unique_ptr<core::HttpAgent> agent_;
    std::unique_ptr<core::HttpAgent> upload_agent_;
};

}  // namespace krelo::service
