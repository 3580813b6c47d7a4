/*
 * Builds an OTLP/JSON metrics body holding a single zero-valued data point whose attributes
 * identify a source and a marker, and posts it to the backend. Sending first obtains a relay token
 * for the source, then makes the marker id, puts it in the body and returns that same id once the
 * post succeeds. An error from the token request or the post goes back to the caller unchanged.
 */
#include "krelo-service/sources/verification_marker.h"

#include "krelo-core/clock.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/sources/install_exchanges.h"

namespace krelo::service {
namespace {

using protocol::json::Array;
using protocol::json::Value;

// `value_member` names the typed slot OTLP expects, so a string comes out as {"key": k, "value":
// {"stringValue": v}}.
Value attribute(std::string_view key, std::string_view value_member, Value value) {
    Value inner = Value::object();
    inner.push(std::string(value_member), std::move(value));
    Value a = Value::object();
    a.push("key", std::string(key));
    a.push("value", std::move(inner));
    return a;
}

Value one(std::string_view key, Value element) {
    Value o = Value::object();
    o.push(std::string(key), Value(Array{std::move(element)}));
    return o;
}

}  // namespace

// A negative clock value is written as 0. Two ids for one source within the same millisecond are
// equal.
std::string verification_marker_id(protocol::SourceKind source, std::int64_t epoch_ms) {
    return "m3-" + std::string(protocol::wire_name(source)) + "-" + std::to_string(epoch_ms < 0 ? 0 : epoch_ms);
}

Value verification_marker_body(protocol::SourceKind source, const std::optional<std::string>& setup_run_id,
                               const std::optional<std::string>& machine_id, std::string_view marker_id,
                               const std::optional<std::string>& key_id,
                               const std::optional<std::string>& organization_id) {
    Array attributes;
    attributes.push_back(attribute("krelo.verification", "boolValue", true));
    attributes.push_back(attribute("krelo.source", "stringValue", protocol::wire_name(source)));
    attributes.push_back(attribute("krelo.marker_id", "stringValue", marker_id));
    // An absent value leaves its attribute out altogether, while an empty string is present and
    // still written.
    auto optional = [&](std::string_view key, const std::optional<std::string>& value) {
        if (value) attributes.push_back(attribute(key, "stringValue", *value));
    };
    optional("krelo.setup_run_id", setup_run_id);
    optional("krelo.machine_id", machine_id);
    optional("krelo.key_id", key_id);
    optional("krelo.organization_id", organization_id);

    // OTLP/JSON writes an int64 as a decimal string; keys pushed in sorted order.
    Value point = Value::object();
    point.push("asInt", "0");
    point.push("attributes", Value(std::move(attributes)));
    Value metric = Value::object();
    metric.push("name", "krelo.verification.smoke");
    metric.push("sum", one("dataPoints", std::move(point)));
    // Read from the inside out: each call wraps its element in a one-entry array, as OTLP nests
    // resources, scopes and metrics.
    return one("resourceMetrics", one("scopeMetrics", one("metrics", std::move(metric))));
}

std::expected<std::string, LocalApiError> emit_setup_run_verification_marker(
    std::string_view base_url, protocol::SourceKind source, const std::optional<std::string>& setup_run_id,
    const std::optional<std::string>& machine_id) {
    // Without a token nothing is posted.
    auto token = issue_source_relay_token(base_url, source);
    if (!token) return std::unexpected(std::move(token).error());
    const std::string url = backend_url(base_url, "/v1/metrics");
    std::string marker_id = verification_marker_id(source, core::now_epoch_ms());
    // No key or organization id is passed, so those two attributes are missing from this marker.
    const Value body = verification_marker_body(source, setup_run_id, machine_id, marker_id, std::nullopt, std::nullopt);
    auto sent = backend_post_json_with_timeout(
        url, body, {{"Authorization", "Bearer " + *token}, {"X-Krelo-Verification", "true"}}, kBackendRequestTimeout);
    if (!sent) return std::unexpected(std::move(sent).error());
    return marker_id;
}

}  // namespace krelo::service
