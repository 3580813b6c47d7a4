/*
 * Rewrites a line of text word by word so that secrets, home paths, identifiers and prompts give
 * way to bracketed placeholders. The text is split at white space, and each word is judged by its
 * trimmed form, often by just the part after its first "=". The tests go from known prefixes and
 * fixed shapes to a general guess at long random strings. The one state carried between words is
 * whether an authentication label has just been seen, after which a looser test applies. Nothing
 * here is kept between calls.
 */
#include "krelo-core/redaction.h"

#include <array>

#include "protocol/text.h"

namespace krelo::core {
namespace {

namespace text = protocol::text;

bool is_trim_char(char c) {
    return c == '"' || c == '\'' || c == '(' || c == ')' || c == ',' || c == ';' || c == '[' || c == ']' ||
           c == '{' || c == '}';
}

// Strips wrapping punctuation at both ends, never inside the word. The result is a view into the
// caller's text, so it must not outlive it. A colon stays, which is why is_auth_label drops one
// itself.
std::string_view trim_word(std::string_view w) {
    while (!w.empty() && is_trim_char(w.front())) w.remove_prefix(1);
    while (!w.empty() && is_trim_char(w.back())) w.remove_suffix(1);
    return w;
}

// Splits at the first "=" only: "a=b=c" gives "b=c", and a word without one is its own value.
std::string_view value_of(std::string_view trimmed) {
    auto eq = trimmed.find('=');
    return eq == std::string_view::npos ? trimmed : trimmed.substr(eq + 1);
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_ident(char c) { return is_alnum(c) || c == '_' || c == '-'; }
bool is_token_symbol(char c) { return c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_'; }
bool is_token_char(char c) { return is_alnum(c) || is_token_symbol(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True for an empty view, so callers check the length as well.
template <class Pred>
bool all_of(std::string_view s, Pred p) {
    for (char c : s)
        if (!p(c)) return false;
    return true;
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
        if (s.starts_with(p)) return true;
    return false;
}

// Needs at least one character after the prefix: "org_42" matches, "org_" alone does not. Prefixes
// must be given in lower case, as the value is.
bool prefixed_identifier(std::string_view lower_value, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
        if (lower_value.size() > p.size() && lower_value.starts_with(p) && all_of(lower_value.substr(p.size()), is_ident))
            return true;
    return false;
}

// The loose test, used just after a label, since ordinary words can pass it: "Authentication" does
// by its mixed case, while "authentication" does not.
bool credential_like(std::string_view value) {
    if (value.size() < 12 || !all_of(value, is_token_char)) return false;
    bool digit_or_symbol = false, upper = false, lower = false;
    for (char c : value) {
        if (is_digit(c) || is_token_symbol(c)) digit_or_symbol = true;
        if (c >= 'A' && c <= 'Z') upper = true;
        if (c >= 'a' && c <= 'z') lower = true;
    }
    return digit_or_symbol || (upper && lower);
}

bool is_jwt(std::string_view value) {
    std::array<std::string_view, 3> parts;
    std::size_t count = 0, start = 0;
    // Runs one step past the end so that the last part is closed like the others.
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || value[i] == '.') {
            // A fourth part is refused here, before it could be written past the array.
            if (count == 3) return false;
            parts[count++] = value.substr(start, i - start);
            start = i + 1;
        }
    }
    if (count != 3 || !parts[0].starts_with("eyJ")) return false;
    for (auto p : parts)
        if (p.size() < 8 || !all_of(p, is_ident)) return false;
    return true;
}

bool long_opaque_token(std::string_view value) {
    if (value.size() < 24 || !all_of(value, is_token_char) || value.find('/') != std::string_view::npos) return false;
    bool digit = false, letter = false;
    std::size_t run = 0, longest = 0;
    for (char c : value) {
        digit |= is_digit(c);
        letter |= is_alpha(c);
        // A symbol resets the run, so a dashed UUID, whose longest group is 12, stays below the 20
        // required and is kept.
        run = is_alnum(c) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return digit && letter && longest >= 20;
}

}  // namespace

bool is_auth_label(std::string_view word) {
    std::string w = text::ascii_lower(trim_word(word));
    if (!w.empty() && w.back() == ':') w.pop_back();
    if (w.empty()) return false;
    for (std::string_view label : {"token", "bearer", "apikey", "api-key", "password", "x-api-key", "authorization"})
        if (w == label) return true;
    return false;
}

bool looks_like_secret(std::string_view word) {
    std::string_view trimmed = trim_word(word);
    auto eq = trimmed.find('=');
    // An empty value ("token=") hides nothing, so the key is then not consulted. Otherwise the key
    // decides alone, by substring and whatever the value: "MY_TOKEN_COUNT=5" counts as secret.
    if (eq != std::string_view::npos && eq + 1 < trimmed.size()) {
        std::string key = text::ascii_lower(trimmed.substr(0, eq));
        for (std::string_view k : {"authorization", "api_key", "apikey", "api-key", "bearer", "client_secret", "cookie",
                                   "password", "passwd", "pwd", "refresh_token", "access_token", "secret", "token",
                                   "otel_exporter_otlp_headers", "ingest_key", "claim_token", "setup_run_token"})
            if (key.find(k) != std::string::npos) return true;
    }
    std::string_view value = value_of(trimmed);
    std::string lower = text::ascii_lower(value);
    if (value.size() >= 3 &&
        starts_with_any(lower, {"sk-", "krelo_", "ghp_", "gho_", "ghs_", "ghu_", "ghr_", "github_pat_", "xoxa-", "xoxb-",
                                "xoxp-", "xoxr-", "xoxs-"}))
        return true;
    // Tested on the value as written, not the lower-case copy, because case is part of this shape:
    // 4 fixed characters and 16 more.
    if (value.size() == 20 && value.starts_with("AKIA") &&
        all_of(value.substr(4), [](char c) { return (c >= 'A' && c <= 'Z') || is_digit(c); }))
        return true;
    if (value.size() == 39 && value.starts_with("AIza") && all_of(value.substr(4), is_ident)) return true;
    if (is_jwt(value)) return true;
    if (value.size() >= 32 && all_of(value, is_hex)) return true;
    return long_opaque_token(value);
}

std::string redact_inline(std::string_view input) {
    std::string out;
    bool after_label = false;
    auto emit = [&](std::string_view piece) {
        if (!out.empty()) out += ' ';
        out += piece;
    };
    for (std::string_view word : text::split_white_space(input)) {
        std::string_view trimmed = trim_word(word);
        if (after_label) {
            // Labels may follow one another: in "Authorization: Bearer abc123def456" both are kept
            // and the third word is still judged as the credential.
            if (is_auth_label(word)) {
                emit(word);
                continue;
            }
            // The label covers one word only. In "token expired" the second word is too short to
            // be a credential, so it is kept and normal rules resume.
            after_label = false;
            emit(looks_like_secret(word) || credential_like(value_of(trimmed)) ? "[REDACTED]" : word);
            continue;
        }
        std::string lower_value = text::ascii_lower(value_of(trimmed));
        // A prompt drops the rest of the text whichever placeholder its
        // first word gets, so prompt words can never follow it out.
        bool prompt = starts_with_any(text::ascii_lower(trimmed), {"prompt=", "raw_prompt=", "user_prompt="});
        // The first match wins and replaces the whole word, key and punctuation included:
        // "cwd=/home/x" becomes "[path]", and so does "token=/home/x", since paths are tested
        // before secrets.
        if (starts_with_any(lower_value, {"/users/", "/home/", "/private/", "~/", "file:/", "c:\\users\\"}))
            emit("[path]");
        else if (prefixed_identifier(lower_value, {"machine_", "install_"}))
            emit("[machine_id]");
        else if (prefixed_identifier(lower_value, {"acct_", "org_", "user_"}))
            emit("[account_id]");
        else if (prompt)
            emit("[prompt]");
        else if (looks_like_secret(word))
            emit("[REDACTED]");
        else if (is_auth_label(word)) {
            emit(word);
            after_label = true;
        } else
            emit(word);
        if (prompt) break;
    }
    return out;
}

}  // namespace krelo::core
