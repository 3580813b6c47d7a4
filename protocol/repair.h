// Repair actions the daemon proposes for a source (kept in the source's
// state file and read back), and the answers of "repair" and "verify".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/descriptors.h"
#include "protocol/shared_enums.h"
#include "protocol/source_config.h"
#include "protocol/stable_message.h"

namespace krelo::protocol {

// The enumerators have no explicit values, so they run from 0 to 10 and match positions in the
// tables of Enum<RepairActionKind>. Adding, removing or moving one calls for the same change in
// both arrays.
enum class RepairActionKind {
    WriteConfig,
    RotateSecret,
    RestartRelay,
    StartRelay,
    StopRelay,
    VerifyTelemetry,
    ImportHistory,
    RevokeSecret,
    RemoveLocalState,
    RestoreBackup,
    ReauthProvider
};
template <>
struct Enum<RepairActionKind> {
    // One entry too many fails to compile, but one too few leaves an empty string view at the end,
    // so the size and the entries have to be kept in step by hand. Actions are kept in the state
    // file, so changing a text here affects records already written.
    static constexpr std::array<std::string_view, 11> wire{
        "write_config",   "rotate_secret", "restart_relay", "start_relay",        "stop_relay",     "verify_telemetry",
        "import_history", "revoke_secret", "remove_local_state", "restore_backup", "reauth_provider"};
    // Must follow the order of the enumerators just as wire does, since text_form picks from it by
    // position.
    static constexpr std::array<std::string_view, 11> names{
        "WriteConfig",   "RotateSecret", "RestartRelay",     "StartRelay",    "StopRelay",     "VerifyTelemetry",
        "ImportHistory", "RevokeSecret", "RemoveLocalState", "RestoreBackup", "ReauthProvider"};
};
// "WriteConfig": how a kind is shown as plain text.
constexpr std::string_view text_form(RepairActionKind kind) {
    // The enumerator's value is the index: RestoreBackup is 9, and names[9] is "RestoreBackup".
    // The index is not checked here, so kind has to be one of the declared enumerators.
    return Enum<RepairActionKind>::names[static_cast<std::size_t>(kind)];
}

enum class RepairApprovalSurface { None, Terminal, Browser };
template <>
struct Enum<RepairApprovalSurface> {
    // Listed in the order of the enumerators, as in the other wire tables: Terminal is 1 and
    // wire[1] is "terminal".
    static constexpr std::array<std::string_view, 3> wire{"none", "terminal", "browser"};
};

enum class RepairBackupScope { SourceConfig, RelayCredential, LocalState };
template <>
struct Enum<RepairBackupScope> {
    static constexpr std::array<std::string_view, 3> wire{"source_config", "relay_credential", "local_state"};
};

struct RepairActionApproval {
    // A default approval names no surface and claims neither of the two properties below, so code
    // that builds an action has to state them.
    RepairApprovalSurface surface = RepairApprovalSurface::None;
    bool setup_safe = false;
    bool server_backed = false;
    std::string reason;
    // The defaulted comparison covers all members, so a new member joins it by itself. The field
    // list in repair.cpp does not grow that way and has to be extended by hand.
    friend bool operator==(const RepairActionApproval&, const RepairActionApproval&) = default;
};

struct RepairBackupMetadata {
    RepairBackupScope scope = RepairBackupScope::SourceConfig;
    bool required = false;
    bool restore_available = false;
    // From here on the members are optional, and a missing value is written as null rather than
    // left out.
    std::optional<std::string> backup_id;
    std::optional<std::string> target_fingerprint;
    std::optional<SourceOperation> restore_operation;
    std::optional<std::string> detail;
    friend bool operator==(const RepairBackupMetadata&, const RepairBackupMetadata&) = default;
};

struct RepairAction {
    RepairActionKind action = RepairActionKind::WriteConfig;
    std::string title;
    std::string detail;
    // Nothing in this struct ties this flag to approval.surface, so code that fills in an action
    // has to keep the two in agreement.
    bool requires_approval = false;
    bool destructive = false;
    RepairActionApproval approval;
    // No value means that the action carries no backup data at all, which is different from a
    // backup whose required flag is false.
    std::optional<RepairBackupMetadata> backup;
    friend bool operator==(const RepairAction&, const RepairAction&) = default;
};

// ---- the answers of "repair" and "verify" (value form only) ----

enum class RepairPlanStatus { Proposed, Running, Succeeded, Failed, Blocked };
template <>
struct Enum<RepairPlanStatus> {
    static constexpr std::array<std::string_view, 5> wire{"proposed", "running", "succeeded", "failed", "blocked"};
};

enum class RepairAuthorityMode { ServerBackedSetupAction, BrowserApprovalRequired };
template <>
struct Enum<RepairAuthorityMode> {
    static constexpr std::array<std::string_view, 2> wire{"server_backed_setup_action", "browser_approval_required"};
};

enum class SourceVerificationStatus {
    Verified,
    Warning,
    NoFreshTelemetry,
    AccountNotConnected,
    ReconnectRequired,
    Failed
};
template <>
struct Enum<SourceVerificationStatus> {
    // The six entries are laid out in two columns but count row by row: ReconnectRequired is 4 and
    // wire[4] is "reconnect_required".
    static constexpr std::array<std::string_view, 6> wire{"verified",              "warning",
                                                          "no_fresh_telemetry",    "account_not_connected",
                                                          "reconnect_required",    "failed"};
};

struct RepairAuthority {
    // The defaults are the restrictive choice: the mode and browser_approval_required both ask for
    // the browser, and terminal approval is off. The mode and the flags are separate members, so
    // code that changes one has to set the others to match.
    RepairAuthorityMode mode = RepairAuthorityMode::BrowserApprovalRequired;
    bool server_backed = false;
    bool terminal_approval_allowed = false;
    bool browser_approval_required = true;
    std::optional<std::string> setup_run_id;
    StableMessage message;
    friend bool operator==(const RepairAuthority&, const RepairAuthority&) = default;
};

struct RepairPlan {
    std::string plan_id;  // "repair_" and the source's wire name
    std::string machine_id;
    SourceKind source = SourceKind::Codex;
    // A plan counts as a dry run, with status Proposed, until the code that builds it says
    // otherwise.
    bool dry_run = true;
    RepairPlanStatus status = RepairPlanStatus::Proposed;
    RepairAuthority authority;
    std::vector<RepairAction> actions;
    std::string created_at;
    friend bool operator==(const RepairPlan&, const RepairPlan&) = default;
};

// "repair_claude_code".
std::string repair_plan_id(SourceKind source);

// One entry of SourceVerificationResult::route_results. The texts that describe the route are
// optional, so a route about which little was learned can still be reported, with its confidence
// left at Unknown.
struct SourceRouteVerificationResult {
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> model_provider;
    std::optional<std::string> billing_provider;
    std::optional<std::string> billing_channel;
    std::optional<std::string> auth_mode;
    std::optional<std::string> gateway_provider;
    std::optional<std::string> subscription_product;
    std::optional<std::string> source_category;
    std::optional<std::string> account_identifier_hash;
    std::optional<std::string> organization_identifier_hash;
    std::optional<std::string> credential_fingerprint_hash;
    std::optional<std::string> billing_identity_evidence;
    AgentStatusConfidence billing_identity_confidence = AgentStatusConfidence::Unknown;
    // Starts as Failed with verified false, so a result that was never filled in does not read as
    // a success. The two are independent members and have to be set together.
    SourceVerificationStatus status = SourceVerificationStatus::Failed;
    bool verified = false;
    std::uint64_t records_seen = 0;
    std::optional<std::string> last_record_id;
    std::optional<std::string> last_received_at;
    std::optional<std::string> smoke_after;
    bool command_found = false;
    bool command_succeeded = false;
    // Optional because 0 is a real exit status; no value says that none was recorded, which a
    // plain integer could not express.
    std::optional<std::int32_t> exit_status;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> diagnostic;
    std::optional<std::string> error_code;
    // Has three states: true, false, and no value when nothing was determined either way.
    std::optional<bool> local_session_observed;
    StableMessage message;
    friend bool operator==(const SourceRouteVerificationResult&, const SourceRouteVerificationResult&) = default;
};

struct SourceVerificationResult {
    SourceKind source = SourceKind::Codex;
    SourceConfigState config;
    SourceVerificationStatus status = SourceVerificationStatus::Failed;
    bool verified = false;
    std::uint64_t records_seen = 0;
    std::optional<std::string> last_record_id;
    std::optional<std::string> last_received_at;
    std::optional<std::string> smoke_after;
    StableMessage message;
    // May be empty, in which case its key is not written.
    std::vector<SourceRouteVerificationResult> route_results;
    friend bool operator==(const SourceVerificationResult&, const SourceVerificationResult&) = default;
};

}  // namespace krelo::protocol

// These lines stand outside the namespace and use full names. Each has a matching
// KRELO_RECORD_CODEC line in repair.cpp, so a new record type needs both, along with its Record
// specialization.
KRELO_RECORD(krelo::protocol::RepairActionApproval);
KRELO_RECORD(krelo::protocol::RepairBackupMetadata);
KRELO_RECORD(krelo::protocol::RepairAction);
KRELO_RECORD(krelo::protocol::RepairAuthority);
KRELO_RECORD(krelo::protocol::RepairPlan);
KRELO_RECORD(krelo::protocol::SourceRouteVerificationResult);
KRELO_RECORD(krelo::protocol::SourceVerificationResult);
