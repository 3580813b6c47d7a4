// The daemon status tree: what `status --json` prints and "status" answers.
// Only the release channel is ever read back (from the release manifest).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/account_records.h"
#include "protocol/codec.h"
#include "protocol/control_request.h"
#include "protocol/health_events.h"
#include "protocol/health_projection.h"
#include "protocol/source_health.h"
#include "protocol/stable_message.h"

namespace krelo::protocol {

// Defines the daemon's status as a tree of plain structs with DaemonStatus at the root, and the
// enums they use with their wire texts. Each text table follows the order of its enumerators, and
// text_form indexes such a table directly, so an enumerator and its texts must be added at the
// same position. The structs neither gather nor check anything: defaults stand until a caller sets
// the members. The KRELO_RECORD lines at the end go with the field tables in the source file.
enum class OperatingSystem { Macos, Windows, Linux, Unknown };
template <>
struct Enum<OperatingSystem> {
    static constexpr std::array<std::string_view, 4> wire{"macos", "windows", "linux", "unknown"};
};

enum class DaemonRuntimeState { Running, Starting, Stopping, RepairLocked, Unavailable };
template <>
struct Enum<DaemonRuntimeState> {
    static constexpr std::array<std::string_view, 5> wire{"running", "starting", "stopping", "repair_locked",
                                                          "unavailable"};
    static constexpr std::array<std::string_view, 5> names{"Running", "Starting", "Stopping", "RepairLocked",
                                                           "Unavailable"};
};
// The cast gives the enumerator's position: RepairLocked is 3, and names[3] is "RepairLocked". The
// argument must be one of the five enumerators, since operator[] does not check the index.
constexpr std::string_view text_form(DaemonRuntimeState s) {
    return Enum<DaemonRuntimeState>::names[static_cast<std::size_t>(s)];
}

enum class RelayRuntimeState { Connected, Disconnected, Starting, Stopping, Disabled, Failed, Unknown };
template <>
struct Enum<RelayRuntimeState> {
    static constexpr std::array<std::string_view, 7> wire{"connected", "disconnected", "starting", "stopping",
                                                          "disabled",  "failed",       "unknown"};
};

enum class UpdateStatus { Current, UpdateAvailable, Downloading, Installing, Failed, Unknown };
template <>
struct Enum<UpdateStatus> {
    static constexpr std::array<std::string_view, 6> wire{"current",    "update_available", "downloading",
                                                          "installing", "failed",           "unknown"};
};

enum class UpdateGate { Current, SoftWarn, HardBlock, Unknown };
template <>
struct Enum<UpdateGate> {
    static constexpr std::array<std::string_view, 4> wire{"current", "soft_warn", "hard_block", "unknown"};
};

enum class ReleaseChannel { Dev, Preview, StableCandidate, Stable };
template <>
struct Enum<ReleaseChannel> {
    // The hyphen in "stable-candidate" is part of the wire text, although the multi-word texts of
    // the other enums here use underscores. Bringing it in line would break the reading of a
    // manifest that carries it.
    static constexpr std::array<std::string_view, 4> wire{"dev", "preview", "stable-candidate", "stable"};
    static constexpr std::array<std::string_view, 4> names{"Dev", "Preview", "StableCandidate", "Stable"};
};
constexpr std::string_view text_form(ReleaseChannel c) {
    return Enum<ReleaseChannel>::names[static_cast<std::size_t>(c)];
}

inline constexpr std::string_view kDaemonStatusVersion = "0.1.0";

struct MachineIdentity {
    std::string machine_id;       // "krm_" and 32 hexadecimal digits
    std::string installation_id;  // "kri_" and 32 hexadecimal digits
    std::string display_name;
    std::string hostname;
    // Starts as Macos, not Unknown, so a builder for another system must set it, and likewise
    // arch, explicitly.
    OperatingSystem os = OperatingSystem::Macos;
    std::string arch = "arm64";
    std::string local_platform_version;
    std::optional<std::string> hardware_uuid;
    friend bool operator==(const MachineIdentity&, const MachineIdentity&) = default;
};

struct ServiceOwnerState {
    InstallOwner daemon_owner = InstallOwner::Unknown;
    InstallOwner plist_owner = InstallOwner::Unknown;
    InstallOwner loaded_owner = InstallOwner::Unknown;
    InstallOwner client_owner = InstallOwner::Unknown;
    // Stored as given, not derived from the four owners above: changing an owner alone leaves this
    // flag as it was, so whoever fills the owners must set it too.
    bool owner_drift = false;
    bool plist_exists = false;
    bool launchd_loaded = false;
    std::optional<std::string> repair_command;
    std::optional<std::string> detail;
    friend bool operator==(const ServiceOwnerState&, const ServiceOwnerState&) = default;
};

struct RelayState {
    RelayRuntimeState state = RelayRuntimeState::Unknown;
    std::optional<std::string> endpoint;
    std::optional<std::string> last_connected_at;
    std::optional<StableMessage> last_error;
    friend bool operator==(const RelayState&, const RelayState&) = default;
};

struct UpdateState {
    std::string current_version;
    std::optional<std::string> latest_version;
    ReleaseChannel channel = ReleaseChannel::Stable;
    // The status and the gate each have their own Current and Unknown, and neither is computed
    // from the other, so both must be set.
    UpdateStatus status = UpdateStatus::Unknown;
    UpdateGate gate = UpdateGate::Unknown;
    InstallOwner install_owner = InstallOwner::Unknown;
    std::optional<std::string> min_supported_version;
    // Optional instead of a plain number, so that an unset minimum can be told from version 0.
    std::optional<std::uint16_t> min_protocol_version;
    std::optional<std::string> checked_at;
    std::optional<std::string> reason;
    std::optional<std::string> download_url;
    std::optional<std::string> build_id;
    std::optional<std::string> update_command;
    std::optional<std::string> update_instructions;
    friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

struct DaemonStatus {
    std::uint16_t protocol_version = LOCAL_CONTROL_PROTOCOL_VERSION;
    // Needs the braces: the conversion from string_view to std::string is explicit, so
    // initialising with "=" would not compile.
    std::string daemon_version{kDaemonStatusVersion};
    MachineIdentity machine;
    LocalAccountBinding account;
    // A fresh status says Starting, so it does not claim a running daemon before the real state
    // has been filled in.
    DaemonRuntimeState daemon = DaemonRuntimeState::Starting;
    ServiceOwnerState service_owner;
    RelayState relay;
    std::vector<SourceHealth> sources;
    UpdateState update;
    // These two leave no key when absent, and the two lists below leave none when empty, so a
    // status without health data has none of the four keys.
    std::optional<LocalMachineHealthV1> canonical_health;
    std::optional<MachineRuntimeHeartbeatV1> runtime_heartbeat;
    std::vector<LocalHealthEventV1> local_health_events;
    std::vector<LocalHealthCommandResultV1> command_ledger;
    std::string generated_at;
    // Compares every member, generated_at included, so two snapshots of an unchanged daemon taken
    // at different times are unequal. To find a real change, a caller has to compare the parts or
    // align the times first. Lists must match in order as well as in content.
    friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;
};

}  // namespace krelo::protocol

// These lines stand after the namespace closes and use full names. A new record needs one here,
// plus a Record specialization and a KRELO_RECORD_CODEC line in the source file.
KRELO_RECORD(krelo::protocol::MachineIdentity);
KRELO_RECORD(krelo::protocol::ServiceOwnerState);
KRELO_RECORD(krelo::protocol::RelayState);
KRELO_RECORD(krelo::protocol::UpdateState);
KRELO_RECORD(krelo::protocol::DaemonStatus);
