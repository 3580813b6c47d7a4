// Inline redaction of free text before it is stored, shown or sent: local
// paths, machine and account identifiers, prompts, secrets and the value
// after an authorisation label become fixed placeholders. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace krelo::core {

std::string redact_inline(std::string_view text);
// True when the word is or carries a secret.
bool looks_like_secret(std::string_view word);
// True for "token", "bearer", "apikey", "api-key", "password", "x-api-key",
// "authorization", in any ASCII case, trimmed and with one trailing ":".
bool is_auth_label(std::string_view word);

}  // namespace krelo::core
