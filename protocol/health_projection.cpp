/*
 * Names the control protocol version and the path class of an install owner, and lists the wire
 * keys of the health projection and its parts. LocalMachineHealthV1 is the root: its table refers
 * to the overall verdict, the runtime identity, the account, and the lists of sources, blockers
 * and evidence, each with a table of its own. Keys are typed out as text, so renaming a member
 * leaves the wire format alone as long as its string stays. The tables only map members to keys;
 * consistency between members is up to the code that fills them.
 */
#include "protocol/health_projection.h"

#include "protocol/record_codec.h"

namespace krelo::protocol {

// The number is appended without padding, so 7 gives "local_control.v7" and the largest value
// gives "local_control.v65535". The default argument belongs to the declaration in the header and
// cannot be repeated here.
std::string local_control_protocol_text(std::uint16_t version) { return "local_control.v" + std::to_string(version); }

// Returns views of string literals, which live as long as the program, so callers may keep them.
// The texts are chosen one by one and need not match the owner's name: AppBundle gives
// "app_bundle_helper".
std::string_view service_executable_path_class(InstallOwner owner) {
    switch (owner) {
    case InstallOwner::Homebrew: return "homebrew";
    case InstallOwner::HostedInstaller: return "hosted_installer";
    case InstallOwner::AppBundle: return "app_bundle_helper";
    case InstallOwner::Dev: return "dev";
    // Leaves the switch for the shared return below. With no default label, a compiler that checks
    // enum switches can point out an owner added later without a case.
    case InstallOwner::Unknown: break;
    }
    // Also reached by a value outside the enumerators, such as one cast from a number.
    return "unknown";
}

}  // namespace krelo::protocol

template <>
struct krelo::protocol::Record<krelo::protocol::LocalHealthOverall> {
    using T = krelo::protocol::LocalHealthOverall;
    static constexpr std::string_view name = "LocalHealthOverall";
    // A machine without a blocker or a next step has neither key, so readers must test for
    // presence instead of comparing with an empty string.
    static constexpr auto fields = std::tuple{
        field("state", &T::state, Write::Always, Read::Required),
        field("primary_blocker", &T::primary_blocker, Write::OmitWhenAbsent, Read::Optional),
        field("severity", &T::severity, Write::Always, Read::Required),
        field("next_action", &T::next_action, Write::OmitWhenAbsent, Read::Optional)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::LocalHealthAccountV1> {
    using T = krelo::protocol::LocalHealthAccountV1;
    static constexpr std::string_view name = "LocalHealthAccountV1";
    // The four states are always written, so an undetermined one shows as its own value rather
    // than as a gap. The role and the telemetry controls have no such value and are left out when
    // not known.
    static constexpr auto fields = std::tuple{
        field("state", &T::state, Write::Always, Read::Required),
        field("device_state", &T::device_state, Write::Always, Read::Required),
        field("setup_run_state", &T::setup_run_state, Write::Always, Read::Required),
        field("setup_token_state", &T::setup_token_state, Write::Always, Read::Required),
        field("org_role", &T::org_role, Write::OmitWhenAbsent, Read::Optional),
        field("telemetry_controls", &T::telemetry_controls, Write::OmitWhenAbsent, Read::Optional)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::LocalHealthSourceV1> {
    using T = krelo::protocol::LocalHealthSourceV1;
    static constexpr std::string_view name = "LocalHealthSourceV1";
    // The reason, the clear condition and the next action are independent optionals. Any of them
    // may appear without the others, so a reader cannot infer one from another.
    static constexpr auto fields = std::tuple{
        field("source_id", &T::source_id, Write::Always, Read::Required),
        field("app", &T::app, Write::Always, Read::Required),
        field("state", &T::state, Write::Always, Read::Required),
        field("authority", &T::authority, Write::Always, Read::Required),
        field("authority_at", &T::authority_at, Write::Always, Read::Required),
        field("blocking_reason", &T::blocking_reason, Write::OmitWhenAbsent, Read::Optional),
        field("clear_condition", &T::clear_condition, Write::OmitWhenAbsent, Read::Optional),
        field("next_action", &T::next_action, Write::OmitWhenAbsent, Read::Optional),
        field("projection_revision", &T::projection_revision, Write::Always, Read::Required)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::LocalHealthBlockerV1> {
    using T = krelo::protocol::LocalHealthBlockerV1;
    static constexpr std::string_view name = "LocalHealthBlockerV1";
    // Here clear_condition is required, unlike in a source entry: a blocker has to say what ends
    // it. The key "source" holds an authority, the same enum that a source entry writes under
    // "authority".
    static constexpr auto fields = std::tuple{
        field("code", &T::code, Write::Always, Read::Required),
        field("severity", &T::severity, Write::Always, Read::Required),
        field("owner", &T::owner, Write::Always, Read::Required),
        field("source", &T::source, Write::Always, Read::Required),
        field("since", &T::since, Write::Always, Read::Required),
        field("clear_condition", &T::clear_condition, Write::Always, Read::Required)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::LocalHealthEvidenceRefV1> {
    using T = krelo::protocol::LocalHealthEvidenceRefV1;
    static constexpr std::string_view name = "LocalHealthEvidenceRefV1";
    // These five keys carry the same names as in LocalHealthEventV1, which lets a reader match a
    // reference to its event by event_id or sequence. The payload is not repeated here.
    static constexpr auto fields = std::tuple{
        field("event_id", &T::event_id, Write::Always, Read::Required),
        field("event_type", &T::event_type, Write::Always, Read::Required),
        field("authority", &T::authority, Write::Always, Read::Required),
        field("observed_at", &T::observed_at, Write::Always, Read::Required),
        field("sequence", &T::sequence, Write::Always, Read::Required)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::RuntimeIdentityV1> {
    using T = krelo::protocol::RuntimeIdentityV1;
    static constexpr std::string_view name = "RuntimeIdentityV1";
    // What may be undetermined is optional and left out, such as the process id, the hashes or the
    // launchd label. The three match flags are plain booleans and always written, so a reader
    // cannot tell a flag left at its default from one that was checked.
    static constexpr auto fields = std::tuple{
        field("install_owner", &T::install_owner, Write::Always, Read::Required),
        field("daemon_version", &T::daemon_version, Write::Always, Read::Required),
        field("app_bundle_version", &T::app_bundle_version, Write::OmitWhenAbsent, Read::Optional),
        field("cli_version", &T::cli_version, Write::OmitWhenAbsent, Read::Optional),
        field("service_version", &T::service_version, Write::OmitWhenAbsent, Read::Optional),
        field("service_pid", &T::service_pid, Write::OmitWhenAbsent, Read::Optional),
        field("service_executable_path_class", &T::service_executable_path_class, Write::Always, Read::Required),
        field("service_executable_path", &T::service_executable_path, Write::OmitWhenAbsent, Read::Optional),
        field("service_executable_hash", &T::service_executable_hash, Write::OmitWhenAbsent, Read::Optional),
        field("launchd_label", &T::launchd_label, Write::OmitWhenAbsent, Read::Optional),
        field("launchd_loaded_program_hash", &T::launchd_loaded_program_hash, Write::OmitWhenAbsent, Read::Optional),
        field("started_at", &T::started_at, Write::Always, Read::Required),
        field("last_seen_at", &T::last_seen_at, Write::Always, Read::Required),
        field("boot_id", &T::boot_id, Write::OmitWhenAbsent, Read::Optional),
        field("session_id", &T::session_id, Write::OmitWhenAbsent, Read::Optional),
        field("version_match", &T::version_match, Write::Always, Read::Required),
        field("protocol_match", &T::protocol_match, Write::Always, Read::Required),
        field("schema_match", &T::schema_match, Write::Always, Read::Required)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::LocalMachineHealthV1> {
    using T = krelo::protocol::LocalMachineHealthV1;
    static constexpr std::string_view name = "LocalMachineHealthV1";
    // The schema appears twice, as a number in schema_version and as text in schema_version_name,
    // and revision stands beside projection_revision. Readers may rely on either of a pair, so
    // update both. The device, organization and user ids are left out when empty.
    static constexpr auto fields = std::tuple{
        field("schema_version", &T::schema_version, Write::Always, Read::Required),
        field("schema_version_name", &T::schema_version_name, Write::Always, Read::Required),
        field("machine_id", &T::machine_id, Write::Always, Read::Required),
        field("device_id", &T::device_id, Write::OmitWhenAbsent, Read::Optional),
        field("org_id", &T::org_id, Write::OmitWhenAbsent, Read::Optional),
        field("user_id", &T::user_id, Write::OmitWhenAbsent, Read::Optional),
        field("revision", &T::revision, Write::Always, Read::Required),
        field("projection_revision", &T::projection_revision, Write::Always, Read::Required),
        field("protocol_version", &T::protocol_version, Write::Always, Read::Required),
        field("projection_version", &T::projection_version, Write::Always, Read::Required),
        field("event_schema_version", &T::event_schema_version, Write::Always, Read::Required),
        field("capabilities", &T::capabilities, Write::Always, Read::Required),
        field("observed_at", &T::observed_at, Write::Always, Read::Required),
        field("computed_at", &T::computed_at, Write::Always, Read::Required),
        field("fresh_until", &T::fresh_until, Write::Always, Read::Required),
        field("overall", &T::overall, Write::Always, Read::Required),
        field("runtime", &T::runtime, Write::Always, Read::Required),
        field("account", &T::account, Write::Always, Read::Required),
        field("sources", &T::sources, Write::Always, Read::Required),
        field("blockers", &T::blockers, Write::Always, Read::Required),
        field("evidence", &T::evidence, Write::Always, Read::Required)};
};

// The root comes last, after the records it contains. All of these must follow the Record
// specializations above.
KRELO_RECORD_CODEC(krelo::protocol::LocalHealthOverall);
KRELO_RECORD_CODEC(krelo::protocol::LocalHealthAccountV1);
KRELO_RECORD_CODEC(krelo::protocol::LocalHealthSourceV1);
KRELO_RECORD_CODEC(krelo::protocol::LocalHealthBlockerV1);
KRELO_RECORD_CODEC(krelo::protocol::LocalHealthEvidenceRefV1);
KRELO_RECORD_CODEC(krelo::protocol::RuntimeIdentityV1);
KRELO_RECORD_CODEC(krelo::protocol::LocalMachineHealthV1);
