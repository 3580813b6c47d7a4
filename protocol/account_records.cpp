/*
 * Holds the field tables by which the account records are written to and read from their wire
 * form. Each Record specialisation gives a type's wire name and a tuple of fields, and each field
 * pairs a key with a member pointer, a Write rule and a Read rule. The codec lines at the end
 * stand after the tables they name. A binding contains a user and an organization, so its wire
 * form also depends on their two tables.
 */
#include "protocol/account_records.h"

#include "protocol/record_codec.h"

template <>
struct krelo::protocol::Record<krelo::protocol::LocalAccountUser> {
    using T = krelo::protocol::LocalAccountUser;
    static constexpr std::string_view name = "LocalAccountUser";
    // Only `display_name` may be missing when a user is read. When it is absent its key is still
    // written, as null.
    static constexpr auto fields = std::tuple{
        field("id", &T::id, Write::Always, Read::Required), field("email", &T::email, Write::Always, Read::Required),
        field("display_name", &T::display_name, Write::NullWhenAbsent, Read::Optional)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::LocalAccountOrganization> {
    using T = krelo::protocol::LocalAccountOrganization;
    static constexpr std::string_view name = "LocalAccountOrganization";
    static constexpr auto fields = std::tuple{field("id", &T::id, Write::Always, Read::Required),
                                              field("name", &T::name, Write::Always, Read::Required)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::LocalAccountBinding> {
    using T = krelo::protocol::LocalAccountBinding;
    static constexpr std::string_view name = "LocalAccountBinding";
    // `state` alone is enough to read a binding. A default binding writes "not_connected" there
    // and null under the other five keys, so the same six keys appear in every state.
    static constexpr auto fields = std::tuple{
        field("state", &T::state, Write::Always, Read::Required),
        field("user", &T::user, Write::NullWhenAbsent, Read::Optional),
        field("organization", &T::organization, Write::NullWhenAbsent, Read::Optional),
        field("connected_at", &T::connected_at, Write::NullWhenAbsent, Read::Optional),
        field("last_refreshed_at", &T::last_refreshed_at, Write::NullWhenAbsent, Read::Optional),
        field("message", &T::message, Write::NullWhenAbsent, Read::Optional)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::AccountBindingState> {
    using T = krelo::protocol::AccountBindingState;
    static constexpr std::string_view name = "AccountBindingState";
    // An absent `matched` is written as null, which keeps it apart from a real false.
    static constexpr auto fields = std::tuple{
        field("expected_account_id", &T::expected_account_id, Write::NullWhenAbsent, Read::Optional),
        field("observed_account_id", &T::observed_account_id, Write::NullWhenAbsent, Read::Optional),
        field("matched", &T::matched, Write::NullWhenAbsent, Read::Optional)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::OrgTelemetryControlState> {
    using T = krelo::protocol::OrgTelemetryControlState;
    static constexpr std::string_view name = "OrgTelemetryControlState";
    // All four flags are required, so a missing one is an error and the member's default false
    // never passes for an answer.
    static constexpr auto fields = std::tuple{
        field("read_only", &T::read_only, Write::Always, Read::Required),
        field("can_mutate_sources", &T::can_mutate_sources, Write::Always, Read::Required),
        field("can_enable_telemetry", &T::can_enable_telemetry, Write::Always, Read::Required),
        field("can_disable_telemetry", &T::can_disable_telemetry, Write::Always, Read::Required)};
};

// A record needs three matching pieces: its KRELO_RECORD line in the header, its table above and
// its line here.
KRELO_RECORD_CODEC(krelo::protocol::LocalAccountUser);
KRELO_RECORD_CODEC(krelo::protocol::LocalAccountOrganization);
KRELO_RECORD_CODEC(krelo::protocol::LocalAccountBinding);
KRELO_RECORD_CODEC(krelo::protocol::AccountBindingState);
KRELO_RECORD_CODEC(krelo::protocol::OrgTelemetryControlState);
