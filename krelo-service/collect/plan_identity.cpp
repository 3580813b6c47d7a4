/*
 * Turns loosely shaped agent JSON into optional values and copies a snapshot's account into its
 * plan observations. The lookups rest on first_json_string, which searches a whole tree and leaves
 * the reading of one value to scalar_text; read_codex_organization calls it once per field and
 * sends the plan through normalize_plan_type. No state is kept between calls.
 * append_current_plan_observation copies from the snapshot it extends, so the account, model,
 * capture time and collection method have to be set before it runs.
 */
#include "krelo-service/collect/plan_identity.h"

#include "protocol/agent_account.h"
#include "protocol/json/writer.h"
#include "protocol/text.h"

namespace krelo::service {

namespace p = protocol;
using p::json::Value;

namespace {

// Null, arrays, objects and blank text give none, so the caller moves on to its next key. Zero and
// false are values: they give "0" and "false".
std::optional<std::string> scalar_text(const Value& v) {
    switch (v.kind()) {
    case p::json::Kind::String: {
        auto t = p::text::trim(v.as_string());
        if (t.empty()) return std::nullopt;
        return std::string(t);
    }
    case p::json::Kind::U64: return std::to_string(v.as_u64());
    case p::json::Kind::I64: return std::to_string(v.as_i64());
    case p::json::Kind::F64: {
        std::string out;
        p::json::append_double(out, v.as_f64());
        return out;
    }
    case p::json::Kind::Bool: return std::string(v.as_bool() ? "true" : "false");
    default: return std::nullopt;
    }
}

}  // namespace

// The reader limits nesting, so this recursion is bounded.
std::optional<std::string> first_json_string(const Value& value, JsonKeys keys) {
    if (value.is_array()) {
        for (const auto& e : value.as_array())
            if (auto found = first_json_string(e, keys)) return found;
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    // The keys are tried at this level before going deeper. A match without a usable scalar
    // doesn't end the search: for the key "id", {"id":" ","org":{"id":7}} passes over the blank
    // and finds "7" below.
    for (auto key : keys)
        if (const Value* member = value.find(key))
            if (auto text = scalar_text(*member)) return text;
    for (const auto& [name, member] : value.as_object())
        if (auto found = first_json_string(member, keys)) return found;
    return std::nullopt;
}

Value strip_secret_json(const Value& value) {
    if (value.is_array()) {
        p::json::Array out;
        for (const auto& e : value.as_array()) out.push_back(strip_secret_json(e));
        return Value(std::move(out));
    }
    if (!value.is_object()) return value;
    p::json::Object out;
    for (const auto& [key, member] : value.as_object()) {
        // The match is by substring, so "maxTokens", lowered to "maxtokens", goes too, with
        // everything beneath it. Kept members retain their original spelling.
        const std::string lowered = p::text::ascii_lower(key);
        bool secret = false;
        for (std::string_view fragment : {"token", "secret", "password", "key", "cookie"})
            secret = secret || lowered.find(fragment) != std::string::npos;
        if (!secret) out.emplace_back(key, strip_secret_json(member));
    }
    return Value(std::move(out));
}

std::string normalize_plan_type(std::string_view text) { return p::normalized_plan_type(text).value_or(""); }

std::optional<std::string> billing_identity_hash(std::string_view provider, std::string_view kind,
                                                 std::string_view value) {
    return p::identity_hash(provider, kind, value);
}

std::optional<std::string> billing_identity_evidence_for(bool account_hash, bool organization_hash,
                                                         bool credential_hash) {
    // The order of these tests is the ranking, and it differs from the parameter order: (true,
    // false, true) gives the credential's label, not the account's.
    if (credential_hash) return "credential_fingerprint";
    if (account_hash) return "provider_account_id";
    if (organization_hash) return "organization_identifier";
    return std::nullopt;
}

void append_current_plan_observation(p::AgentStatusSnapshot& snapshot) {
    if (!snapshot.account) return;
    const auto& a = *snapshot.account;
    // Provider, billing channel, auth method and login state don't count here: an account carrying
    // nothing else adds no observation.
    if (!a.subscription_product && !a.plan_type && !a.account_id && !a.account_identifier_hash &&
        !a.organization_identifier_hash && !a.credential_fingerprint_hash && !a.email && !a.organization_id &&
        !a.organization_label)
        return;
    p::AgentStatusPlanObservation o;
    o.observed_at = snapshot.captured_at;
    o.evidence_method = std::string(p::wire_name(snapshot.collection_method));
    o.provider = a.provider;
    o.billing_provider = a.provider;
    if (snapshot.model) o.model_provider = snapshot.model->provider;
    o.billing_channel = a.billing_channel;
    o.auth_mode = a.auth_method;
    o.subscription_product = a.subscription_product;
    o.plan_type = a.plan_type;
    o.account_label = a.email;
    o.account_id = a.account_id;
    o.organization_label = a.organization_label;
    o.organization_id = a.organization_id;
    o.account_identifier_hash = a.account_identifier_hash;
    o.organization_identifier_hash = a.organization_identifier_hash;
    o.credential_fingerprint_hash = a.credential_fingerprint_hash;
    o.billing_identity_evidence = a.billing_identity_evidence;
    o.billing_identity_confidence = a.billing_identity_confidence;
    o.confidence = a.confidence;
    // Being signed in is not enough: at any confidence but High or Medium the observation is still
    // recorded, just not as current.
    o.is_current = a.login_state == p::AgentLoginState::SignedIn &&
                   (a.confidence == p::AgentStatusConfidence::High || a.confidence == p::AgentStatusConfidence::Medium);
    snapshot.plan_observations.push_back(std::move(o));
}

std::optional<CodexOrganization> read_codex_organization(const Value& entry) {
    CodexOrganization org;
    // This search descends, so an entry without an id of its own takes the first one found beneath
    // it.
    org.id = first_json_string(entry, {"id"});
    org.title = first_json_string(entry, {"title", "name", "label"});
    if (auto plan = first_json_string(entry, {"chatgpt_plan_type", "plan_type", "planType", "subscription_plan",
                                              "subscriptionPlan", "tier"}))
        if (auto normal = normalize_plan_type(*plan); !normal.empty()) org.plan = std::move(normal);
    // Read from the entry itself, without descent; a text "true" counts as false.
    if (entry.is_object())
        if (const Value* d = entry.find("is_default")) org.is_default = d->is_bool() && d->as_bool();
    if (!org.id && !org.title) return std::nullopt;
    return org;
}

}  // namespace krelo::service
