/*
 * Pins the JSON forms of the model status, its nested model details and the runtime defaults. Read
 * tables run through check_reads, and the writing tests compare exact text before reading it back.
 * The records differ in what they demand and what they omit: a status needs its model list, a
 * detail needs its id, and the defaults need nothing and write nothing when empty. Absent identity
 * hashes are dropped from a detail, while its other unset optional fields stay as null.
 */
#include <gtest/gtest.h>

#include "agent_cases.h"
#include "protocol/agent_model_status.h"
#include "protocol/agent_runtime_defaults.h"

using namespace krelo::protocol;
using namespace krelo::protocol::testing;

namespace {

// available_models is required, while available_model_details may be missing; neither list may be
// null. Window sizes are u64, and the largest row is 2^64 - 1, which a reader going through double
// could not keep. Errors inside a detail carry the plain field message with no path, so a detail
// without its id reports just the missing field.
const ReadCase kModelReads[] = {
    {"models_only", R"({"available_models":[]})", ""},
    {"missing_models", R"({"active_model":"m","available_model_details":[]})", "missing field `available_models`"},
    {"null_models", R"({"available_models":null})", "invalid type: null, expected a sequence"},
    {"null_details", R"({"available_models":[],"available_model_details":null})",
     "invalid type: null, expected a sequence"},
    {"null_active", R"({"available_models":[],"active_model":null})", ""},
    {"negative_window", R"({"available_models":[],"context_window_tokens":-1})",
     "invalid value: integer `-1`, expected u64"},
    {"fraction_window", R"({"available_models":[],"context_window_tokens":1.5})",
     "invalid type: floating point `1.5`, expected u64"},
    {"max_window", R"({"available_models":[],"context_window_tokens":18446744073709551615})", ""},
    {"extra_skipped", R"({"available_models":[],"extra":{"a":[1,{"b":null}]}})", ""},
    {"provider_twice", R"({"available_models":[],"provider":"a","provider":"b"})", "duplicate field `provider`"},
    {"detail_not_object", R"({"available_models":[],"available_model_details":[1]})",
     "invalid type: integer `1`, expected struct AgentAvailableModelStatus"},
    {"detail_without_id", R"({"available_models":[],"available_model_details":[{"provider":"p"}]})",
     "missing field `id`"},
    {"detail_bad_confidence", R"({"available_models":[],"available_model_details":[{"id":"m",)"
                              R"("billing_identity_confidence":"sure"}]})",
     "unknown variant `sure`, expected one of `high`, `medium`, `low`, `unknown`"},
    {"detail_null_confidence",
     R"({"available_models":[],"available_model_details":[{"id":"m","billing_identity_confidence":null}]})",
     "expected value"},
    {"detail_thinking_string", R"({"available_models":[],"available_model_details":[{"id":"m",)"
                               R"("supports_thinking":"yes"}]})",
     "invalid type: string \"yes\", expected a boolean"},
    {"not_an_object", R"(null)", "invalid type: null, expected struct AgentModelStatus"},
};

TEST(AgentModelStatus, ReadCases) { check_reads<AgentModelStatus>(kModelReads); }

// Empty lists are written as [], not null, which matters because the reader rejects null for them.
// The pretty form also keeps an empty list on one line.
TEST(AgentModelStatus, InstalledClaudeForm) {
    AgentModelStatus m;
    m.provider = "anthropic";
    check_forms(m,
                "{\n  \"active_model\": null,\n  \"default_model\": null,\n  \"provider\": \"anthropic\",\n"
                "  \"available_models\": [],\n  \"available_model_details\": [],\n"
                "  \"context_window_tokens\": null\n}",
                R"({"active_model":null,"default_model":null,"provider":"anthropic","available_models":[],)"
                R"("available_model_details":[],"context_window_tokens":null})",
                R"({"active_model":null,"available_model_details":[],"available_models":[],)"
                R"("context_window_tokens":null,"default_model":null,"provider":"anthropic"})");
}

// A detail with only an id writes fourteen keys. The hashes and the evidence are missing from
// them, and the billing confidence is unknown rather than null.
TEST(AgentAvailableModelStatus, IdentityOmittedRouteFieldsNull) {
    AgentAvailableModelStatus d;
    d.id = "gemini-2.5-pro";
    EXPECT_EQ(to_compact_json(d),
              R"({"id":"gemini-2.5-pro","provider":null,"model_provider":null,"billing_provider":null,)"
              R"("billing_channel":null,"auth_mode":null,"gateway_provider":null,"subscription_product":null,)"
              R"("source_category":null,"billing_identity_confidence":"unknown","context_window_tokens":null,)"
              R"("max_output_tokens":null,"supports_thinking":null,"supports_images":null})");
    // Reading the id alone must give the same record as setting it in code, so the reader's
    // defaults and the member defaults have to agree.
    EXPECT_EQ(reread<AgentAvailableModelStatus>(R"({"id":"gemini-2.5-pro"})"), to_compact_json(d));

    d.account_identifier_hash = "a";
    d.organization_identifier_hash = "o";
    d.credential_fingerprint_hash = "c";
    d.billing_identity_evidence = "credential_fingerprint";
    // The largest u64 must pass through the value tree as an integer; as a double it would round
    // up to 18446744073709551616.
    d.context_window_tokens = UINT64_MAX;
    // False must stay apart from unset: supports_images is written as false while
    // supports_thinking remains null.
    d.supports_images = false;
    EXPECT_EQ(json::to_sorted(to_value(d)),
              R"({"account_identifier_hash":"a","auth_mode":null,"billing_channel":null,)"
              R"("billing_identity_confidence":"unknown","billing_identity_evidence":"credential_fingerprint",)"
              R"("billing_provider":null,"context_window_tokens":18446744073709551615,)"
              R"("credential_fingerprint_hash":"c","gateway_provider":null,"id":"gemini-2.5-pro",)"
              R"("max_output_tokens":null,"model_provider":null,"organization_identifier_hash":"o",)"
              R"("provider":null,"source_category":null,"subscription_product":null,"supports_images":false,)"
              R"("supports_thinking":null})");
    check_round_trip(d);
}

// No key is required, so an empty object reads. A null model counts as absent, but a map may only
// be missing, not null. Map values must be strings: the number 1 and the boolean true are
// rejected, not turned into text.
const ReadCase kDefaultsReads[] = {
    {"empty", R"({})", ""},
    {"null_model", R"({"model":null})", ""},
    {"null_selector_context", R"({"selector_context":null})", "invalid type: null, expected a map"},
    {"selector_number", R"({"selector_context":{"mode":1}})", "invalid type: integer `1`, expected a string"},
    {"selector_bool", R"({"selector_sources":{"mode":true}})", "invalid type: boolean `true`, expected a string"},
    {"captured_twice", R"({"captured_at":"a","captured_at":"a"})", "duplicate field `captured_at`"},
    {"fast_mode_string", R"({"fast_mode_enabled":"false"})", "invalid type: string \"false\", expected a boolean"},
    {"unknown_key", R"({"later_field":[1,2]})", ""},
    {"not_an_object", R"(true)", "invalid type: boolean `true`, expected struct AgentRuntimeDefaults"},
};

TEST(AgentRuntimeDefaults, ReadCases) { check_reads<AgentRuntimeDefaults>(kDefaultsReads); }

// Default values leave no keys at all, and even the pretty form is a bare pair of braces without a
// line break.
TEST(AgentRuntimeDefaults, EmptyIsBracesAndMapsOrderedByKey) {
    check_forms(AgentRuntimeDefaults{}, "{}", "{}", "{}");
    AgentRuntimeDefaults r;
    r.model = "gpt-5";
    r.fast_mode_enabled = false;
    // The entries are given with service_tier first, but std::map keeps them by key, so mode comes
    // first even in the forms that follow declaration order. The unset selector_sources map is
    // left out of the text.
    r.selector_context = {{"service_tier", "fast"}, {"mode", "fast"}};
    check_forms(r,
                "{\n  \"model\": \"gpt-5\",\n  \"fast_mode_enabled\": false,\n  \"selector_context\": {\n"
                "    \"mode\": \"fast\",\n    \"service_tier\": \"fast\"\n  }\n}",
                R"({"model":"gpt-5","fast_mode_enabled":false,"selector_context":{"mode":"fast","service_tier":"fast"}})",
                R"({"fast_mode_enabled":false,"model":"gpt-5","selector_context":{"mode":"fast","service_tier":"fast"}})");
    // selector_sources has no key in the text and must come back as an empty map for the values to
    // compare equal.
    check_round_trip(r);
}

// Repeated keys follow two rules: a repeated record field such as captured_at is an error, but
// inside a map the later entry wins, so fast is replaced by standard.
TEST(AgentRuntimeDefaults, RepeatedSelectorKeyKeepsTheLater) {
    auto r = from_json<AgentRuntimeDefaults>(R"({"selector_context":{"mode":"fast","mode":"standard"}})");
    // ASSERT stops the test here on failure, since the next check dereferences the result.
    ASSERT_TRUE(r) << r.error().message();
    // The outer parentheses keep the commas in the map type and its initializer from being taken
    // as macro argument separators.
    EXPECT_EQ(r->selector_context, (std::map<std::string, std::string>{{"mode", "standard"}}));
}

}  // namespace
