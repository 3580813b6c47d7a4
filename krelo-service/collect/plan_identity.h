// The rules every collector shares for loosely shaped agent JSON and for
// identity: the first usable scalar under alternative keys, secret-named
// members removed, the canonical plan form, one-way identity hashes and the
// current-plan observation of a snapshot.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/agent_status_snapshot.h"
#include "protocol/json/value.h"

namespace krelo::service {

using JsonKeys = std::initializer_list<std::string_view>;

// Depth first: on an object the keys in order (a non-blank text, a number or
// a boolean as text), then every member value in the object's order; on an
// array each element. None for a scalar at the top.
std::optional<std::string> first_json_string(const protocol::json::Value& value, JsonKeys keys);

// A copy without members whose ASCII-lower-cased key contains "token",
// "secret", "password", "key" or "cookie", at any depth.
protocol::json::Value strip_secret_json(const protocol::json::Value& value);

// Trimmed, ASCII lower-cased, white space, "-" and "/" each turned into "_".
std::string normalize_plan_type(std::string_view text);

// SHA-256 hex of "provider:kind:value" (each trimmed, ASCII lower-cased);
// none for a blank value.
std::optional<std::string> billing_identity_hash(std::string_view provider, std::string_view kind,
                                                 std::string_view value);

// The strongest evidence present: credential, then account, then organisation.
std::optional<std::string> billing_identity_evidence_for(bool account_hash, bool organization_hash,
                                                         bool credential_hash);

// Records the snapshot's account as one plan observation, unless it carries
// no plan or identity field.
void append_current_plan_observation(protocol::AgentStatusSnapshot& snapshot);

struct CodexOrganization {
    std::optional<std::string> id;
    std::optional<std::string> title;
    std::optional<std::string> plan;
    bool is_default = false;
};
// None when the entry has neither an id nor a title.
std::optional<CodexOrganization> read_codex_organization(const protocol::json::Value& entry);

}  // namespace krelo::service
