// The query and approval records that the command records carry, kept apart
// from the command table so neither translation unit grows too slow to build.
#include "protocol/control_request.h"

#include "protocol/record_codec.h"

// Both flags are Read::Required although the struct initialises them to false: an approval that
// leaves one out is an error, not a silent "no". Only support_claim may be missing.
template <>
struct krelo::protocol::Record<krelo::protocol::DiagnosticsUploadApproval> {
    using T = krelo::protocol::DiagnosticsUploadApproval;
    static constexpr std::string_view name = "DiagnosticsUploadApproval";
    static constexpr auto fields = std::tuple{
        field("approved", &T::approved, Write::Always, Read::Required),
        field("retention_disclosure_accepted", &T::retention_disclosure_accepted, Write::Always, Read::Required),
        field("support_claim", &T::support_claim, Write::OmitWhenAbsent, Read::Optional)};
};
// Each entry ties a JSON key to a member and says how it is written and read. A member missing
// from the table would still compile, but would be neither sent nor received, so the table has to
// follow the struct.
template <>
struct krelo::protocol::Record<krelo::protocol::AgentCostsQuery> {
    using T = krelo::protocol::AgentCostsQuery;
    static constexpr std::string_view name = "AgentCostsQuery";
    // The optionals pair OmitWhenAbsent with Optional, so an unset member leaves no key and comes
    // back unset. all_machines is always written, yet may be missing on input, where it falls back
    // to a default. A query with only days = 7 thus goes out with two keys, days and all_machines.
    static constexpr auto fields = std::tuple{
        field("days", &T::days, Write::OmitWhenAbsent, Read::Optional),
        field("range", &T::range, Write::OmitWhenAbsent, Read::Optional),
        field("start_date", &T::start_date, Write::OmitWhenAbsent, Read::Optional),
        field("end_date", &T::end_date, Write::OmitWhenAbsent, Read::Optional),
        field("timezone", &T::timezone, Write::OmitWhenAbsent, Read::Optional),
        field("source", &T::source, Write::OmitWhenAbsent, Read::Optional),
        field("machine_id", &T::machine_id, Write::OmitWhenAbsent, Read::Optional),
        field("source_plan_profile_id", &T::source_plan_profile_id, Write::OmitWhenAbsent, Read::Optional),
        field("bucket", &T::bucket, Write::OmitWhenAbsent, Read::Optional),
        field("mode", &T::mode, Write::OmitWhenAbsent, Read::Optional),
        field("all_machines", &T::all_machines, Write::Always, Read::Defaulted)};
};
// A table of its own rather than one shared with AgentCostsQuery: the entries hold pointers to
// members of this struct, so a key common to both has to be kept in step by hand.
template <>
struct krelo::protocol::Record<krelo::protocol::AgentContextQuery> {
    using T = krelo::protocol::AgentContextQuery;
    static constexpr std::string_view name = "AgentContextQuery";
    // max_tokens follows the same rule as the text members: when unset it is left out, so the
    // receiver can tell "no limit given" from a limit of 0.
    static constexpr auto fields = std::tuple{
        field("days", &T::days, Write::OmitWhenAbsent, Read::Optional),
        field("range", &T::range, Write::OmitWhenAbsent, Read::Optional),
        field("start_date", &T::start_date, Write::OmitWhenAbsent, Read::Optional),
        field("end_date", &T::end_date, Write::OmitWhenAbsent, Read::Optional),
        field("timezone", &T::timezone, Write::OmitWhenAbsent, Read::Optional),
        field("source", &T::source, Write::OmitWhenAbsent, Read::Optional),
        field("machine_id", &T::machine_id, Write::OmitWhenAbsent, Read::Optional),
        field("source_plan_profile_id", &T::source_plan_profile_id, Write::OmitWhenAbsent, Read::Optional),
        field("max_tokens", &T::max_tokens, Write::OmitWhenAbsent, Read::Optional),
        field("all_machines", &T::all_machines, Write::Always, Read::Defaulted)};
};
// The longest of the tables, with seventeen optional keys and the flag. The sort, search and cost
// keys are bound as plain text, so no entry here limits their values.
template <>
struct krelo::protocol::Record<krelo::protocol::AgentSessionsQuery> {
    using T = krelo::protocol::AgentSessionsQuery;
    static constexpr std::string_view name = "AgentSessionsQuery";
    // An unset cursor is left out altogether, which keeps it distinct from an empty string. The
    // same holds for the other text keys.
    static constexpr auto fields = std::tuple{
        field("limit", &T::limit, Write::OmitWhenAbsent, Read::Optional),
        field("cursor", &T::cursor, Write::OmitWhenAbsent, Read::Optional),
        field("range", &T::range, Write::OmitWhenAbsent, Read::Optional),
        field("start_date", &T::start_date, Write::OmitWhenAbsent, Read::Optional),
        field("end_date", &T::end_date, Write::OmitWhenAbsent, Read::Optional),
        field("timezone", &T::timezone, Write::OmitWhenAbsent, Read::Optional),
        field("source", &T::source, Write::OmitWhenAbsent, Read::Optional),
        field("model", &T::model, Write::OmitWhenAbsent, Read::Optional),
        field("billing_provider", &T::billing_provider, Write::OmitWhenAbsent, Read::Optional),
        field("billing_channel", &T::billing_channel, Write::OmitWhenAbsent, Read::Optional),
        field("machine_id", &T::machine_id, Write::OmitWhenAbsent, Read::Optional),
        field("source_plan_profile_id", &T::source_plan_profile_id, Write::OmitWhenAbsent, Read::Optional),
        field("min_cost", &T::min_cost, Write::OmitWhenAbsent, Read::Optional),
        field("max_cost", &T::max_cost, Write::OmitWhenAbsent, Read::Optional),
        field("sort_by", &T::sort_by, Write::OmitWhenAbsent, Read::Optional),
        field("sort_dir", &T::sort_dir, Write::OmitWhenAbsent, Read::Optional),
        field("search", &T::search, Write::OmitWhenAbsent, Read::Optional),
        field("all_machines", &T::all_machines, Write::Always, Read::Defaulted)};
};
// There is no T alias because no entry needs a member pointer.
template <>
struct krelo::protocol::Record<krelo::protocol::AgentRecommendationsQuery> {
    static constexpr std::string_view name = "AgentRecommendationsQuery";
    // An empty tuple: the record has no keys to write and none to look for.
    static constexpr auto fields = std::tuple{};
};
// All ten entries are omitted when absent and there is no flag that is always written, so a
// default-built query writes no keys at all, unlike the costs, context and sessions queries.
template <>
struct krelo::protocol::Record<krelo::protocol::AgentProviderImpactQuery> {
    using T = krelo::protocol::AgentProviderImpactQuery;
    static constexpr std::string_view name = "AgentProviderImpactQuery";
    static constexpr auto fields = std::tuple{
        field("date_from", &T::date_from, Write::OmitWhenAbsent, Read::Optional),
        field("date_to", &T::date_to, Write::OmitWhenAbsent, Read::Optional),
        field("provider", &T::provider, Write::OmitWhenAbsent, Read::Optional),
        field("app", &T::app, Write::OmitWhenAbsent, Read::Optional),
        field("kind", &T::kind, Write::OmitWhenAbsent, Read::Optional),
        field("confidence", &T::confidence, Write::OmitWhenAbsent, Read::Optional),
        field("impact_priority", &T::impact_priority, Write::OmitWhenAbsent, Read::Optional),
        field("status", &T::status, Write::OmitWhenAbsent, Read::Optional),
        field("q", &T::q, Write::OmitWhenAbsent, Read::Optional),
        field("limit", &T::limit, Write::OmitWhenAbsent, Read::Optional)};
};

// These lines stay below the tables, because a Record specialisation has to be seen before code
// that uses it. The list names the same six types as the KRELO_RECORD lines at the end of the
// header.
KRELO_RECORD_CODEC(krelo::protocol::DiagnosticsUploadApproval);
KRELO_RECORD_CODEC(krelo::protocol::AgentCostsQuery);
KRELO_RECORD_CODEC(krelo::protocol::AgentContextQuery);
KRELO_RECORD_CODEC(krelo::protocol::AgentSessionsQuery);
KRELO_RECORD_CODEC(krelo::protocol::AgentRecommendationsQuery);
KRELO_RECORD_CODEC(krelo::protocol::AgentProviderImpactQuery);
