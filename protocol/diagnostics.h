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
    static constexpr std::array<std::string_view, 2> wire{"local_only", "uploaded"};
};

enum class DiagnosticsUploadAuthorization { NotRequested, ConnectedAccount, SupportClaim };
template <>
struct Enum<DiagnosticsUploadAuthorization> {
    static constexpr std::array<std::string_view, 3> wire{"not_requested", "connected_account", "support_claim"};
};

enum class RedactionSurface { Diagnostics, SupportOutput, AgentOutput, SetupError, CommandOutput };
template <>
struct Enum<RedactionSurface> {
    static constexpr std::array<std::string_view, 5> wire{"diagnostics", "support_output", "agent_output",
                                                          "setup_error", "command_output"};
};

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
    std::map<std::string, RedactedValue> items;
    friend bool operator==(const DiagnosticsSection&, const DiagnosticsSection&) = default;
};

struct DiagnosticsRetentionDisclosure {
    bool accepted = false;
    std::string text{kDiagnosticsRetentionText};
    friend bool operator==(const DiagnosticsRetentionDisclosure&, const DiagnosticsRetentionDisclosure&) = default;
};

struct DiagnosticsUploadReport {
    bool requested = false;
    DiagnosticsUploadStatus status = DiagnosticsUploadStatus::LocalOnly;
    bool approval_required = true;
    bool approved = false;
    DiagnosticsRetentionDisclosure retention;
    DiagnosticsUploadAuthorization authorization = DiagnosticsUploadAuthorization::NotRequested;
    bool support_claim_provided = false;
    std::optional<std::string> upload_id;
    std::optional<std::string> uploaded_at;
    friend bool operator==(const DiagnosticsUploadReport&, const DiagnosticsUploadReport&) = default;
};

struct RedactionReport {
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

#define KRELO_F(key, how) field(#key, &T::key, Write::how, Read::Required)
#define KRELO_OPT(key) field(#key, &T::key, Write::OmitWhenAbsent, Read::Optional)

template <>
struct krelo::protocol::Record<krelo::protocol::DiagnosticsSection> {
    using T = krelo::protocol::DiagnosticsSection;
    static constexpr std::string_view name = "DiagnosticsSection";
    static constexpr auto fields = std::tuple{KRELO_F(name, Always), KRELO_F(status, Always), KRELO_F(items, Always)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::DiagnosticsRetentionDisclosure> {
    using T = krelo::protocol::DiagnosticsRetentionDisclosure;
    static constexpr std::string_view name = "DiagnosticsRetentionDisclosure";
    static constexpr auto fields = std::tuple{KRELO_F(accepted, Always), KRELO_F(text, Always)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::DiagnosticsUploadReport> {
    using T = krelo::protocol::DiagnosticsUploadReport;
    static constexpr std::string_view name = "DiagnosticsUploadReport";
    static constexpr auto fields =
        std::tuple{KRELO_F(requested, Always),     KRELO_F(status, Always),  KRELO_F(approval_required, Always),
                   KRELO_F(approved, Always),      KRELO_F(retention, Always), KRELO_F(authorization, Always),
                   KRELO_F(support_claim_provided, Always), KRELO_OPT(upload_id), KRELO_OPT(uploaded_at)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::RedactionReport> {
    using T = krelo::protocol::RedactionReport;
    static constexpr std::string_view name = "RedactionReport";
    static constexpr auto fields =
        std::tuple{KRELO_F(policy_version, Always), KRELO_F(covered_surfaces, Always),
                   KRELO_F(redacted_categories, Always), KRELO_F(redacted_fields, Always),
                   KRELO_F(preserved_fields, Always)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::DiagnosticsBundle> {
    using T = krelo::protocol::DiagnosticsBundle;
    static constexpr std::string_view name = "DiagnosticsBundle";
    static constexpr auto fields = std::tuple{KRELO_F(bundle_id, Always), KRELO_F(machine_id, Always),
                                              KRELO_F(created_at, Always), KRELO_F(upload, Always),
                                              KRELO_F(redaction, Always),  KRELO_F(sections, Always)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::UninstallAction> {
    using T = krelo::protocol::UninstallAction;
    static constexpr std::string_view name = "UninstallAction";
    static constexpr auto fields = std::tuple{KRELO_F(action, Always), KRELO_F(target, Always), KRELO_F(kind, Always),
                                              KRELO_F(requires_confirmation, Always), KRELO_F(destructive, Always)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::UninstallPlan> {
    using T = krelo::protocol::UninstallPlan;
    static constexpr std::string_view name = "UninstallPlan";
    static constexpr auto fields =
        std::tuple{KRELO_F(plan_id, Always),  KRELO_F(service_label, Always),         KRELO_F(launchd_target, Always),
                   KRELO_F(actions, Always),  KRELO_F(warnings, Always),              KRELO_F(requires_confirmation, Always),
                   KRELO_F(cloud_credentials_untouched, Always)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::UninstallExecutionResult> {
    using T = krelo::protocol::UninstallExecutionResult;
    static constexpr std::string_view name = "UninstallExecutionResult";
    static constexpr auto fields =
        std::tuple{KRELO_F(status, Always),        KRELO_F(plan, Always),          KRELO_F(credential_status, Always),
                   KRELO_F(removed_paths, Always), KRELO_F(missing_paths, Always), KRELO_F(warnings, Always),
                   KRELO_F(failed_operations, Always), KRELO_F(cloud_credentials_untouched, Always)};
};

#undef KRELO_F
#undef KRELO_OPT
