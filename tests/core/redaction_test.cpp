#include "krelo-core/redaction.h"

#include <gtest/gtest.h>

namespace krelo::core {
namespace {

struct Pair {
    std::string in, out;
};

TEST(Redaction, Corpus) {
    const std::string hex32(32, 'a'), dec31(31, '7');
    const std::vector<Pair> corpus{
        {"", ""},
        {" \t\n ", ""},
        {"a   b", "a b"},
        {"a\tb\nc", "a b c"},
        {"see /Users/ada/project/notes.txt now", "see [path] now"},
        {"--home=/home/ada", "[path]"},
        {"path:/Users/ada", "path:/Users/ada"},
        {"C:\\Users\\ada\\x", "[path]"},
        {"machine_abc123", "[machine_id]"},
        {"install_XY-9", "[machine_id]"},
        {"machine_", "machine_"},
        {"machine_a.b", "machine_a.b"},
        {"id=acct_12AB", "[account_id]"},
        {"org_", "org_"},
        {"prompt=hello world again", "[prompt]"},
        {"x prompt=hi y", "x [prompt]"},
        {"RAW_PROMPT=hi", "[prompt]"},
        // A prompt whose first word is a path or identifier still drops the rest.
        {"prompt=/Users/ada/x secret words", "[path]"},
        {"prompt=user_x y", "[account_id]"},
        {"api_key=x", "[REDACTED]"},
        {"password=", "password="},
        {"token: abc", "token: abc"},
        {"Authorization: Bearer abcdefghijk1", "Authorization: Bearer [REDACTED]"},
        {"Authorization: Bearer abcdefghij1", "Authorization: Bearer abcdefghij1"},
        {"Bearer /Users/ada/file", "Bearer [REDACTED]"},
        {"token prompt=hi more", "token prompt=hi more"},
        {"Bearer", "Bearer"},
        {"v=" + hex32, "[REDACTED]"},
        {dec31, dec31},
        {"abcdefghijklmnopqrstuvw1", "[REDACTED]"},
        {"abcdefghij-klmnopqrs-tuv1", "abcdefghij-klmnopqrs-tuv1"},
        {"eyJhbGciO.eyJzdWIiO.signature", "[REDACTED]"},
        {"eyJhbGciO.eyJzdWIiO.signature.extra123", "eyJhbGciO.eyJzdWIiO.signature.extra123"},
        {"eyJhbGciO.eyJzdWI.signature", "eyJhbGciO.eyJzdWI.signature"},
        {"AKIAABCDEFGHIJKLMNOP", "[REDACTED]"},
        {"AKIAABCDEFGHIJKLMNOp", "AKIAABCDEFGHIJKLMNOp"},
        {"(sk-abc),", "[REDACTED]"},
        {"ghp_x xoxb-1 github_pat_z krelo_q", "[REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
        {"AIza" + std::string(35, 'B'), "[REDACTED]"},
        {"plain words stay", "plain words stay"},
    };
    for (const auto& p : corpus) EXPECT_EQ(redact_inline(p.in), p.out) << p.in;
}

TEST(Redaction, AuthLabels) {
    for (std::string w : {"token", "Bearer", "API-KEY:", "(password)", "x-api-key", "authorization:"})
        EXPECT_TRUE(is_auth_label(w)) << w;
    for (std::string w : {"", ":", "tokens", "bearer::", "auth"}) EXPECT_FALSE(is_auth_label(w)) << w;
}

}  // namespace
}  // namespace krelo::core
