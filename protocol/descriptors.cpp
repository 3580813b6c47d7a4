/*
 * Gives the JSON shape of collector, operation and source descriptors. A source's table reaches
 * the other two through its operations and collectors lists, so one source becomes one nested
 * object. Each entry names its key and its member separately, and the two must be kept in step by
 * hand.
 */
#include "protocol/descriptors.h"

#include "protocol/record_codec.h"

// The unqualified names inside, such as field and Write, are found in krelo::protocol because the
// specialized template belongs to that namespace, even though the definition stands outside it.
template <>
struct krelo::protocol::Record<krelo::protocol::CollectorDescriptor> {
    using R = CollectorDescriptor;
    static constexpr std::string_view name = "CollectorDescriptor";
    // The operations here are bare SourceOperation values, written as their enum texts, whereas a
    // source's operations are objects with a state and flags. The three lists have no rule for
    // emptiness, so their keys are written for an empty list too.
    static constexpr auto fields = std::tuple{
        field("collector_id", &R::collector_id, Write::Always, Read::Required),
        field("display_name", &R::display_name, Write::Always, Read::Required),
        field("operations", &R::operations, Write::Always, Read::Required),
        field("data_source_kind", &R::data_source_kind, Write::Always, Read::Required),
        field("default_state", &R::default_state, Write::Always, Read::Required),
        field("review_tier", &R::review_tier, Write::Always, Read::Required),
        field("maturity", &R::maturity, Write::Always, Read::Required),
        field("risk_classes", &R::risk_classes, Write::Always, Read::Required),
        field("uploads_raw_content", &R::uploads_raw_content, Write::Always, Read::Required),
        field("emits", &R::emits, Write::Always, Read::Required)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::SourceOperationDescriptor> {
    using R = SourceOperationDescriptor;
    static constexpr std::string_view name = "SourceOperationDescriptor";
    // The reason is the one optional entry: it is written as null when there is none, so the
    // object keeps the same six keys.
    static constexpr auto fields = std::tuple{
        field("operation", &R::operation, Write::Always, Read::Required),
        field("supported", &R::supported, Write::Always, Read::Required),
        field("state", &R::state, Write::Always, Read::Required),
        field("requires_approval", &R::requires_approval, Write::Always, Read::Required),
        field("destructive", &R::destructive, Write::Always, Read::Required),
        field("reason", &R::reason, Write::NullWhenAbsent, Read::Optional)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::SourceDescriptor> {
    using R = SourceDescriptor;
    static constexpr std::string_view name = "SourceDescriptor";
    static constexpr auto fields = std::tuple{
        field("source", &R::source, Write::Always, Read::Required),
        field("display_name", &R::display_name, Write::Always, Read::Required),
        field("operations", &R::operations, Write::Always, Read::Required),
        field("review_tier", &R::review_tier, Write::Always, Read::Required),
        field("maturity", &R::maturity, Write::Always, Read::Required),
        field("collectors", &R::collectors, Write::Always, Read::Required),
        field("local_state_owner", &R::local_state_owner, Write::Always, Read::Required),
        field("telemetry_owner", &R::telemetry_owner, Write::Always, Read::Required),
        field("repair_owner", &R::repair_owner, Write::Always, Read::Required)};
};

// These follow the specializations above because C++ requires an explicit specialization to be
// declared before the first use that would instantiate it.
KRELO_RECORD_CODEC(krelo::protocol::CollectorDescriptor);
KRELO_RECORD_CODEC(krelo::protocol::SourceOperationDescriptor);
KRELO_RECORD_CODEC(krelo::protocol::SourceDescriptor);
