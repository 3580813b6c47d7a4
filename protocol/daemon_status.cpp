/*
 * Maps the five records of the status tree to JSON. Each Record specialization pairs JSON keys
 * with member pointers and gives every key a write and a read policy; the codec lines at the end
 * supply the codecs that work from these tables. DaemonStatus holds the other four records as
 * members, so handling it goes down through their tables too. A member added to one of the structs
 * needs an entry in its tuple as well.
 */
#include "protocol/daemon_status.h"

#include "protocol/record_codec.h"

// The member name is stringified into the JSON key, so renaming a member also renames its key on
// the wire. Each use needs an alias T for the record's own type in scope.
#define KRELO_REQ(key) field(#key, &T::key, Write::Always, Read::Required)
// For optionals whose key stays visible: a relay without an endpoint still shows the key, as null.
#define KRELO_NULLABLE(key) field(#key, &T::key, Write::NullWhenAbsent, Read::Optional)
// For optionals that leave no key behind: a service owner without a detail has no such key at all.
#define KRELO_OMIT(key) field(#key, &T::key, Write::OmitWhenAbsent, Read::Optional)
template <>
struct krelo::protocol::Record<krelo::protocol::MachineIdentity> {
    using T = krelo::protocol::MachineIdentity;
    static constexpr std::string_view name = "MachineIdentity";
    static constexpr auto fields =
        std::tuple{KRELO_REQ(machine_id), KRELO_REQ(installation_id), KRELO_REQ(display_name),
                   KRELO_REQ(hostname),   KRELO_REQ(os),              KRELO_REQ(arch),
                   KRELO_REQ(local_platform_version), KRELO_OMIT(hardware_uuid)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::ServiceOwnerState> {
    using T = krelo::protocol::ServiceOwnerState;
    static constexpr std::string_view name = "ServiceOwnerState";
    static constexpr auto fields =
        std::tuple{KRELO_REQ(daemon_owner), KRELO_REQ(plist_owner),  KRELO_REQ(loaded_owner),
                   KRELO_REQ(client_owner), KRELO_REQ(owner_drift),  KRELO_REQ(plist_exists),
                   KRELO_REQ(launchd_loaded), KRELO_OMIT(repair_command), KRELO_OMIT(detail)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::RelayState> {
    using T = krelo::protocol::RelayState;
    static constexpr std::string_view name = "RelayState";
    static constexpr auto fields = std::tuple{KRELO_REQ(state), KRELO_NULLABLE(endpoint),
                                              KRELO_NULLABLE(last_connected_at), KRELO_NULLABLE(last_error)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::UpdateState> {
    using T = krelo::protocol::UpdateState;
    static constexpr std::string_view name = "UpdateState";
    // Absence shows in two ways here: latest_version and checked_at stay as null, while the other
    // optional members drop out.
    static constexpr auto fields = std::tuple{
        KRELO_REQ(current_version),  KRELO_NULLABLE(latest_version), KRELO_REQ(channel),
        KRELO_REQ(status),           KRELO_REQ(gate),                KRELO_REQ(install_owner),
        KRELO_OMIT(min_supported_version), KRELO_OMIT(min_protocol_version), KRELO_NULLABLE(checked_at),
        KRELO_OMIT(reason),          KRELO_OMIT(download_url),       KRELO_OMIT(build_id),
        KRELO_OMIT(update_command),  KRELO_OMIT(update_instructions)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::DaemonStatus> {
    using T = krelo::protocol::DaemonStatus;
    static constexpr std::string_view name = "DaemonStatus";
    // The two lists spelled out with field() fit none of the macros: they are plain vectors, left
    // out when empty and defaulted on reading. The sources list is a vector too, but its key is
    // always written, even for an empty list.
    static constexpr auto fields = std::tuple{
        KRELO_REQ(protocol_version), KRELO_REQ(daemon_version), KRELO_REQ(machine),  KRELO_REQ(account),
        KRELO_REQ(daemon),           KRELO_REQ(service_owner),  KRELO_REQ(relay),    KRELO_REQ(sources),
        KRELO_REQ(update),           KRELO_OMIT(canonical_health), KRELO_OMIT(runtime_heartbeat),
        field("local_health_events", &T::local_health_events, Write::OmitWhenEmpty, Read::Defaulted),
        field("command_ledger", &T::command_ledger, Write::OmitWhenEmpty, Read::Defaulted),
        KRELO_REQ(generated_at)};
};

#undef KRELO_REQ
#undef KRELO_NULLABLE
#undef KRELO_OMIT

KRELO_RECORD_CODEC(krelo::protocol::MachineIdentity);
KRELO_RECORD_CODEC(krelo::protocol::ServiceOwnerState);
KRELO_RECORD_CODEC(krelo::protocol::RelayState);
KRELO_RECORD_CODEC(krelo::protocol::UpdateState);
KRELO_RECORD_CODEC(krelo::protocol::DaemonStatus);
