// The canonical projection of this machine's local health, computed from a
// daemon status alone, and the upload outcome events it rests on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/daemon_status.h"

namespace krelo::service {

// What the projection reads from the running process; tests build their own.
struct ProjectionEnvironment {
    std::optional<std::filesystem::path> executable;
    std::uint32_t pid = 0;
    std::optional<std::string> boot_id;
    std::optional<std::string> session_id;
    std::string now;  // for sources that carry no time of their own
    static ProjectionEnvironment current();
};

enum class UploadOutcomeKind { Succeeded, AuthRejected, BackendUnreachable, ContractRejected };
struct UploadOutcome {
    UploadOutcomeKind kind = UploadOutcomeKind::Succeeded;
    std::string observed_at;
};

std::optional<UploadOutcome> latest_local_health_upload(std::span<const protocol::LocalHealthEventV1> events);
std::vector<std::string> local_health_capabilities(std::span<const protocol::SourceHealth> sources);
protocol::LocalHealthSourceV1 local_health_source_for_status(const protocol::SourceHealth& health, std::uint64_t n,
                                                             const std::string& now);

// Appends one runtime event and replaces the heartbeat and the projection.
void refresh_canonical_local_health(protocol::DaemonStatus& status, const ProjectionEnvironment& env);
void refresh_canonical_local_health(protocol::DaemonStatus& status);

// Records an upload outcome in the state's event log (under the state lock).
void push_local_health_upload_event(std::vector<protocol::LocalHealthEventV1>& events,
                                    std::span<const protocol::LocalHealthCommandResultV1> ledger,
                                    const std::string& machine_id, std::string_view event_type,
                                    std::string_view kind, std::string_view message);

// RFC 3339 in UTC with "Z"; fraction only when there is one.
std::string current_rfc3339_timestamp();

}  // namespace krelo::service
