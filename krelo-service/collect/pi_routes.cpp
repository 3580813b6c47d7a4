/*
 * Turns a provider name and a model id into a billing route, then turns that route into a status
 * entry and hashed identity hints. PiModelRoute::make checks and trims the pair, guesses the
 * model's vendor from the id, and looks the normalised provider up in a fixed table that fills the
 * billing fields. pi_identity_hints_for_route takes such a route with the parsed credentials and
 * hashes the identifiers that suit its channel and auth mode. pi_model_detail_from_route copies
 * route and hints into one model record. No state is shared, so the only order is route first,
 * then hints, then detail.
 */
#include "krelo-service/collect/pi_routes.h"

#include "krelo-service/collect/codex_credentials.h"
#include "krelo-service/collect/codex_status.h"
#include "krelo-service/collect/plan_identity.h"
#include "protocol/text.h"

namespace krelo::service {

namespace p = protocol;
using p::json::Value;

namespace {

// "Google_Vertex" and "google vertex" both give "google-vertex".
std::string provider_key(std::string_view provider) {
    std::string lowered = p::text::ascii_lower(p::text::trim(provider));
    for (char& c : lowered)
        if (c == '_') c = ' ';
    std::string out;
    // Splitting on white space collapses runs and drops the ends, so "google__vertex" still gives
    // "google-vertex". Hyphens already in the name stay as they are.
    for (auto piece : p::text::split_white_space(lowered)) {
        if (!out.empty()) out += '-';
        out += piece;
    }
    return out;
}

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> options) {
    for (auto o : options)
        if (s == o) return true;
    return false;
}

// route_row fills this by position, so the field order here must match its brace lists; an empty
// brace there leaves the field unset.
struct RouteRow {
    std::optional<std::string> model_provider, billing_provider, billing_channel, auth_mode, gateway_provider,
        subscription_product, source_category;
};

// The key must already have passed through provider_key, since the comparisons are exact. The
// inferred vendor is used where the provider's name does not settle whose model runs, as with
// gateways; the other rows name the vendor outright.
RouteRow route_row(const std::string& key, const std::optional<std::string>& inferred) {
    using S = std::string;
    if (key == "openai") return {S("openai"), S("openai"), S("direct_api"), S("api_key"), {}, {}, S("openai_api_key")};
    if (is_one_of(key, {"google", "google-gemini"}))
        return {S("google"), S("google"), S("direct_api"), S("api_key"), {}, {}, S("google_gemini_api_key")};
    if (key == "google-vertex")
        return {S("google"), S("google"), S("google_vertex"), S("service_account"), {}, {}, S("google_cloud_vertex")};
    if (is_one_of(key, {"anthropic", "claude", "claude-code"}))
        return {S("anthropic"), S("anthropic"), S("subscription"), S("oauth"), {}, S("claude"), S("unknown")};
    if (key == "openai-codex")
        return {S("openai"), S("openai"), S("subscription"), S("oauth"), {}, S("chatgpt"),
                S("chatgpt_openai_subscription")};
    if (key == "github-copilot")
        return {inferred, S("github"), S("subscription"), S("oauth"), {}, S("github_copilot"), S("unknown")};
    if (is_one_of(key, {"azure-openai", "azure-openai-responses"}))
        return {S("openai"), S("openai"), S("azure_openai"), S("api_key"), {}, {}, S("azure_openai")};
    if (is_one_of(key, {"amazon-bedrock", "aws-bedrock"})) {
        // A Bedrock id such as "anthropic.claude-x" is billed as "anthropic". An id that yields no
        // vendor, such as "us.foo", falls back to "amazon", so both vendor fields are set either
        // way.
        S vendor = inferred.value_or("amazon");
        return {vendor, vendor, S("amazon_bedrock"), S("service_account"), {}, {}, S("aws_bedrock")};
    }
    if (key == "openrouter")
        return {inferred, S("openrouter"), S("gateway"), S("api_key"), S("openrouter"), {}, S("gateway")};
    if (key == "vercel-ai-gateway")
        return {inferred, S("vercel_ai_gateway"), S("gateway"), S("api_key"), S("vercel_ai_gateway"), {}, S("gateway")};
    if (is_one_of(key, {"cloudflare-ai-gateway", "cloudflare-workers-ai"}))
        return {inferred, S("cloudflare"), S("gateway"), S("api_key"), S("cloudflare"), {}, S("gateway")};
    // An unlisted provider bills under its own normalised key and is taken as a direct API with a
    // key.
    return {inferred, key, S("direct_api"), S("api_key"), {}, {}, S("unknown")};
}

// The account a Codex subscription entry names, directly or inside one of
// its tokens' claims.
std::optional<std::string> codex_subscription_account(const Value& entry) {
    // An account id written plainly in the entry wins, and no token is decoded then.
    if (auto a = first_json_string(entry, {"accountId", "account_id", "chatgpt_account_id", "chatgptAccountId"}))
        return a;
    // Tokens are tried in this order until one names an account. A token that does not decode, or
    // whose claims hold no account, only passes the turn to the next.
    for (std::string_view key : {"accessToken", "access_token", "idToken", "id_token", "token"}) {
        auto token = first_json_string(entry, {key});
        if (!token) continue;
        auto claims = decode_id_token_claims(*token);
        if (!claims) continue;
        if (auto account = codex_token_account(*claims)) return account;
    }
    return std::nullopt;
}

}  // namespace

// Tests run from known vendor marks to a general prefix rule, and the first match wins. The marks
// searched anywhere in the id see past a region prefix: "us.anthropic.claude-x" gives "anthropic",
// while the prefix rule alone would have stopped at "us".
std::optional<std::string> infer_pi_model_provider_from_model(std::string_view model) {
    const std::string id = p::text::ascii_lower(p::text::trim(model));
    if (id.empty()) return std::nullopt;
    auto has = [&](std::string_view s) { return id.find(s) != std::string::npos; };
    auto starts = [&](std::string_view s) { return id.starts_with(s); };
    if (has("anthropic.") || has("claude")) return "anthropic";
    if (starts("openai.") || starts("gpt-") || starts("o1") || starts("o3") || starts("o4")) return "openai";
    if (starts("google.") || starts("gemini") || has(".gemini")) return "google";
    if (starts("meta.") || has("llama")) return "meta";
    if (starts("mistral.") || has("mistral")) return "mistral";
    if (starts("xai.") || has("grok")) return "xai";
    // For other dotted ids the part before the first dot is taken as the vendor, so
    // "cohere.command" gives "cohere". A region there says nothing about the vendor and gives
    // none.
    if (auto dot = id.find('.'); dot != std::string::npos) {
        std::string prefix = id.substr(0, dot);
        if (is_one_of(prefix, {"us", "eu", "apac", "global"})) return std::nullopt;
        return prefix;
    }
    return std::nullopt;
}

std::optional<PiModelRoute> PiModelRoute::make(std::string_view provider, std::string_view model,
                                               std::optional<std::string_view> thinking_level) {
    auto prov = p::text::trim(provider);
    auto id = p::text::trim(model);
    if (prov.empty() || !looks_like_safe_model_id(id)) return std::nullopt;
    PiModelRoute r;
    r.provider = std::string(prov);
    r.model = std::string(id);
    // A blank level stays unset. Stored as empty text it would differ from "off" and "none", and
    // pi_model_detail_from_route would report thinking as supported.
    if (thinking_level)
        if (auto level = p::text::trim(*thinking_level); !level.empty()) r.thinking_level = std::string(level);
    // Only the table lookup uses the normalised key. The route keeps the caller's trimmed
    // spelling, so "Google_Vertex" stays the provider while its channel becomes "google_vertex".
    RouteRow row = route_row(provider_key(prov), infer_pi_model_provider_from_model(id));
    r.model_provider = std::move(row.model_provider);
    r.billing_provider = std::move(row.billing_provider);
    r.billing_channel = std::move(row.billing_channel);
    r.auth_mode = std::move(row.auth_mode);
    r.gateway_provider = std::move(row.gateway_provider);
    r.subscription_product = std::move(row.subscription_product);
    r.source_category = std::move(row.source_category);
    return r;
}

// Without an auth object, or without an entry for the provider, the hints come back empty with
// Unknown confidence. Otherwise the entry is read for a Codex account, a Vertex project and
// service account, and an API key, each under its own condition, and the evidence is derived from
// what was found.
BillingIdentityHints pi_identity_hints_for_route(const std::optional<Value>& auth, const PiModelRoute& route) {
    BillingIdentityHints hints;
    if (!auth || !auth->is_object()) return hints;
    // The entry is looked up under the lowercased name, then with underscores, then under a
    // broader alias. "google-vertex" tries "google-vertex", "google_vertex" and "google" in that
    // order, so a specific entry wins over the shared one.
    const std::string a = p::text::ascii_lower(p::text::trim(route.provider));
    std::string b = a;
    for (char& c : b)
        if (c == '-') c = '_';
    std::string alias = a;
    if (is_one_of(a, {"vertex", "google-vertex", "google_vertex"})) alias = "google";
    else if (is_one_of(a, {"anthropic-api", "anthropic_api"})) alias = "anthropic";
    else if (is_one_of(a, {"openai-codex", "openai_codex"})) alias = "openai";
    const Value* entry = nullptr;
    // The casts give the braced list one pointer type: a is const while b and alias are not, and a
    // range-for over mixed types would not compile.
    for (const std::string* key : {&a, static_cast<const std::string*>(&b), static_cast<const std::string*>(&alias)})
        if ((entry = auth->find(*key)) != nullptr) break;
    if (entry == nullptr) return hints;

    std::optional<std::string> auth_type;
    // The entry's own type can mark it as key-based even when the route's auth mode says
    // otherwise; the API key step below accepts either sign.
    if (auto t = first_json_string(*entry, {"type", "auth_type", "authType", "auth_method"}))
        auth_type = normalize_plan_type(*t);
    // The billing provider scopes the key's hash. Routes from make have one set, so the fallback
    // matters only for a route filled in by hand.
    const std::string identity_provider = route.billing_provider.value_or(route.provider);

    if (p::text::ascii_iequals(route.provider, "openai-codex") || p::text::ascii_iequals(route.provider, "openai_codex"))
        if (auto account = codex_subscription_account(*entry))
            hints.account_identifier_hash = billing_identity_hash("openai", "account", *account);
    if (route.billing_channel == "google_vertex") {
        if (auto project = first_json_string(
                *entry, {"projectId", "project_id", "quota_project_id", "quotaProjectId", "billing_project"}))
            hints.organization_identifier_hash = billing_identity_hash("google_vertex", "project", *project);
        if (auto sa = first_json_string(*entry, {"client_email", "clientEmail", "service_account", "serviceAccount"}))
            hints.credential_fingerprint_hash = billing_identity_hash("google_vertex", "service_account", *sa);
    }
    if (route.auth_mode == "api_key" || auth_type == "api_key") {
        auto key = first_json_string(*entry, {"key", "api_key", "apiKey", "access_key", "accessKey",
                                              "secret_access_key", "secretAccessKey"});
        // This assigns even when no key is found, so for an entry typed "api_key" it replaces a
        // service account hash set above.
        hints.credential_fingerprint_hash =
            key ? billing_identity_hash(identity_provider, "credential", *key) : std::nullopt;
    }
    // A project hash decides the evidence by itself, whatever else was found. In the other branch
    // no organization hash exists, hence the constant false passed on.
    if (hints.organization_identifier_hash) {
        hints.billing_identity_evidence = "cloud_project_id";
        hints.billing_identity_confidence = p::AgentStatusConfidence::High;
    } else {
        hints.billing_identity_evidence =
            billing_identity_evidence_for(hints.account_identifier_hash.has_value(), false,
                                          hints.credential_fingerprint_hash.has_value());
        // Confidence follows evidence: High when there is any, Unknown when there is none.
        hints.billing_identity_confidence =
            hints.billing_identity_evidence ? p::AgentStatusConfidence::High : p::AgentStatusConfidence::Unknown;
    }
    return hints;
}

p::AgentAvailableModelStatus pi_model_detail_from_route(const PiModelRoute& route,
                                                        std::optional<std::uint64_t> context_window_tokens,
                                                        std::optional<std::uint64_t> max_output_tokens,
                                                        std::optional<bool> supports_thinking,
                                                        std::optional<bool> supports_images,
                                                        const std::optional<BillingIdentityHints>& hints) {
    p::AgentAvailableModelStatus d;
    d.id = route.model;
    d.provider = route.provider;
    d.model_provider = route.model_provider;
    d.billing_provider = route.billing_provider;
    d.billing_channel = route.billing_channel;
    d.auth_mode = route.auth_mode;
    d.gateway_provider = route.gateway_provider;
    d.subscription_product = route.subscription_product;
    d.source_category = route.source_category;
    // Without hints the identity fields keep the record's own defaults.
    if (hints) {
        d.account_identifier_hash = hints->account_identifier_hash;
        d.organization_identifier_hash = hints->organization_identifier_hash;
        d.credential_fingerprint_hash = hints->credential_fingerprint_hash;
        d.billing_identity_evidence = hints->billing_identity_evidence;
        d.billing_identity_confidence = hints->billing_identity_confidence;
    }
    d.context_window_tokens = context_window_tokens;
    d.max_output_tokens = max_output_tokens;
    // An explicit flag wins over the route's level. Failing that, a level of "medium" means true
    // and "off" or "none" means false; with neither, support stays unset rather than false.
    if (supports_thinking)
        d.supports_thinking = supports_thinking;
    else if (route.thinking_level)
        d.supports_thinking = *route.thinking_level != "off" && *route.thinking_level != "none";
    d.supports_images = supports_images;
    return d;
}

}  // namespace krelo::service
