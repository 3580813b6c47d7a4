/*
 * Pins the JSON reading and writing of the account status and the plan observation, then the
 * functions that derive plan names, product names and identity hashes. Read tables go through
 * check_reads, which compares the error text before the position. Writing tests compare exact
 * text, and check_round_trip reads the written forms back. The two records treat absent values
 * differently: the account writes null for its descriptive fields and drops absent hashes, while
 * the observation drops absent texts altogether.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "agent_cases.h"
#include "protocol/agent_account.h"
#include "protocol/agent_plan_observation.h"

using ::testing::HasSubstr;
using ::testing::Not;

using namespace krelo::protocol;
using namespace krelo::protocol::testing;

namespace {

// Only login_state and confidence are required, and when both are missing login_state is the one
// reported. An absent billing_identity_confidence takes a default, but an explicit null for it is
// an error. Variant names must match in case.
const ReadCase kAccountReads[] = {
    {"two_keys_suffice", R"({"login_state":"signed_in","confidence":"high"})", ""},
    {"unknown_key_skipped", R"({"login_state":"signed_in","confidence":"high","x":[{"y":[]}]})", ""},
    {"missing_login_state_first", R"({"provider":"openai"})", "missing field `login_state`"},
    {"missing_confidence", R"({"login_state":"unknown"})", "missing field `confidence`"},
    {"null_billing_confidence", R"({"login_state":"unknown","confidence":"low","billing_identity_confidence":null})",
     "expected value"},
    {"provider_number", R"({"login_state":"unknown","confidence":"low","provider":5})",
     "invalid type: integer `5`, expected a string"},
    {"email_twice", R"({"login_state":"unknown","email":"a","email":"a","confidence":"low"})",
     "duplicate field `email`"},
    {"login_state_capital", R"({"login_state":"Signed_in","confidence":"low"})",
     "unknown variant `Signed_in`, expected one of `signed_in`, `signed_out`, `unknown`, `unsupported`"},
    {"confidence_none", R"({"login_state":"unknown","confidence":"none"})",
     "unknown variant `none`, expected one of `high`, `medium`, `low`, `unknown`"},
    {"not_an_object", R"(["signed_in"])", "invalid type: sequence, expected struct AgentAccountStatus"},
};

// A row that reads although it should fail ends check_reads through ASSERT_FALSE, so the rows
// after it do not run.
TEST(AgentAccountStatus, ReadCases) { check_reads<AgentAccountStatus>(kAccountReads); }

// Twelve keys remain for a default account: nine nulls and three enums that start as unknown.
// Absent hashes and evidence leave no key behind.
TEST(AgentAccountStatus, EmptyAccountWritesNineNullsAndNoHashes) {
    AgentAccountStatus a;
    check_forms(a,
                "{\n  \"login_state\": \"unknown\",\n  \"provider\": null,\n  \"auth_method\": null,\n"
                "  \"email\": null,\n  \"account_id\": null,\n  \"organization_id\": null,\n"
                "  \"organization_label\": null,\n  \"plan_type\": null,\n  \"subscription_product\": null,\n"
                "  \"billing_channel\": null,\n  \"billing_identity_confidence\": \"unknown\",\n"
                "  \"confidence\": \"unknown\"\n}",
                R"({"login_state":"unknown","provider":null,"auth_method":null,"email":null,"account_id":null,)"
                R"("organization_id":null,"organization_label":null,"plan_type":null,"subscription_product":null,)"
                R"("billing_channel":null,"billing_identity_confidence":"unknown","confidence":"unknown"})",
                R"({"account_id":null,"auth_method":null,"billing_channel":null,"billing_identity_confidence":"unknown",)"
                R"("confidence":"unknown","email":null,"login_state":"unknown","organization_id":null,)"
                R"("organization_label":null,"plan_type":null,"provider":null,"subscription_product":null})");
}

// Setting one hash and the evidence makes just those two keys appear, after billing_channel and
// before billing_identity_confidence. Compact text follows declaration order, so moving a field in
// the record changes this result.
TEST(AgentAccountStatus, PresentHashesSitBetweenChannelAndConfidence) {
    AgentAccountStatus a;
    a.login_state = AgentLoginState::SignedIn;
    a.billing_channel = "subscription";
    a.account_identifier_hash = "h";
    a.billing_identity_evidence = "provider_account_id";
    a.confidence = AgentStatusConfidence::High;
    EXPECT_EQ(to_compact_json(a),
              R"({"login_state":"signed_in","provider":null,"auth_method":null,"email":null,"account_id":null,)"
              R"("organization_id":null,"organization_label":null,"plan_type":null,"subscription_product":null,)"
              R"("billing_channel":"subscription","account_identifier_hash":"h",)"
              R"("billing_identity_evidence":"provider_account_id","billing_identity_confidence":"unknown",)"
              R"("confidence":"high"})");
    // The sorted form puts account_id ahead of login_state, so this also proves that the reader
    // accepts keys in another order.
    check_round_trip(a);
}

TEST(AgentAccountStatus, NullAndMissingReadAlikeButWriteByRule) {
    // email: null when absent; the hash: omitted when absent.
    EXPECT_EQ(reread<AgentAccountStatus>(
                  R"({"login_state":"signed_in","confidence":"high","email":null,"account_identifier_hash":null})"),
              reread<AgentAccountStatus>(R"({"login_state":"signed_in","confidence":"high"})"));
    // reread returns a text starting with "error: " when reading fails, so finding the email key
    // below also shows that the read succeeded. The billing confidence was not in the input and
    // comes from the default.
    const std::string back = reread<AgentAccountStatus>(R"({"login_state":"signed_in","confidence":"high"})");
    EXPECT_THAT(back, HasSubstr(R"("email":null)"));
    EXPECT_THAT(back, HasSubstr(R"("billing_identity_confidence":"unknown")"));
    EXPECT_THAT(back, Not(HasSubstr("account_identifier_hash")));
}

// Here confidence is the only required key. The names email and auth_method belong to the account
// record, so this reader skips them like other unknown keys. A null is_current counts as absent,
// but the string "true" is not converted to a boolean.
const ReadCase kObservationReads[] = {
    {"only_confidence", R"({"confidence":"low"})", ""},
    {"empty_object", R"({})", "missing field `confidence`"},
    {"null_billing_confidence", R"({"confidence":"low","billing_identity_confidence":null})", "expected value"},
    {"null_label_and_current", R"({"confidence":"low","account_label":null,"is_current":null})", ""},
    {"current_as_string", R"({"confidence":"low","is_current":"true"})",
     "invalid type: string \"true\", expected a boolean"},
    {"account_names_skipped", R"({"confidence":"low","email":"a@b","auth_method":"oauth"})", ""},
    {"observed_twice", R"({"observed_at":"t","observed_at":"t","confidence":"low"})",
     "duplicate field `observed_at`"},
    {"not_an_object", R"("x")", "invalid type: string \"x\", expected struct AgentStatusPlanObservation"},
};

TEST(AgentStatusPlanObservation, ReadCases) { check_reads<AgentStatusPlanObservation>(kObservationReads); }

TEST(AgentStatusPlanObservation, WritesOnlyPresentTextsAndCurrentLast) {
    AgentStatusPlanObservation o;
    o.confidence = AgentStatusConfidence::Low;
    // Compact and sorted texts are the same here only because billing_identity_confidence sorts
    // before confidence.
    check_forms(o, "{\n  \"billing_identity_confidence\": \"unknown\",\n  \"confidence\": \"low\"\n}",
                R"({"billing_identity_confidence":"unknown","confidence":"low"})",
                R"({"billing_identity_confidence":"unknown","confidence":"low"})");
    // A null label reads as absent and is then left out, where the account record would write a
    // null email back.
    EXPECT_EQ(reread<AgentStatusPlanObservation>(R"({"confidence":"low","account_label":null})"),
              to_compact_json(o));

    // False is a present value, distinct from an unset is_current, so it must be written. A writer
    // that tested truth instead of presence would lose the key.
    o.is_current = false;
    o.observed_at = "2026-01-01T00:00:00Z";
    o.account_label = "me@example.com";
    EXPECT_EQ(to_compact_json(o),
              R"({"observed_at":"2026-01-01T00:00:00Z","account_label":"me@example.com",)"
              R"("billing_identity_confidence":"unknown","confidence":"low","is_current":false})");
    check_round_trip(o);
}

// Trimming has to come before replacement: "  Pro Plus " gives pro_plus, while replacing first
// would give __pro_plus_. Letters are lowered for ASCII only, so the capital É below keeps its
// case.
TEST(PlanValues, NormalizedPlan) {
    EXPECT_EQ(normalized_plan_type("  Pro Plus "), "pro_plus");
    // Hyphen and slash are separators too, and each becomes an underscore.
    EXPECT_EQ(normalized_plan_type("Team-Business/Annual"), "team_business_annual");
    // Each white-space character becomes one underscore, non-ASCII kept as is.
    EXPECT_EQ(normalized_plan_type("Max\u00a0 \u00c9"), "max__\u00c9");
    // The ideographic space U+3000 is trimmed like a tab. Nothing is left, and the result is
    // nullopt rather than an empty name.
    EXPECT_EQ(normalized_plan_type(" \t\u3000"), std::nullopt);
}

// The prefix depends on the source and is added once: plus becomes chatgpt_plus, and chatgpt_plus
// stays as it is, so a product name can be passed in again. A source without a prefix gives
// nullopt, not the bare plan.
TEST(PlanValues, SubscriptionProductPrefix) {
    EXPECT_EQ(subscription_product_for(SourceKind::Codex, "plus"), "chatgpt_plus");
    EXPECT_EQ(subscription_product_for(SourceKind::Codex, "chatgpt_plus"), "chatgpt_plus");
    EXPECT_EQ(subscription_product_for(SourceKind::ClaudeCode, "max"), "claude_max");
    EXPECT_EQ(subscription_product_for(SourceKind::ClaudeCode, "claude_max"), "claude_max");
    EXPECT_EQ(subscription_product_for(SourceKind::Pi, "pro"), std::nullopt);
}

// Fixed digests pin the exact bytes being hashed, so a change in how the three parts are joined or
// normalized fails here even if the function still agrees with itself.
TEST(IdentityHash, PlainSha256OfProviderKindIdentifier) {
    // Reference digests computed independently of this code.
    EXPECT_EQ(identity_hash("openai", "account", "user-abc"),
              "439403bdd15271a9b6959eecc388de79de25790fcf44e33cd78cc9743c8753f6");
    EXPECT_EQ(identity_hash("google", "project", "my-proj"),
              "fc7b574bebcdf38901d4782dfbce82a7064b4451bc0e0fc937c81bd44fab8c47");
    // Case of ASCII letters and surrounding white space do not matter.
    EXPECT_EQ(identity_hash(" OpenAI\t", "account", "  USER-abc \n"), identity_hash("openai", "account", "user-abc"));
    // The kind is part of the hashed input, so equal identifiers of an account and an organization
    // do not collide.
    EXPECT_NE(identity_hash("openai", "organization", "user-abc"), identity_hash("openai", "account", "user-abc"));
    // A blank identifier yields no hash; otherwise blank identifiers of one provider and kind
    // would share a digest and look like the same identity.
    EXPECT_EQ(identity_hash("openai", "account", " \t "), std::nullopt);
    EXPECT_EQ(identity_hash("openai", "account", ""), std::nullopt);
}

// The arguments are ranked credential, account, organization, and the first one present names the
// evidence. The same text is passed in each place, so position and presence decide, not the
// content.
TEST(IdentityHash, EvidenceNamesTheStrongestHash) {
    const std::optional<std::string> h = "h", none;
    EXPECT_EQ(billing_identity_evidence_for(h, h, h), "credential_fingerprint");
    EXPECT_EQ(billing_identity_evidence_for(none, h, h), "provider_account_id");
    EXPECT_EQ(billing_identity_evidence_for(none, none, h), "organization_identifier");
    EXPECT_EQ(billing_identity_evidence_for(none, none, none), std::nullopt);
}

}  // namespace
