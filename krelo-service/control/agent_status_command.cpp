/*
 * Refreshes the agent status through the daemon and then offers the resulting snapshots to the
 * backend. The command handler picks the source out of the request and turns the answer into JSON,
 * while refresh_agent_status_for does the work and can be called without a command request.
 */
#include "krelo-service/control/agent_status_command.h"

#include "krelo-core/clock.h"
#include "krelo-core/throttled_failure_line.h"
#include "krelo-service/sources/telemetry_configuration.h"
#include "krelo-service/uplink/local_health_upload.h"
#include "krelo-service/uplink/sync_support.h"

namespace krelo::service {

namespace {

constexpr std::int64_t kSnapshotLifetimeMs = 15 * 60 * 1000;

}  // namespace

std::expected<std::vector<protocol::AgentStatusSnapshot>, LocalApiError> refresh_agent_status_for(
    const LocalDaemon& daemon, const LocalClientAuth& auth, std::optional<protocol::SourceKind> source) {
    // Both stamps come from one clock reading, so they lie exactly 900,000 ms apart: captured at
    // 12:00:00, expiring at 12:15:00.
    const std::int64_t now_ms = core::now_epoch_ms();
    std::string captured_at = core::rfc3339_from_epoch_ms(now_ms);
    std::string expires_at = core::rfc3339_from_epoch_ms(now_ms + kSnapshotLifetimeMs);
    if (auto checked = check_caller(daemon, auth); !checked) return std::unexpected(std::move(checked).error());
    auto snapshots = daemon.refresh_agent_status_authorized(source, std::move(captured_at), std::move(expires_at),
                                                            current_telemetry_configuration());
    // A failed refresh ends here, before the upload, so the backend is never offered a missing
    // result.
    if (!snapshots) return snapshots;
    // The refresh stands whether or not the backend took the snapshots.
    if (auto uploaded = upload_agent_status_snapshots(*snapshots); !uploaded) {
        // A client polling through a backend outage would add a line a request.
        static core::ThrottledFailureLine skipped("manual agent status upload skipped: ");
        skipped.report(safe_error(uploaded.error()));
    }
    return snapshots;
}

CommandResult agent_status_refresh_command(const CommandContext& context) {
    // Stays empty when the request names no source, and is passed on that way.
    std::optional<protocol::SourceKind> source;
    if (const auto* c = std::get_if<protocol::command::AgentStatusRefresh>(&context.request.command))
        source = c->source;
    auto snapshots = refresh_agent_status_for(context.daemon, context.auth, source);
    if (!snapshots) return std::unexpected(std::move(snapshots).error());
    return protocol::to_value(*snapshots);
}

}  // namespace krelo::service
