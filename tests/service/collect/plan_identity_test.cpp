// The shared rules for loosely shaped agent JSON: key searches, secret
// stripping, plan and identity forms, lenient numbers and times, and the
// ID-token claims.
#include <gtest/gtest.h>

#include "krelo-service/collect/agent_command.h"
#include "krelo-service/collect/codex_credentials.h"
#include "krelo-service/collect/json_fields.h"
#include "krelo-service/collect/plan_identity.h"
#include "protocol/json/writer.h"
#include "service/collect/fake_agents.h"

namespace krelo::service {
namespace {

namespace p = protocol;
using p::json::Value;

// Runs small literal documents through the helpers that read agent JSON and compares the results
// with values worked out by hand. Most tests parse their text with json(), which records a failure
// for a broken literal and carries on with an empty value, so the remaining checks still run. The
// helpers build on each other: a search by key finds a value, which is then normalised, hashed or
// converted to a number or time. The tests share no state and can run in any order.
Value json(std::string_view text) {
    auto v = parse_agent_json(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

TEST(PlanIdentity, FirstJsonStringSearchesKeysThenMembersInKeyOrder) {
    struct Case {
        const char* doc;
        JsonKeys keys;
        std::optional<std::string> expected;
    };
    // A blank or null value does not count as found, so the search goes deeper. A match at the
    // current level beats a nested one even if the nested one is written first. Among members, "a"
    // is searched before "b", which gives "1" and not "2". Numbers and booleans come back as text,
    // and a bare text or number at the top has no key to match.
    const Case cases[] = {
        {R"({"email":"  ","a":{"email":"x@y.z"}})", {"email"}, "x@y.z"},
        {R"({"b":{"id":2},"a":{"id":1}})", {"id"}, "1"},
        {R"({"loggedIn":true})", {"status", "loggedIn"}, "true"},
        {R"({"n":3})", {"n"}, "3"},
        {R"({"n":-7})", {"n"}, "-7"},
        {R"({"n":1.5})", {"n"}, "1.5"},
        {R"({"s":null,"z":{"s":"deep"}})", {"s"}, "deep"},
        {R"({"deep":{"status":"inner"},"status":"outer"})", {"status"}, "outer"},
        {R"([{"x":1},{"y":"2"}])", {"y"}, "2"},
        {R"("top")", {"top"}, std::nullopt},
        {R"(42)", {"x"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(first_json_string(json(c.doc), c.keys), c.expected);
    }
}

// Names are matched by the words they contain, in either case, so even "monkey" goes because it
// contains "key". The type of the value plays no part: the empty tokens object is dropped as well.
TEST(PlanIdentity, StripSecretJsonDropsSecretNamedMembersAtAnyDepth) {
    auto stripped = strip_secret_json(
        json(R"({"accessToken":"t","name":"n","nested":[{"Cookie":"c","id":1}],"monkey":1,"tokens":{},)"
             R"("set-cookie":"s","apiKey":"k","password_hint":"p","client_secret":"x"})"));
    EXPECT_EQ(p::json::to_compact(stripped), R"({"name":"n","nested":[{"id":1}]})");
}

TEST(PlanIdentity, PlanTypesAndIdentityHashes) {
    EXPECT_EQ(normalize_plan_type("\tTeam-Plan\n"), "team_plan");
    EXPECT_EQ(normalize_plan_type("MAX"), "max");
    EXPECT_EQ(normalize_plan_type("\xc3\x89-x"), "\xc3\x89_x");  // only ASCII letters change case
    // Each separator is replaced by itself, so two spaces give two underscores.
    EXPECT_EQ(normalize_plan_type("Max  20x"), "max__20x");
    EXPECT_EQ(normalize_plan_type("pro/team"), "pro_team");
    EXPECT_EQ(normalize_plan_type(""), "");

    // A blank identifier must give no hash, or unrelated accounts without an id would appear to
    // share one.
    EXPECT_EQ(billing_identity_hash("anthropic", "account", "   "), std::nullopt);
    // The parts are trimmed and lower-cased before hashing, so ids that differ only in case or
    // outer spaces get the same hash.
    auto h = billing_identity_hash(" Anthropic", "ACCOUNT", " U-42 ");
    EXPECT_EQ(h, billing_identity_hash("anthropic", "account", "u-42"));
    // SHA-256 of "anthropic:account:u-42".
    EXPECT_EQ(h, "ea2e2343dfab842cffe8fdd5b3df04ae2e7d32ec2a6172714ad623f7150bf1f8");

    // The third flag outranks the first, and the first outranks the second; with none set there is
    // no evidence to name.
    EXPECT_EQ(billing_identity_evidence_for(true, true, true), "credential_fingerprint");
    EXPECT_EQ(billing_identity_evidence_for(true, true, false), "provider_account_id");
    EXPECT_EQ(billing_identity_evidence_for(false, true, false), "organization_identifier");
    EXPECT_EQ(billing_identity_evidence_for(false, false, false), std::nullopt);
}

TEST(PlanIdentity, CurrentPlanObservationMirrorsTheAccount) {
    p::AgentStatusSnapshot s;
    s.captured_at = "2026-01-01T00:00:00Z";
    s.collection_method = p::AgentStatusCollectionMethod::StatusLine;
    s.account = p::AgentAccountStatus{};
    s.account->provider = "anthropic";
    s.account->auth_method = "oauth";
    s.account->billing_channel = "subscription";
    append_current_plan_observation(s);
    EXPECT_TRUE(s.plan_observations.empty());  // no plan or identity field

    s.account->plan_type = "max";
    s.account->login_state = p::AgentLoginState::SignedIn;
    s.account->confidence = p::AgentStatusConfidence::Low;
    s.model = p::AgentModelStatus{};
    s.model->provider = "anthropic";
    // The earlier call added nothing, so exactly one observation is expected after this one.
    append_current_plan_observation(s);
    ASSERT_EQ(s.plan_observations.size(), 1u);
    const auto& o = s.plan_observations[0];
    EXPECT_EQ(o.evidence_method, "status_line");
    EXPECT_EQ(o.observed_at, "2026-01-01T00:00:00Z");
    EXPECT_EQ(o.billing_provider, "anthropic");
    EXPECT_EQ(o.model_provider, "anthropic");
    EXPECT_EQ(o.auth_mode, "oauth");
    EXPECT_EQ(o.is_current, false);  // signed in, but with low confidence
}

TEST(PlanIdentity, OrganisationEntries) {
    // Here the text "true" does not make a default, although json_bool() accepts words such as
    // "YES". The plan passes through the same normalising as an account's plan type.
    auto org = read_codex_organization(json(R"({"id":"org-1","name":"Team","plan_type":"Team Plan","is_default":"true"})"));
    ASSERT_TRUE(org);
    EXPECT_EQ(org->title, "Team");
    EXPECT_EQ(org->plan, "team_plan");
    EXPECT_FALSE(org->is_default);  // only the boolean true counts
    EXPECT_FALSE(read_codex_organization(json(R"({"plan":"x"})")));
    EXPECT_FALSE(read_codex_organization(json(R"("org-1")")));
}

TEST(JsonFields, NumbersFlagsAndTimes) {
    auto w = json(R"({"a":80,"b":42.5,"c":"42.5","d":-3,"e":" +7 ","f":"1e3","g":"x","h":1e300,"i":"99999999999999999999",)"
                  R"("t":true,"u":"YES","v":"0","w":"maybe"})");
    EXPECT_EQ(json_u64(w, {"a"}), 80u);
    EXPECT_EQ(json_u64(w, {"b"}), 43u);  // halves away from zero
    EXPECT_EQ(json_u64(w, {"c"}), 43u);
    // A negative number is unusable here, whereas parse_pi_token_count() turns it into 0.
    EXPECT_EQ(json_u64(w, {"d"}), std::nullopt);
    EXPECT_EQ(json_u64(w, {"d", "e"}), 7u);  // an unusable member tries the next key
    EXPECT_EQ(json_u64(w, {"f"}), 1000u);
    EXPECT_EQ(json_u64(w, {"g"}), std::nullopt);
    // Values too large for 64 bits stop at the maximum instead of counting as unusable, both as a
    // number and as text.
    EXPECT_EQ(json_u64(w, {"h"}), UINT64_MAX);
    EXPECT_EQ(json_u64(w, {"i"}), UINT64_MAX);
    EXPECT_EQ(json_bool(w, {"t"}), true);
    EXPECT_EQ(json_bool(w, {"u"}), true);
    EXPECT_EQ(json_bool(w, {"v"}), false);
    // An unknown word gives no value, which a caller can tell apart from false.
    EXPECT_EQ(json_bool(w, {"w"}), std::nullopt);

    struct Case {
        const char* doc;
        std::optional<std::string> expected;
    };
    // Numbers, also when quoted, are seconds since 1970, and a fraction is rounded: .6 moves the
    // time on by one second. Texts keep their own offset, except that +00:00 is written as Z, and
    // trailing zeros of a fraction are dropped. An empty text passes the search on to resets_at.
    const Case times[] = {
        {R"({"r":1767225600})", "2026-01-01T00:00:00Z"},
        {R"({"r":"1767225600"})", "2026-01-01T00:00:00Z"},
        {R"({"r":1767225600.6})", "2026-01-01T00:00:01Z"},
        {R"({"r":" 2026-01-01T02:00:00+02:00 "})", "2026-01-01T02:00:00+02:00"},
        {R"({"r":"2026-01-01T00:00:00.500Z"})", "2026-01-01T00:00:00.5Z"},
        {R"({"r":"2026-01-01T00:00:00.000+00:00"})", "2026-01-01T00:00:00Z"},
        {R"({"r":"-1"})", "1969-12-31T23:59:59Z"},
        {R"({"r":"","resets_at":5})", "1970-01-01T00:00:05Z"},
        {R"({"r":253402300800,"resets_at":5})", std::nullopt},  // out of range ends the search
        {R"({"r":-62167219201})", std::nullopt},                 // before year 0000
        {R"({"r":"soon","resets_at":"never"})", std::nullopt},
    };
    for (const auto& c : times) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(json_timestamp_rfc3339(json(c.doc), {"r", "resets_at"}), c.expected);
    }
    // 18000 seconds are five hours, which takes the result back across the year boundary. The next
    // check shows that the offset of the input is kept.
    EXPECT_EQ(rfc3339_minus_seconds("2026-01-01T00:00:00Z", 18000), "2025-12-31T19:00:00Z");
    EXPECT_EQ(rfc3339_minus_seconds("2026-01-01T02:00:00+02:00", 3600), "2026-01-01T01:00:00+02:00");
    EXPECT_EQ(rfc3339_minus_seconds("0000-01-01T00:00:10Z", 60), std::nullopt);
    // A huge count must be refused, not wrapped round into a plausible time.
    EXPECT_EQ(rfc3339_minus_seconds("2026-01-01T00:00:00Z", UINT64_MAX), std::nullopt);
    EXPECT_EQ(rfc3339_minus_seconds("not a time", 1), std::nullopt);
}

TEST(IdTokenClaims, DecodeOnlyStrictUnpaddedBase64Url) {
    EXPECT_EQ(decode_base64url_unpadded("eyJhIjoxfQ"), R"({"a":1})");
    // The last character carries four data bits and two spare ones. For "8" the spare bits are
    // zero; for "9", refused below, they are 01.
    EXPECT_EQ(decode_base64url_unpadded("-_8"), std::string("\xfb\xff"));
    EXPECT_EQ(decode_base64url_unpadded("eyJhIjoxfQ=="), std::nullopt);  // padding
    EXPECT_EQ(decode_base64url_unpadded("+/8"), std::nullopt);           // the standard alphabet
    EXPECT_EQ(decode_base64url_unpadded("-_9"), std::nullopt);           // stray trailing bits
    // Four characters make three bytes, and the fifth adds only six bits, too few for another
    // byte.
    EXPECT_EQ(decode_base64url_unpadded("abcde"), std::nullopt);         // impossible length

    const std::string token = krelo::testing::fake_id_token(R"({"sub":"u1","email":"a@b.c"})");
    auto claims = decode_id_token_claims(token);
    ASSERT_TRUE(claims);
    EXPECT_EQ(first_json_string(*claims, {"sub"}), "u1");
    // A token of two segments still works; one of one segment does not.
    EXPECT_TRUE(decode_id_token_claims(token.substr(0, token.rfind('.'))));
    // This is a valid payload without a header, so the refusal comes from the missing dot. The
    // next two have the right shape but fail on padding and on content that is not JSON.
    EXPECT_FALSE(decode_id_token_claims("eyJzdWIiOiJ1MSJ9"));
    EXPECT_FALSE(decode_id_token_claims("h.eyJzdWIiOiJ1MSJ9=.s"));
    EXPECT_FALSE(decode_id_token_claims("h.bm90IGpzb24.s"));  // "not json"
}

}  // namespace
}  // namespace krelo::service
