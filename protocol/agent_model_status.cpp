/*
 * Ties the two model records to their JSON form: each table pairs a wire key with a member and
 * says how an absent value is written and whether a missing key is an error. The codec macros at
 * the end turn the tables into the read and write functions that the header declares. One record
 * holds a vector of the other, so its codec runs the other's codec for each list entry.
 */
#include "protocol/agent_model_status.h"

#include "protocol/record_codec.h"

template <>
struct krelo::protocol::Record<krelo::protocol::AgentAvailableModelStatus> {
    using R = AgentAvailableModelStatus;
    static constexpr std::string_view name = "AgentAvailableModelStatus";
    // Route texts, token limits and capability flags are written as null when absent, while the
    // hashes and the evidence are left out. A record with only its id set therefore writes 14 of
    // the 18 keys, 12 of them null.
    static constexpr auto fields = std::tuple{
        field("id", &R::id, Write::Always, Read::Required),
        field("provider", &R::provider, Write::NullWhenAbsent, Read::Optional),
        field("model_provider", &R::model_provider, Write::NullWhenAbsent, Read::Optional),
        field("billing_provider", &R::billing_provider, Write::NullWhenAbsent, Read::Optional),
        field("billing_channel", &R::billing_channel, Write::NullWhenAbsent, Read::Optional),
        field("auth_mode", &R::auth_mode, Write::NullWhenAbsent, Read::Optional),
        field("gateway_provider", &R::gateway_provider, Write::NullWhenAbsent, Read::Optional),
        field("subscription_product", &R::subscription_product, Write::NullWhenAbsent, Read::Optional),
        field("source_category", &R::source_category, Write::NullWhenAbsent, Read::Optional),
        field("account_identifier_hash", &R::account_identifier_hash, Write::OmitWhenAbsent, Read::Optional),
        field("organization_identifier_hash", &R::organization_identifier_hash, Write::OmitWhenAbsent,
              Read::Optional),
        field("credential_fingerprint_hash", &R::credential_fingerprint_hash, Write::OmitWhenAbsent, Read::Optional),
        field("billing_identity_evidence", &R::billing_identity_evidence, Write::OmitWhenAbsent, Read::Optional),
        field("billing_identity_confidence", &R::billing_identity_confidence, Write::Always, Read::Defaulted),
        field("context_window_tokens", &R::context_window_tokens, Write::NullWhenAbsent, Read::Optional),
        field("max_output_tokens", &R::max_output_tokens, Write::NullWhenAbsent, Read::Optional),
        field("supports_thinking", &R::supports_thinking, Write::NullWhenAbsent, Read::Optional),
        field("supports_images", &R::supports_images, Write::NullWhenAbsent, Read::Optional)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::AgentModelStatus> {
    using R = AgentModelStatus;
    static constexpr std::string_view name = "AgentModelStatus";
    // An empty status still writes both lists as []. Reading insists on available_models alone, so
    // input without available_model_details gives an empty detail list, not an error.
    static constexpr auto fields = std::tuple{
        field("active_model", &R::active_model, Write::NullWhenAbsent, Read::Optional),
        field("default_model", &R::default_model, Write::NullWhenAbsent, Read::Optional),
        field("provider", &R::provider, Write::NullWhenAbsent, Read::Optional),
        field("available_models", &R::available_models, Write::Always, Read::Required),
        field("available_model_details", &R::available_model_details, Write::Always, Read::Defaulted),
        field("context_window_tokens", &R::context_window_tokens, Write::NullWhenAbsent, Read::Optional)};
};

// Each macro must follow its table, because a specialisation has to be declared before the first
// use that needs it.
KRELO_RECORD_CODEC(krelo::protocol::AgentAvailableModelStatus);
KRELO_RECORD_CODEC(krelo::protocol::AgentModelStatus);
