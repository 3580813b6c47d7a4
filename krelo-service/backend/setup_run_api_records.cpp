/*
 * Describes how the setup-run records map to JSON and turns a detail's detected sources into JSON
 * entries. Each Record specialisation lists its fields as a key, a member pointer, a write rule
 * and a read rule, and the codec macros below are given the same record types. The run, source and
 * action records are described first because the later ones contain them.
 */
#include "krelo-service/backend/setup_run_api_records.h"

#include "protocol/record_codec.h"

template <>
struct krelo::protocol::Record<krelo::service::SetupRunApiRun> {
    using R = krelo::service::SetupRunApiRun;
    static constexpr std::string_view name = "SetupRunApiRun";
    // {"id":"r1","status":"open"} is a complete run: machine_id stays empty and is written back as
    // "machine_id":null.
    static constexpr auto fields = std::tuple{
        field("id", &R::id, Write::Always, Read::Required),
        field("status", &R::status, Write::Always, Read::Required),
        field("machine_id", &R::machine_id, Write::NullWhenAbsent, Read::Optional)};
};

template <>
struct krelo::protocol::Record<krelo::service::SetupRunSourceApiResponse> {
    using R = krelo::service::SetupRunSourceApiResponse;
    static constexpr std::string_view name = "SetupRunSourceApiResponse";
    // detected is required, so an answer without the flag fails to read instead of passing as an
    // undetected source that detected_source_entries would silently drop. missing_fields is a
    // plain vector with no absent state, so it is defaulted on reading and written as an array
    // even when empty.
    static constexpr auto fields = std::tuple{
        field("source", &R::source, Write::Always, Read::Required),
        field("detected", &R::detected, Write::Always, Read::Required),
        field("readiness_percent", &R::readiness_percent, Write::Always, Read::Required),
        field("state", &R::state, Write::Always, Read::Required),
        field("missing_fields", &R::missing_fields, Write::Always, Read::Defaulted)};
};

template <>
struct krelo::protocol::Record<krelo::service::SetupRunActionApiResponse> {
    using R = krelo::service::SetupRunActionApiResponse;
    static constexpr std::string_view name = "SetupRunActionApiResponse";
    // The id is required because it becomes part of the URL that the action's events are posted
    // to. The source may be absent, and an event then reports it as null.
    static constexpr auto fields = std::tuple{
        field("id", &R::id, Write::Always, Read::Required),
        field("action_type", &R::action_type, Write::Always, Read::Required),
        field("source", &R::source, Write::NullWhenAbsent, Read::Optional)};
};

template <>
struct krelo::protocol::Record<krelo::service::SetupRunDetailApiResponse> {
    using R = krelo::service::SetupRunDetailApiResponse;
    static constexpr std::string_view name = "SetupRunDetailApiResponse";
    // An object holding only "run" is enough: sources reads as empty and the three optional
    // members as absent. Written back, it has all five keys, with [] for sources and null for the
    // others.
    static constexpr auto fields = std::tuple{
        field("run", &R::run, Write::Always, Read::Required),
        field("sources", &R::sources, Write::Always, Read::Defaulted),
        field("next_action", &R::next_action, Write::NullWhenAbsent, Read::Optional),
        field("next_question", &R::next_question, Write::NullWhenAbsent, Read::Optional),
        field("setup_claim_url", &R::setup_claim_url, Write::NullWhenAbsent, Read::Optional)};
};

template <>
struct krelo::protocol::Record<krelo::service::SetupRunNextActionResponse> {
    using R = krelo::service::SetupRunNextActionResponse;
    static constexpr std::string_view name = "SetupRunNextActionResponse";
    // Both {} and {"action":null} read as no queued action, but an action object without its id or
    // action_type fails the whole read.
    static constexpr auto fields = std::tuple{field("action", &R::action, Write::NullWhenAbsent, Read::Optional)};
};

template <>
struct krelo::protocol::Record<krelo::service::SetupRunAttachResponse> {
    using R = krelo::service::SetupRunAttachResponse;
    static constexpr std::string_view name = "SetupRunAttachResponse";
    // The order of this tuple is part of the format, because the array form is matched by
    // position: swapping the first two fields would put the token into setup_run_id.
    static constexpr auto fields = std::tuple{
        field("setup_run_id", &R::setup_run_id, Write::Always, Read::Required),
        field("setup_run_token", &R::setup_run_token, Write::Always, Read::Required),
        field("expires_at", &R::expires_at, Write::Always, Read::Required),
        field("run", &R::run, Write::Always, Read::Required)};
};

// The run, source, action, detail and next-action answers are one JSON
// object each; the attach answer may also come as an array of its fields.
KRELO_RECORD_CODEC(krelo::service::SetupRunApiRun);
KRELO_RECORD_CODEC(krelo::service::SetupRunSourceApiResponse);
KRELO_RECORD_CODEC(krelo::service::SetupRunActionApiResponse);
KRELO_RECORD_CODEC(krelo::service::SetupRunDetailApiResponse);
KRELO_RECORD_CODEC(krelo::service::SetupRunNextActionResponse);
KRELO_RECORD_CODEC_OR_SEQUENCE(krelo::service::SetupRunAttachResponse);

namespace krelo::service {

// With "codex" detected and "pi" not, the result is a single entry for "codex". No sources, or
// none detected, gives an empty array.
protocol::json::Array detected_source_entries(const SetupRunDetailApiResponse& detail) {
    using protocol::json::Value;
    protocol::json::Array entries;
    for (const auto& s : detail.sources) {
        if (!s.detected) continue;
        // Created before the loop so that a source lacking nothing still gets an empty array under
        // the key.
        Value missing = Value::array();
        for (const auto& f : s.missing_fields) missing.as_array().emplace_back(f);
        Value entry = Value::object();  // keys in sorted order
        entry.push("missing_fields", std::move(missing));
        entry.push("readiness_percent", Value(s.readiness_percent));
        entry.push("source", Value(s.source));
        entry.push("state", Value(s.state));
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace krelo::service
