/*
 * Defines how the sign-in and control replies appear as JSON, one field table per reply, plus a
 * log form of the sign-in start reply that masks its secrets. The tables carry each key, the
 * member behind it and what happens when the member is absent; the codec lines at the end build on
 * them, so they must come after the tables.
 */
#include "protocol/control_replies.h"

#include "protocol/record_codec.h"

#include <ostream>

namespace krelo::protocol {

std::ostream& operator<<(std::ostream& os, const AuthStartResponse& r) {
    // The secrets are replaced by fixed text, not shortened or hashed, so the output doesn't even
    // reveal whether they are empty. A member added to the struct stays out of this output until
    // it is added here.
    return os << "AuthStartResponse{account=" << wire_name(r.account.state) << ", claim_url=" << r.claim_url
              << ", claim_code=<redacted>, nonce=<redacted>, expires_at=" << r.expires_at << "}";
}

}  // namespace krelo::protocol

template <>
struct krelo::protocol::Record<krelo::protocol::AuthStartResponse> {
    using T = krelo::protocol::AuthStartResponse;
    static constexpr std::string_view name = "AuthStartResponse";
    // Both secrets are ordinary keys in the JSON form; only the printer above masks them.
    static constexpr auto fields = std::tuple{field("account", &T::account, Write::Always, Read::Required),
                                              field("claim_code", &T::claim_code, Write::Always, Read::Required),
                                              field("claim_url", &T::claim_url, Write::Always, Read::Required),
                                              field("nonce", &T::nonce, Write::Always, Read::Required),
                                              field("expires_at", &T::expires_at, Write::Always, Read::Required)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::AuthCompleteResponse> {
    using T = krelo::protocol::AuthCompleteResponse;
    static constexpr std::string_view name = "AuthCompleteResponse";
    static constexpr auto fields = std::tuple{
        field("account", &T::account, Write::Always, Read::Required),
        field("setup_run_id", &T::setup_run_id, Write::Always, Read::Required),
        field("setup_run_token_expires_at", &T::setup_run_token_expires_at, Write::Always, Read::Required),
        field("machine_id", &T::machine_id, Write::NullWhenAbsent, Read::Optional)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::AuthResetResponse> {
    using T = krelo::protocol::AuthResetResponse;
    static constexpr std::string_view name = "AuthResetResponse";
    // Absence takes two forms here. With all three optional members absent, the reply still has
    // `removed_account` as null, but has no `setup_run_id` or `disconnected_at` key at all.
    static constexpr auto fields = std::tuple{
        field("account", &T::account, Write::Always, Read::Required),
        field("removed_account", &T::removed_account, Write::NullWhenAbsent, Read::Optional),
        field("local_only", &T::local_only, Write::Always, Read::Required),
        field("cloud_disconnected", &T::cloud_disconnected, Write::Always, Read::Required),
        field("setup_run_id", &T::setup_run_id, Write::OmitWhenAbsent, Read::Optional),
        field("disconnected_at", &T::disconnected_at, Write::OmitWhenAbsent, Read::Optional),
        field("message", &T::message, Write::Always, Read::Required)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::ControlResult> {
    using T = krelo::protocol::ControlResult;
    static constexpr std::string_view name = "ControlResult";
    // `key_id` is written as null when absent, while `config_preview` and `installation` are left
    // out, so a client must cope with both forms.
    static constexpr auto fields = std::tuple{
        field("action", &T::action, Write::Always, Read::Required),
        field("source", &T::source, Write::Always, Read::Required),
        field("status", &T::status, Write::Always, Read::Required),
        field("key_id", &T::key_id, Write::NullWhenAbsent, Read::Optional),
        field("requires_restart", &T::requires_restart, Write::Always, Read::Required),
        field("message", &T::message, Write::Always, Read::Required),
        field("config_preview", &T::config_preview, Write::OmitWhenAbsent, Read::Optional),
        field("installation", &T::installation, Write::OmitWhenAbsent, Read::Optional)};
};

KRELO_RECORD_CODEC(krelo::protocol::AuthStartResponse);
KRELO_RECORD_CODEC(krelo::protocol::AuthCompleteResponse);
KRELO_RECORD_CODEC(krelo::protocol::AuthResetResponse);
KRELO_RECORD_CODEC(krelo::protocol::ControlResult);
