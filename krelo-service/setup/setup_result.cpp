/*
 * Assembles the setup payload from the backend's run detail and the results of the actions run in
 * this request. The detail and the results come in by value, and most of the detail's parts are
 * moved into the payload, so whatever is derived from them has to be computed first.
 */
#include "krelo-service/setup/setup_result.h"

#include "protocol/record_codec.h"

template <>
struct krelo::protocol::Record<krelo::service::SetupActionResult> {
    using R = krelo::service::SetupActionResult;
    static constexpr std::string_view name = "SetupActionResult";
    static constexpr auto fields = std::tuple{
        field("action_id", &R::action_id, Write::Always, Read::Required),
        field("action_type", &R::action_type, Write::Always, Read::Required),
        field("source", &R::source, Write::NullWhenAbsent, Read::Optional),
        field("status", &R::status, Write::Always, Read::Required),
        field("detail", &R::detail, Write::NullWhenAbsent, Read::Optional)};
};

KRELO_RECORD_CODEC(krelo::service::SetupActionResult);

namespace krelo::service {

using protocol::json::Value;

protocol::json::Value setup_result_from_detail(std::string setup_run_id, SetupRunDetailApiResponse detail,
                                               std::vector<SetupActionResult> actions) {
    Value written = Value::array();
    for (const auto& a : actions) written.as_array().push_back(protocol::to_value(a));
    // Runs while detail is still whole; the pushes below move its parts out.
    protocol::json::Array detected = detected_source_entries(detail);
    // Taken before the array is moved into the payload, since the moved-from array no longer has a
    // dependable size.
    const std::size_t count = detected.size();
    Value payload = Value::object();  // keys in sorted order
    payload.push("actions", std::move(written));
    // A default that setup_run overwrites once the payload is built.
    payload.push("claim_code_provided", Value(false));
    payload.push("detected_sources", Value(std::move(detected)));
    // An absent value becomes null, so the payload has the same keys whatever the run's state.
    payload.push("next_action", detail.next_action ? protocol::to_value(*detail.next_action) : Value());
    payload.push("next_question", detail.next_question ? std::move(*detail.next_question) : Value());
    payload.push("setup_claim_url", detail.setup_claim_url ? Value(std::move(*detail.setup_claim_url)) : Value());
    payload.push("setup_run_id", Value(std::move(setup_run_id)));
    payload.push("source_count", Value(static_cast<std::uint64_t>(count)));
    payload.push("status", Value(std::move(detail.run.status)));
    return payload;
}

}  // namespace krelo::service
