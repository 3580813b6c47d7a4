// The Codex snapshot: the signed-in account from `codex login status` and
// the ID token, the models from `codex debug models --bundled` or the
// configuration, quota windows and credits from the app-server, workspace
// memberships, and the configured runtime defaults.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "protocol/agent_status_snapshot.h"
#include "protocol/json/value.h"

namespace krelo::service {

protocol::AgentStatusSnapshot collect_codex_status(std::string captured_at, std::string expires_at);

// The account a login-status text shows, signed in or out; none when it
// shows neither.
std::optional<protocol::AgentAccountStatus> parse_codex_account_text(std::string_view text);

// The parts of the account an ID token's claims give, before the merge.
struct CodexIdTokenAccount {
    std::optional<std::string> plan;
    std::optional<std::string> account;
    std::optional<std::string> email;
    std::optional<std::string> organization_id;
    std::optional<std::string> organization_label;
    std::optional<std::string> account_identifier_hash;
    std::optional<std::string> organization_identifier_hash;
    std::optional<std::string> billing_identity_evidence;
    std::optional<std::string> subscription_product;
    bool any() const { return plan || account || email || organization_id || organization_label; }
};
CodexIdTokenAccount parse_codex_id_token_account(const protocol::json::Value& claims);

std::string chatgpt_subscription_product(std::string_view plan);

// Every text passing the name test, at any depth; from an object with a
// "slug" member, that slug alone.
void collect_model_names_from_json(const protocol::json::Value& value, std::set<std::string>& names);
bool looks_like_model_name(std::string_view text);
// For provider model ids, which may hold "/": no "\\", no home paths.
bool looks_like_safe_model_id(std::string_view text);

}  // namespace krelo::service
