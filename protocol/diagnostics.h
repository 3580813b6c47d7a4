// The local diagnostics bundle with its sections, redaction and upload
// reports, and the local uninstall plan and result. Written only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/control_response.h"
#include "protocol/health_events.h"

namespace krelo::protocol {

enum class DiagnosticsUploadStatus { LocalOnly, Uploaded };
template <>
struct Enum<DiagnosticsUploadStatus> {
    // Texts pair with enumerators by position alone: Uploaded has value 1 and so takes wire[1],
    // "uploaded". Reordering one list without the other changes the meaning of the output and
    // still compiles.
    static constexpr std::array<std::string_view, 2> wire{"local_only", "uploaded"};
};

enum class DiagnosticsUploadAuthorization { NotRequested, ConnectedAccount, SupportClaim };
template <>
struct Enum<DiagnosticsUploadAuthorization> {
    // The array length is written by hand. Raising it without adding a text compiles and leaves an
    // empty string at the end.
    static constexpr std::array<std::string_view, 3> wire{"not_requested", "connected_account", "support_claim"};
};

enum class RedactionSurface { Diagnostics, SupportOutput, AgentOutput, SetupError, CommandOutput };
template <>
struct Enum<RedactionSurface> {
    // The texts follow the enumerator order, so SetupError, value 3, is "setup_error".
    static constexpr std::array<std::string_view, 5> wire{"diagnostics", "support_output", "agent_output",
                                                          "setup_error", "command_output"};
};

// CommandOutput exists here and in RedactionSurface with the same text but a different position, 5
// here and 4 there. Never cast one enum to the other.
enum class RedactionCategory { LocalPath, SecretToken, AccountIdentifier, MachineIdentifier, RawPrompt, CommandOutput };
template <>
struct Enum<RedactionCategory> {
    static constexpr std::array<std::string_view, 6> wire{"local_path",         "secret_token", "account_identifier",
                                                          "machine_identifier", "raw_prompt",   "command_output"};
};

inline constexpr std::string_view kDiagnosticsRetentionText =
    "Uploaded diagnostics are retained by Krelo support for 30 days and may be attached to the support request.";

struct DiagnosticsSection {
    std::string name;
    EventStatus status = EventStatus::Pending;
    // The map holds each key once and iterates in key order, so the order in which items were
    // added does not matter. Adding a key again with insert or emplace keeps the first value,
    // while operator[] replaces it.
    std::map<std::string, RedactedValue> items;
    friend bool operator==(const DiagnosticsSection&, const DiagnosticsSection&) = default;
};

// Starts with the disclosure text filled in but not accepted, so acceptance has to be set
// explicitly.
struct DiagnosticsRetentionDisclosure {
    bool accepted = false;
    // Each report holds its own copy of the text. Changing the constant affects records built
    // later, not those already built.
    std::string text{kDiagnosticsRetentionText};
    friend bool operator==(const DiagnosticsRetentionDisclosure&, const DiagnosticsRetentionDisclosure&) = default;
};

// The defaults describe a bundle that has not left the machine: nothing requested, local only,
// approval needed and not given. Code that uploads must set status, approved and authorization
// itself, since no member is derived from another.
struct DiagnosticsUploadReport {
    bool requested = false;
    DiagnosticsUploadStatus status = DiagnosticsUploadStatus::LocalOnly;
    bool approval_required = true;
    bool approved = false;
    DiagnosticsRetentionDisclosure retention;
    DiagnosticsUploadAuthorization authorization = DiagnosticsUploadAuthorization::NotRequested;
    bool support_claim_provided = false;
    // Both upload details stay empty without an upload, which keeps them distinct from an empty
    // string.
    std::optional<std::string> upload_id;
    std::optional<std::string> uploaded_at;
    friend bool operator==(const DiagnosticsUploadReport&, const DiagnosticsUploadReport&) = default;
};

struct RedactionReport {
    // Bump this by hand when the policy changes. It is a plain number, and nothing ties it to the
    // lists below.
    std::uint16_t policy_version = 1;
    std::vector<RedactionSurface> covered_surfaces;
    std::vector<RedactionCategory> redacted_categories;
    std::vector<std::string> redacted_fields;
    std::vector<std::string> preserved_fields;
    friend bool operator==(const RedactionReport&, const RedactionReport&) = default;
};

struct DiagnosticsBundle {
    std::string bundle_id;
    std::string machine_id;
    std::string created_at;
    DiagnosticsUploadReport upload;
    RedactionReport redaction;
    std::vector<DiagnosticsSection> sections;
    friend bool operator==(const DiagnosticsBundle&, const DiagnosticsBundle&) = default;
};

struct UninstallAction {
    std::string action;
    std::string target;
    std::string kind;
    bool requires_confirmation = false;
    bool destructive = false;
    friend bool operator==(const UninstallAction&, const UninstallAction&) = default;
};

// Confirmation starts as required here but as not required on each UninstallAction. The plan's
// flag is not computed from its actions, so whoever fills the plan must keep the two consistent.
struct UninstallPlan {
    std::string plan_id;
    std::string service_label;
    std::string launchd_target;
    std::vector<UninstallAction> actions;
    std::vector<std::string> warnings;
    bool requires_confirmation = true;
    bool cloud_credentials_untouched = true;
    friend bool operator==(const UninstallPlan&, const UninstallPlan&) = default;
};

// Carries its own copy of the plan next to the outcome, so what was intended can be compared with
// the removed and missing paths. The warnings here are separate from those inside plan, and
// neither list is merged into the other.
struct UninstallExecutionResult {
    std::string status;
    UninstallPlan plan;
    std::string credential_status;
    std::vector<std::string> removed_paths;
    std::vector<std::string> missing_paths;
    std::vector<std::string> warnings;
    std::vector<std::string> failed_operations;
    bool cloud_credentials_untouched = true;
    friend bool operator==(const UninstallExecutionResult&, const UninstallExecutionResult&) = default;
};

}  // namespace krelo::protocol

// These lines stand outside the namespace and after the structs, so the full names resolve and the
// types are complete.
KRELO_RECORD(krelo::protocol::DiagnosticsSection);
KRELO_RECORD(krelo::protocol::DiagnosticsRetentionDisclosure);
KRELO_RECORD(krelo::protocol::DiagnosticsUploadReport);
KRELO_RECORD(krelo::protocol::RedactionReport);
KRELO_RECORD(krelo::protocol::DiagnosticsBundle);
KRELO_RECORD(krelo::protocol::UninstallAction);
KRELO_RECORD(krelo::protocol::UninstallPlan);
KRELO_RECORD(krelo::protocol::UninstallExecutionResult);
