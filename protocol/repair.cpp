/*
 * Builds the id of a repair plan and lists, for seven record types, which members are written and
 * read under which keys. Each Record specialization pairs a type name with a tuple of field
 * entries; an entry holds the key, a pointer to the member, one policy for writing and one for
 * reading. Three macros cover the common policy pairs, so that an entry needs only the member
 * name. Records nest: a plan holds an authority and actions, and an action holds an approval and
 * may hold a backup. The codec lines at the end come after the specializations they name.
 */
#include "protocol/repair.h"

#include "protocol/record_codec.h"

namespace krelo::protocol {

// The id depends on the source alone, so two plans for the same source carry the same id.
// SourceKind::Pi gives "repair_pi".
std::string repair_plan_id(SourceKind source) { return "repair_" + std::string(wire_name(source)); }

}  // namespace krelo::protocol

// The key text is made from the member name by #key, so renaming a member also renames its key,
// which then no longer matches records already stored. T is looked up where the macro is expanded,
// which is why each Record below declares it ahead of its fields.
#define KRELO_REQ(key) field(#key, &T::key, Write::Always, Read::Required)
// For optionals whose key stays in the output, with null standing for no value.
#define KRELO_NULLABLE(key) field(#key, &T::key, Write::NullWhenAbsent, Read::Optional)
// Differs from KRELO_NULLABLE only in writing: an empty optional leaves its key out. Moving a
// member from one macro to the other changes the output but not the reading policy.
#define KRELO_OMIT(key) field(#key, &T::key, Write::OmitWhenAbsent, Read::Optional)
template <>
struct krelo::protocol::Record<krelo::protocol::RepairActionApproval> {
    using T = krelo::protocol::RepairActionApproval;
    static constexpr std::string_view name = "RepairActionApproval";
    static constexpr auto fields =
        std::tuple{KRELO_REQ(surface), KRELO_REQ(setup_safe), KRELO_REQ(server_backed), KRELO_REQ(reason)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::RepairBackupMetadata> {
    using T = krelo::protocol::RepairBackupMetadata;
    static constexpr std::string_view name = "RepairBackupMetadata";
    static constexpr auto fields =
        std::tuple{KRELO_REQ(scope),          KRELO_REQ(required),
                   KRELO_REQ(restore_available), KRELO_NULLABLE(backup_id),
                   KRELO_NULLABLE(target_fingerprint), KRELO_NULLABLE(restore_operation),
                   KRELO_NULLABLE(detail)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::RepairAction> {
    using T = krelo::protocol::RepairAction;
    static constexpr std::string_view name = "RepairAction";
    // An action without a backup has no backup key at all; the other six keys are required when
    // reading.
    static constexpr auto fields =
        std::tuple{KRELO_REQ(action),      KRELO_REQ(title),    KRELO_REQ(detail), KRELO_REQ(requires_approval),
                   KRELO_REQ(destructive), KRELO_REQ(approval), KRELO_OMIT(backup)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::RepairAuthority> {
    using T = krelo::protocol::RepairAuthority;
    static constexpr std::string_view name = "RepairAuthority";
    static constexpr auto fields =
        std::tuple{KRELO_REQ(mode),       KRELO_REQ(server_backed), KRELO_REQ(terminal_approval_allowed),
                   KRELO_REQ(browser_approval_required), KRELO_OMIT(setup_run_id), KRELO_REQ(message)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::RepairPlan> {
    using T = krelo::protocol::RepairPlan;
    static constexpr std::string_view name = "RepairPlan";
    static constexpr auto fields =
        std::tuple{KRELO_REQ(plan_id),   KRELO_REQ(machine_id), KRELO_REQ(source),  KRELO_REQ(dry_run),
                   KRELO_REQ(status),    KRELO_REQ(authority),  KRELO_REQ(actions), KRELO_REQ(created_at)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::SourceRouteVerificationResult> {
    using T = krelo::protocol::SourceRouteVerificationResult;
    static constexpr std::string_view name = "SourceRouteVerificationResult";
    // The three hashes and the billing evidence are left out when they have no value, while the
    // other optionals are written as null.
    static constexpr auto fields = std::tuple{
        KRELO_NULLABLE(provider),          KRELO_NULLABLE(model),
        KRELO_NULLABLE(model_provider),    KRELO_NULLABLE(billing_provider),
        KRELO_NULLABLE(billing_channel),   KRELO_NULLABLE(auth_mode),
        KRELO_NULLABLE(gateway_provider),  KRELO_NULLABLE(subscription_product),
        KRELO_NULLABLE(source_category),   KRELO_OMIT(account_identifier_hash),
        KRELO_OMIT(organization_identifier_hash), KRELO_OMIT(credential_fingerprint_hash),
        KRELO_OMIT(billing_identity_evidence),    KRELO_REQ(billing_identity_confidence),
        KRELO_REQ(status),                 KRELO_REQ(verified),
        KRELO_REQ(records_seen),           KRELO_NULLABLE(last_record_id),
        KRELO_NULLABLE(last_received_at),  KRELO_NULLABLE(smoke_after),
        KRELO_REQ(command_found),          KRELO_REQ(command_succeeded),
        KRELO_NULLABLE(exit_status),       KRELO_REQ(duration_ms),
        KRELO_NULLABLE(diagnostic),        KRELO_NULLABLE(error_code),
        KRELO_NULLABLE(local_session_observed), KRELO_REQ(message)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::SourceVerificationResult> {
    using T = krelo::protocol::SourceVerificationResult;
    static constexpr std::string_view name = "SourceVerificationResult";
    // route_results is spelled out because no macro has its pair of policies: an empty list is
    // left out, and a missing key reads back as the default, which is an empty list, so the round
    // trip keeps it.
    static constexpr auto fields = std::tuple{
        KRELO_REQ(source),  KRELO_REQ(config),        KRELO_REQ(status),         KRELO_REQ(verified),
        KRELO_REQ(records_seen), KRELO_NULLABLE(last_record_id), KRELO_NULLABLE(last_received_at),
        KRELO_NULLABLE(smoke_after), KRELO_REQ(message),
        field("route_results", &T::route_results, Write::OmitWhenEmpty, Read::Defaulted)};
};

#undef KRELO_REQ
#undef KRELO_NULLABLE
#undef KRELO_OMIT

KRELO_RECORD_CODEC(krelo::protocol::RepairActionApproval);
KRELO_RECORD_CODEC(krelo::protocol::RepairBackupMetadata);
KRELO_RECORD_CODEC(krelo::protocol::RepairAction);
KRELO_RECORD_CODEC(krelo::protocol::RepairAuthority);
KRELO_RECORD_CODEC(krelo::protocol::RepairPlan);
KRELO_RECORD_CODEC(krelo::protocol::SourceRouteVerificationResult);
KRELO_RECORD_CODEC(krelo::protocol::SourceVerificationResult);
