// The OAuth credentials the Codex tool keeps in ~/.codex/auth.json and the
// claims of its ID token. Claims are read as information about the account,
// never as proof: the token's signature is not checked, so nothing here may
// decide access. Tokens stay in memory for one collection and never reach a
// snapshot, a diagnostic or a log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "krelo-core/base64url.h"
#include "protocol/json/value.h"

namespace krelo::service {

// The claim (the vendor's API origin and "/auth") that holds the account,
// plan and workspaces inside a Codex ID token.
inline constexpr std::string_view kCodexAuthClaim = "https://api.openai.com/auth";

struct CodexAuthCredentials {
    std::optional<std::string> access_token;  // exactly as stored
    std::optional<std::string> id_token;      // exactly as stored
    std::optional<std::string> account_id;    // trimmed
};

// None when the file is missing, unreadable, not a regular file, not JSON, or
// holds neither token.
std::optional<CodexAuthCredentials> read_codex_auth_credentials();

// The one strict unpadded base64url decoder.
using core::decode_base64url_unpadded;

// The JSON object of a token's second dot-separated segment (everything
// after the only dot of a two-part token); none when it does not decode.
std::optional<protocol::json::Value> decode_id_token_claims(std::string_view token);

// The vendor auth claim of decoded claims, when it is an object.
const protocol::json::Value* codex_auth_claim(const protocol::json::Value& claims);

// The account a token's claims name: the auth claim's ChatGPT account or
// user id, else the subject.
std::optional<std::string> codex_token_account(const protocol::json::Value& claims);

}  // namespace krelo::service
