// The local health event log, the command ledger and the runtime heartbeat.
// Events and ledger entries share one machine-wide sequence of numbers.
// Written only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/control_request.h"
#include "protocol/health_projection.h"

namespace krelo::protocol {

enum class LocalHealthCommandStatus { Accepted, Running, Succeeded, Failed, Rejected, Deduped, Expired };
template <>
struct Enum<LocalHealthCommandStatus> {
    static constexpr std::array<std::string_view, 7> wire{"accepted", "running",  "succeeded", "failed",
                                                          "rejected", "deduped", "expired"};
};

// The status of a diagnostics section.
enum class EventStatus { Pending, Running, Waiting, Succeeded, Failed, Skipped };
template <>
struct Enum<EventStatus> {
    static constexpr std::array<std::string_view, 6> wire{"pending",   "running", "waiting",
                                                          "succeeded", "failed",  "skipped"};
};

inline constexpr std::string_view kLocalCommandSchemaVersion = "local_command.v1";
inline constexpr std::string_view kMachineRuntimeHeartbeatSchema = "machine_runtime_heartbeat.v1";
inline constexpr std::string_view kDefaultLaunchdLabel = "local.krelo.service";

// A free JSON value written with the keys of every object in byte order,
// in every form (the last of equal keys kept).
struct SortedJson {
    json::Value value;
    friend bool operator==(const SortedJson&, const SortedJson&) = default;
};
template <>
struct Codec<SortedJson> {
    static void write(json::Sink& sink, const SortedJson& v);
    static Status read(json::Source& src, SortedJson& out);
};

struct LocalHealthEventV1 {
    std::string event_id;
    std::string event_schema_version{kLocalHealthEventSchemaVersion};
    std::string event_type;
    std::string machine_id;
    std::string observed_at;
    std::uint64_t sequence = 0;
    LocalHealthAuthority authority = LocalHealthAuthority::Runtime;
    std::optional<std::string> source_id;
    std::optional<std::string> action_id;
    SortedJson payload{json::Value::object()};
    friend bool operator==(const LocalHealthEventV1&, const LocalHealthEventV1&) = default;
};

struct LocalHealthCommandResultV1 {
    std::string action_id;
    std::string idempotency_key;
    std::string command_schema_version{kLocalCommandSchemaVersion};
    LocalHealthCommandStatus status = LocalHealthCommandStatus::Accepted;
    bool terminal = false;
    std::uint64_t started_projection_revision = 0;
    std::uint64_t completed_projection_revision = 0;
    std::string observed_at;
    std::optional<std::string> error_code;
    std::optional<std::string> message;
    SortedJson result{json::Value::object()};
    friend bool operator==(const LocalHealthCommandResultV1&, const LocalHealthCommandResultV1&) = default;
};

struct MachineRuntimeHeartbeatV1 {
    std::string schema_version{kMachineRuntimeHeartbeatSchema};
    std::string machine_id;
    std::optional<std::string> account_id;
    std::optional<std::string> org_id;
    std::string daemon_version;
    std::optional<std::string> app_bundle_version;
    std::string protocol_version = local_control_protocol_text();
    std::string health_schema_version{kLocalMachineHealthSchemaName};
    std::string executable_path = "unknown";
    InstallOwner install_owner = InstallOwner::Unknown;
    std::string launchd_label{kDefaultLaunchdLabel};
    std::string started_at;
    std::string last_seen_at;
    std::optional<std::string> boot_id;
    std::optional<std::string> session_id;
    std::uint64_t health_projection_revision = 0;
    std::vector<std::string> capabilities;
    friend bool operator==(const MachineRuntimeHeartbeatV1&, const MachineRuntimeHeartbeatV1&) = default;
};

// One above the highest event sequence and ledger completion held, or 1
// when both are empty. Stays at the largest number rather than wrapping to 0.
std::uint64_t next_health_sequence(std::span<const LocalHealthEventV1> events,
                                   std::span<const LocalHealthCommandResultV1> ledger);

// The heartbeat's identity fields taken from the runtime identity, with
// the fallbacks for a missing executable path and launchd label.
MachineRuntimeHeartbeatV1 heartbeat_from_runtime(const RuntimeIdentityV1& runtime, std::string machine_id,
                                                 std::uint64_t health_projection_revision,
                                                 std::vector<std::string> capabilities);

}  // namespace krelo::protocol

KRELO_RECORD(krelo::protocol::LocalHealthEventV1);
KRELO_RECORD(krelo::protocol::LocalHealthCommandResultV1);
KRELO_RECORD(krelo::protocol::MachineRuntimeHeartbeatV1);
