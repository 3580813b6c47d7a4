/*
 * Gives the diagnostics and uninstall records their wire form: each Record specialization pairs a
 * record's keys with its members and the rules for writing and reading them. The macros build the
 * entries from member names, so key and member share one spelling. The codec lines at the end take
 * the same records and need the tables declared before them. Bundles, plans and results contain
 * other records of this set, so a change to one table also shows in the output around it.
 */
#include "protocol/diagnostics.h"

#include "protocol/record_codec.h"

// One member name becomes both the quoted key and the member pointer: KRELO_F(status, Always)
// gives field("status", &T::status, Write::Always, Read::Required). Renaming a member therefore
// renames its key on the wire. T must be declared in the specialization before the tuple that uses
// it.
#define KRELO_F(key, how) field(#key, &T::key, Write::how, Read::Required)
// For std::optional members: an empty one leaves its key out, and reading accepts a missing key.
#define KRELO_OPT(key) field(#key, &T::key, Write::OmitWhenAbsent, Read::Optional)
template <>
struct krelo::protocol::Record<krelo::protocol::DiagnosticsSection> {
    using T = krelo::protocol::DiagnosticsSection;
    static constexpr std::string_view name = "DiagnosticsSection";
    // The key "name" stands for T::name, the section's own name. The static name above is the
    // record's type name, and &T::name keeps the two apart.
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
    // Only the two upload details may be missing. The flags and the retention text are written for
    // a bundle that stayed local too.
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
    // plan embeds the whole UninstallPlan, so its warnings and cloud_credentials_untouched sit one
    // level below the result's keys of the same name.
    static constexpr auto fields =
        std::tuple{KRELO_F(status, Always),        KRELO_F(plan, Always),          KRELO_F(credential_status, Always),
                   KRELO_F(removed_paths, Always), KRELO_F(missing_paths, Always), KRELO_F(warnings, Always),
                   KRELO_F(failed_operations, Always), KRELO_F(cloud_credentials_untouched, Always)};
};

#undef KRELO_F
#undef KRELO_OPT

// These lines stay below the tables because an explicit specialization must be declared before the
// first use that would instantiate it.
KRELO_RECORD_CODEC(krelo::protocol::DiagnosticsSection);
KRELO_RECORD_CODEC(krelo::protocol::DiagnosticsRetentionDisclosure);
KRELO_RECORD_CODEC(krelo::protocol::DiagnosticsUploadReport);
KRELO_RECORD_CODEC(krelo::protocol::RedactionReport);
KRELO_RECORD_CODEC(krelo::protocol::DiagnosticsBundle);
KRELO_RECORD_CODEC(krelo::protocol::UninstallAction);
KRELO_RECORD_CODEC(krelo::protocol::UninstallPlan);
KRELO_RECORD_CODEC(krelo::protocol::UninstallExecutionResult);
