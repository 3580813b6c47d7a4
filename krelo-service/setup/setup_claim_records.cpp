/*
 * Maps the backend's sign-in claim answers between JSON and plain structs. Each Record
 * specialisation ties JSON keys to struct members and says whether a key may be missing; the
 * macros at the end turn these tables into codecs. The completion answer nests the relay-device,
 * user and organisation records, so decoding it runs through their tables as well.
 */
#include "krelo-service/setup/setup_claim_records.h"

#include "protocol/record_codec.h"

template <>
struct krelo::protocol::Record<krelo::service::SetupClaimCreateResponse> {
    using R = krelo::service::SetupClaimCreateResponse;
    static constexpr std::string_view name = "SetupClaimCreateResponse";
    // The tuple's order is part of the format, because an answer may also arrive as a plain array.
    // There ["c","t","u","e"] gives claim_code "c", claim_token "t", claim_url "u" and expires_at
    // "e", so a reordered row would put values in the wrong members.
    static constexpr auto fields = std::tuple{
        field("claim_code", &R::claim_code, Write::Always, Read::Required),
        field("claim_token", &R::claim_token, Write::Always, Read::Required),
        field("claim_url", &R::claim_url, Write::Always, Read::Required),
        field("expires_at", &R::expires_at, Write::Always, Read::Required)};
};

template <>
struct krelo::protocol::Record<krelo::service::SetupClaimCompleteRelayDevice> {
    using R = krelo::service::SetupClaimCompleteRelayDevice;
    static constexpr std::string_view name = "SetupClaimCompleteRelayDevice";
    // An answer may omit machine_id; relay_device_binding then falls back to the machine_id of the
    // enclosing answer.
    static constexpr auto fields = std::tuple{
        field("id", &R::id, Write::Always, Read::Required),
        field("machine_id", &R::machine_id, Write::NullWhenAbsent, Read::Optional),
        field("sources", &R::sources, Write::Always, Read::Required)};
};

template <>
struct krelo::protocol::Record<krelo::service::SetupClaimCompleteUser> {
    using R = krelo::service::SetupClaimCompleteUser;
    static constexpr std::string_view name = "SetupClaimCompleteUser";
    static constexpr auto fields = std::tuple{
        field("id", &R::id, Write::Always, Read::Required),
        field("email", &R::email, Write::Always, Read::Required),
        field("display_name", &R::display_name, Write::NullWhenAbsent, Read::Optional)};
};

template <>
struct krelo::protocol::Record<krelo::service::SetupClaimCompleteOrganization> {
    using R = krelo::service::SetupClaimCompleteOrganization;
    static constexpr std::string_view name = "SetupClaimCompleteOrganization";
    static constexpr auto fields = std::tuple{
        field("id", &R::id, Write::Always, Read::Required),
        field("name", &R::name, Write::Always, Read::Required)};
};

template <>
struct krelo::protocol::Record<krelo::service::SetupClaimCompleteResponse> {
    using R = krelo::service::SetupClaimCompleteResponse;
    static constexpr std::string_view name = "SetupClaimCompleteResponse";
    // relay_device and relay_device_secret are each optional here, so an answer with just one of
    // them still decodes. The rule that they come together is enforced later, by
    // relay_device_binding.
    static constexpr auto fields = std::tuple{
        field("setup_run_id", &R::setup_run_id, Write::Always, Read::Required),
        field("setup_run_token", &R::setup_run_token, Write::Always, Read::Required),
        field("setup_run_token_expires_at", &R::setup_run_token_expires_at, Write::Always, Read::Required),
        field("machine_id", &R::machine_id, Write::NullWhenAbsent, Read::Optional),
        field("relay_device", &R::relay_device, Write::NullWhenAbsent, Read::Optional),
        field("relay_device_secret", &R::relay_device_secret, Write::NullWhenAbsent, Read::Optional),
        field("connected_at", &R::connected_at, Write::Always, Read::Required),
        field("user", &R::user, Write::Always, Read::Required),
        field("organization", &R::organization, Write::Always, Read::Required)};
};

// The OR_SEQUENCE form is what accepts the array layout beside the object layout.
KRELO_RECORD_CODEC_OR_SEQUENCE(krelo::service::SetupClaimCreateResponse);
KRELO_RECORD_CODEC_OR_SEQUENCE(krelo::service::SetupClaimCompleteRelayDevice);
KRELO_RECORD_CODEC_OR_SEQUENCE(krelo::service::SetupClaimCompleteUser);
KRELO_RECORD_CODEC_OR_SEQUENCE(krelo::service::SetupClaimCompleteOrganization);
KRELO_RECORD_CODEC_OR_SEQUENCE(krelo::service::SetupClaimCompleteResponse);
