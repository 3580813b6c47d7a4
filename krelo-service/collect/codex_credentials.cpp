#include "krelo-service/collect/codex_credentials.h"

#include "krelo-service/collect/agent_command.h"
#include "krelo-service/collect/plan_identity.h"
#include "protocol/text.h"

namespace krelo::service {

namespace p = protocol;
using p::json::Value;

std::optional<Value> decode_id_token_claims(std::string_view token) {
    auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view rest = token.substr(first + 1);
    std::string_view segment = rest.substr(0, rest.find('.'));
    auto bytes = decode_base64url_unpadded(segment);
    if (!bytes || !p::text::is_valid_utf8(*bytes)) return std::nullopt;
    auto claims = parse_agent_json(*bytes);
    if (!claims || !claims->is_object()) return std::nullopt;
    return claims;
}

const Value* codex_auth_claim(const Value& claims) {
    const Value* claim = claims.is_object() ? claims.find(kCodexAuthClaim) : nullptr;
    return claim != nullptr && claim->is_object() ? claim : nullptr;
}

std::optional<std::string> codex_token_account(const Value& claims) {
    if (const Value* claim = codex_auth_claim(claims))
        if (auto a = first_json_string(*claim, {"chatgpt_account_id", "chatgpt_user_id", "user_id"})) return a;
    return first_json_string(claims, {"sub"});
}

namespace {

std::optional<std::string> stored_token(const Value* tokens, std::string_view key) {
    if (tokens == nullptr || !tokens->is_object()) return std::nullopt;
    const Value* v = tokens->find(key);
    if (v == nullptr || !v->is_string() || p::text::is_blank(v->as_string())) return std::nullopt;
    return v->as_string();
}

}  // namespace

std::optional<CodexAuthCredentials> read_codex_auth_credentials() {
    auto doc = read_agent_json_file(home_path(".codex/auth.json"));
    if (!doc) return std::nullopt;
    const Value* tokens = doc->is_object() ? doc->find("tokens") : nullptr;
    CodexAuthCredentials c;
    c.access_token = stored_token(tokens, "access_token");
    c.id_token = stored_token(tokens, "id_token");
    if (!c.access_token && !c.id_token) return std::nullopt;
    c.account_id = first_json_string(*doc, {"account_id", "chatgpt_account_id"});
    if (!c.account_id && tokens != nullptr) c.account_id = first_json_string(*tokens, {"account_id", "chatgpt_account_id"});
    if (!c.account_id && c.id_token)
        if (auto claims = decode_id_token_claims(*c.id_token)) {
            if (const Value* claim = codex_auth_claim(*claims))
                c.account_id = first_json_string(*claim, {"chatgpt_account_id", "chatgpt_user_id"});
            if (!c.account_id) c.account_id = first_json_string(*claims, {"chatgpt_account_id", "chatgpt_user_id"});
        }
    return c;
}

}  // namespace krelo::service
