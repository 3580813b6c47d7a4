// The machine's health projection: the verdict with the next action, the
// running daemon's identity, the account binding, one entry per source, the
// blockers and references to the events it rests on. Written only (pretty in
// the status tree, value form in payloads, compact as the upload body).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/account_records.h"
#include "protocol/codec.h"
#include "protocol/control_request.h"
#include "protocol/shared_enums.h"

namespace krelo::protocol {

enum class LocalHealthOverallState { Healthy, Degraded, Blocked, UpgradeRequired, ReconnectRequired, Unknown };
template <>
struct Enum<LocalHealthOverallState> {
    // Position links text and state: ReconnectRequired has value 4 and takes wire[4],
    // "reconnect_required". Add a new state and its text at the same place in both lists and raise
    // the array length.
    static constexpr std::array<std::string_view, 6> wire{"healthy",           "degraded",           "blocked",
                                                          "upgrade_required", "reconnect_required", "unknown"};
};

// Declared from mild to severe, so comparing with < or std::max ranks severities correctly. Keep
// that order when adding one.
enum class LocalHealthSeverity { Info, Warning, Blocking };
template <>
struct Enum<LocalHealthSeverity> {
    static constexpr std::array<std::string_view, 3> wire{"info", "warning", "blocking"};
};

// Says where a piece of health information came from. Events, source entries, blockers and
// evidence share it, so a new value can show up in all four.
enum class LocalHealthAuthority { Runtime, Heartbeat, Backend, Verify, Command, Backfill, Diagnostics, Setup, Reducer };
template <>
struct Enum<LocalHealthAuthority> {
    static constexpr std::array<std::string_view, 9> wire{"runtime", "heartbeat",   "backend", "verify", "command",
                                                          "backfill", "diagnostics", "setup",   "reducer"};
};

enum class LocalHealthAccountState { Connected, ReconnectRequired, NotConnected, ClaimPending, Blocked, Unknown };
template <>
struct Enum<LocalHealthAccountState> {
    // Some texts, such as "reconnect_required" and "blocked", also occur in the overall state but
    // at other positions. Convert between the two enums by name, never by number.
    static constexpr std::array<std::string_view, 6> wire{"connected",     "reconnect_required", "not_connected",
                                                          "claim_pending", "blocked",            "unknown"};
};

enum class LocalHealthSourceState {
    Healthy,
    RepairRequired,
    VerifyFailed,
    PendingSetup,
    Removed,
    DisabledByPolicy,
    Unknown
};
template <>
struct Enum<LocalHealthSourceState> {
    // Seven texts for seven states in declaration order: DisabledByPolicy, value 5, is
    // "disabled_by_policy".
    static constexpr std::array<std::string_view, 7> wire{"healthy", "repair_required",    "verify_failed", "pending_setup",
                                                          "removed", "disabled_by_policy", "unknown"};
};

// This number and the ".v1" in the name below state the same version separately. Neither is built
// from the other, so change them together.
inline constexpr std::uint16_t kLocalMachineHealthSchemaVersion = 1;
inline constexpr std::string_view kLocalMachineHealthSchemaName = "local_machine_health.v1";
inline constexpr std::string_view kHealthProjectionVersion = "health_projection.v1";
// Used as the default both in each event and in the projection's event_schema_version, so the two
// agree unless one is set by hand.
inline constexpr std::string_view kLocalHealthEventSchemaVersion = "local_health_event.v1";

// "local_control.v" and the version in decimal: "local_control.v15" by default.
std::string local_control_protocol_text(std::uint16_t version = LOCAL_CONTROL_PROTOCOL_VERSION);
// Where an executable of this owner lives: "app_bundle" is "app_bundle_helper".
std::string_view service_executable_path_class(InstallOwner owner);

struct LocalHealthOverall {
    // A verdict that nobody filled in reads as unknown with severity info, not as healthy.
    LocalHealthOverallState state = LocalHealthOverallState::Unknown;
    std::optional<std::string> primary_blocker;
    LocalHealthSeverity severity = LocalHealthSeverity::Info;
    std::optional<std::string> next_action;
    friend bool operator==(const LocalHealthOverall&, const LocalHealthOverall&) = default;
};

struct LocalHealthAccountV1 {
    LocalHealthAccountState state = LocalHealthAccountState::Unknown;
    LocalDeviceState device_state = LocalDeviceState::Unknown;
    LocalSetupRunState setup_run_state = LocalSetupRunState::Unknown;
    LocalSetupTokenState setup_token_state = LocalSetupTokenState::Unknown;
    std::optional<std::string> org_role;
    // Empty means that no telemetry controls are known, which differs from controls that are all
    // off.
    std::optional<OrgTelemetryControlState> telemetry_controls;
    friend bool operator==(const LocalHealthAccountV1&, const LocalHealthAccountV1&) = default;
};

struct LocalHealthSourceV1 {
    std::string source_id;
    // Unlike state, this has no unknown default, so an entry whose app is never set passes for a
    // real kind. Set it whenever an entry is built.
    SourceKind app = SourceKind::Codex;
    LocalHealthSourceState state = LocalHealthSourceState::Unknown;
    LocalHealthAuthority authority = LocalHealthAuthority::Runtime;
    std::string authority_at;
    std::optional<std::string> blocking_reason;
    std::optional<std::string> clear_condition;
    std::optional<std::string> next_action;  // upper camel case kind name
    // Each entry has its own revision beside the projection's, and nothing here copies one into
    // the other.
    std::uint64_t projection_revision = 0;
    friend bool operator==(const LocalHealthSourceV1&, const LocalHealthSourceV1&) = default;
};

struct LocalHealthBlockerV1 {
    std::string code;
    // A blocker counts as blocking unless it is lowered on purpose, whereas the overall verdict
    // starts at info.
    LocalHealthSeverity severity = LocalHealthSeverity::Blocking;
    std::string owner;
    LocalHealthAuthority source = LocalHealthAuthority::Runtime;  // an authority, not an agent
    std::string since;
    std::string clear_condition;
    friend bool operator==(const LocalHealthBlockerV1&, const LocalHealthBlockerV1&) = default;
};

// A pointer to an event rather than a copy of it: the event's payload, source and action have to
// be looked up in the log.
struct LocalHealthEvidenceRefV1 {
    std::string event_id;
    std::string event_type;
    LocalHealthAuthority authority = LocalHealthAuthority::Runtime;
    std::string observed_at;
    std::uint64_t sequence = 0;
    friend bool operator==(const LocalHealthEvidenceRefV1&, const LocalHealthEvidenceRefV1&) = default;
};

// What is known of the running daemon. heartbeat_from_runtime copies part of it into the
// heartbeat, so a change to those members reaches both outputs.
struct RuntimeIdentityV1 {
    InstallOwner install_owner = InstallOwner::Unknown;
    std::string daemon_version;
    std::optional<std::string> app_bundle_version;
    std::optional<std::string> cli_version;
    std::optional<std::string> service_version;
    // Absent means no known process, which a plain 0 could not express clearly.
    std::optional<std::uint32_t> service_pid;
    // Matches the default owner, since service_executable_path_class(InstallOwner::Unknown) also
    // gives "unknown". Inside this struct the member hides the function of the same name.
    std::string service_executable_path_class = "unknown";
    std::optional<std::string> service_executable_path;
    std::optional<std::string> service_executable_hash;
    std::optional<std::string> launchd_label;
    std::optional<std::string> launchd_loaded_program_hash;
    std::string started_at;
    std::string last_seen_at;
    std::optional<std::string> boot_id;
    std::optional<std::string> session_id;
    // The three flags start as true, so the code that compares versions, protocols or schemas has
    // to clear them on a mismatch.
    bool version_match = true;
    bool protocol_match = true;
    bool schema_match = true;
    friend bool operator==(const RuntimeIdentityV1&, const RuntimeIdentityV1&) = default;
};

// The version texts fill themselves in, but the machine id, the times and the revisions start
// empty or at 0 and must be set before writing. Copying the struct copies all nested records and
// lists.
struct LocalMachineHealthV1 {
    std::uint16_t schema_version = kLocalMachineHealthSchemaVersion;
    std::string schema_version_name{kLocalMachineHealthSchemaName};
    std::string machine_id;
    std::optional<std::string> device_id;
    std::optional<std::string> org_id;
    std::optional<std::string> user_id;
    std::uint64_t revision = 0;
    std::uint64_t projection_revision = 0;
    // Calls the function each time a projection is built, with the default version, and so gives
    // "local_control.v15".
    std::string protocol_version = local_control_protocol_text();
    std::string projection_version{kHealthProjectionVersion};
    std::string event_schema_version{kLocalHealthEventSchemaVersion};
    std::vector<std::string> capabilities;
    // The three times are plain strings that nothing here parses or orders, so the code filling
    // them must use one format and keep fresh_until after computed_at.
    std::string observed_at;
    std::string computed_at;
    std::string fresh_until;
    LocalHealthOverall overall;
    RuntimeIdentityV1 runtime;
    LocalHealthAccountV1 account;
    std::vector<LocalHealthSourceV1> sources;
    std::vector<LocalHealthBlockerV1> blockers;
    std::vector<LocalHealthEvidenceRefV1> evidence;
    friend bool operator==(const LocalMachineHealthV1&, const LocalMachineHealthV1&) = default;
};

}  // namespace krelo::protocol

// Placed after the namespace closes, where every struct is complete and can be named in full.
KRELO_RECORD(krelo::protocol::LocalHealthOverall);
KRELO_RECORD(krelo::protocol::LocalHealthAccountV1);
KRELO_RECORD(krelo::protocol::LocalHealthSourceV1);
KRELO_RECORD(krelo::protocol::LocalHealthBlockerV1);
KRELO_RECORD(krelo::protocol::LocalHealthEvidenceRefV1);
KRELO_RECORD(krelo::protocol::RuntimeIdentityV1);
KRELO_RECORD(krelo::protocol::LocalMachineHealthV1);
