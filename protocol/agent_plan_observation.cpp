/*
 * Maps a plan observation to and from JSON through one table, from which the macro below builds
 * the codec declared in the header. Absent members leave no key behind, unlike the model records,
 * which write null for most of theirs. The two confidences are plain enumerations with no absent
 * state, so they are written every time.
 */
#include "protocol/agent_plan_observation.h"

#include "protocol/record_codec.h"

template <>
struct krelo::protocol::Record<krelo::protocol::AgentStatusPlanObservation> {
    using R = AgentStatusPlanObservation;
    static constexpr std::string_view name = "AgentStatusPlanObservation";
    // An observation with nothing set writes just two keys, billing_identity_confidence and
    // confidence. Reading treats them differently: confidence must be there, so {} is refused,
    // while a missing billing_identity_confidence is accepted. For the optional members a null is
    // as good as a missing key, since the optional codec turns null into an empty value.
    static constexpr auto fields = std::tuple{
        field("observed_at", &R::observed_at, Write::OmitWhenAbsent, Read::Optional),
        field("evidence_method", &R::evidence_method, Write::OmitWhenAbsent, Read::Optional),
        field("source_session_id", &R::source_session_id, Write::OmitWhenAbsent, Read::Optional),
        field("provider", &R::provider, Write::OmitWhenAbsent, Read::Optional),
        field("billing_provider", &R::billing_provider, Write::OmitWhenAbsent, Read::Optional),
        field("model_provider", &R::model_provider, Write::OmitWhenAbsent, Read::Optional),
        field("billing_channel", &R::billing_channel, Write::OmitWhenAbsent, Read::Optional),
        field("auth_mode", &R::auth_mode, Write::OmitWhenAbsent, Read::Optional),
        field("gateway_provider", &R::gateway_provider, Write::OmitWhenAbsent, Read::Optional),
        field("subscription_product", &R::subscription_product, Write::OmitWhenAbsent, Read::Optional),
        field("plan_type", &R::plan_type, Write::OmitWhenAbsent, Read::Optional),
        field("account_label", &R::account_label, Write::OmitWhenAbsent, Read::Optional),
        field("account_id", &R::account_id, Write::OmitWhenAbsent, Read::Optional),
        field("organization_label", &R::organization_label, Write::OmitWhenAbsent, Read::Optional),
        field("organization_id", &R::organization_id, Write::OmitWhenAbsent, Read::Optional),
        field("account_identifier_hash", &R::account_identifier_hash, Write::OmitWhenAbsent, Read::Optional),
        field("organization_identifier_hash", &R::organization_identifier_hash, Write::OmitWhenAbsent,
              Read::Optional),
        field("credential_fingerprint_hash", &R::credential_fingerprint_hash, Write::OmitWhenAbsent, Read::Optional),
        field("billing_identity_evidence", &R::billing_identity_evidence, Write::OmitWhenAbsent, Read::Optional),
        field("billing_identity_confidence", &R::billing_identity_confidence, Write::Always, Read::Defaulted),
        field("confidence", &R::confidence, Write::Always, Read::Required),
        field("is_current", &R::is_current, Write::OmitWhenAbsent, Read::Optional)};
};

// Defines the codec once for the whole program; it belongs in this source file, as a second
// definition elsewhere would break the one-definition rule.
KRELO_RECORD_CODEC(krelo::protocol::AgentStatusPlanObservation);
