/*
 * Checks how AgentStatusSnapshot, the record that nests the account, model, quota, credit, plan
 * and diagnostic records, is read from and written to JSON. Two builders feed the tests:
 * not_installed gives a small snapshot, and full extends it until all fourteen keys are written.
 * An absent nested record loses its key, while an empty list stays as []. An error inside a nested
 * account or quota window fails the read of the whole snapshot. The last test changes a copy and
 * shows that the original does not follow.
 */
#include <gtest/gtest.h>

#include "agent_cases.h"
#include "protocol/agent_status_snapshot.h"

using namespace krelo::protocol;
using namespace krelo::protocol::testing;

namespace {

// The five required fields without braces, ready for a case to append to. The two times are just
// the letters a and b, which works because the reader takes them as text and does not parse them
// as dates.
#define REQUIRED \
    R"("source":"pi","status":"available","collection_method":"config_file","captured_at":"a","expires_at":"b")"

// The first problem met in the text decides the error: in method_unknown the value api is refused
// before the absent captured_at and expires_at are noticed, which is why such rows can stay short.
// Null stands for absent in the four nested records, but a list takes no null: it is either
// missing, as in required_only, or an array. Enum text is matched exactly, so Available, Codex and
// claude-code all fail.
const ReadCase kSnapshotReads[] = {
    {"required_only", "{" REQUIRED "}", ""},
    {"extra_key", "{" REQUIRED R"(,"added_later":{"x":[1]}})", ""},
    {"null_optional_records", "{" REQUIRED R"(,"account":null,"model":null,"context":null,"runtime_defaults":null})",
     ""},
    {"missing_source", R"({"status":"available"})", "missing field `source`"},
    {"missing_expires", R"({"source":"pi","status":"available","collection_method":"config_file","captured_at":"a"})",
     "missing field `expires_at`"},
    {"status_capital", R"({"source":"pi","status":"Available"})",
     "unknown variant `Available`, expected one of `available`, `degraded`, `auth_required`, `not_installed`, "
     "`unsupported`, `error`, `unknown`"},
    {"method_unknown", R"({"source":"pi","status":"available","collection_method":"api"})",
     "unknown variant `api`, expected one of `app_server`, `cli_json`, `cli_text`, `config_file`, `status_line`, "
     "`command_probe`, `manual_fallback`, `unsupported`"},
    {"method_manual", R"({"source":"pi","status":"unknown","collection_method":"manual_fallback",)"
                      R"("captured_at":"a","expires_at":"b"})",
     ""},
    {"source_capital", R"({"source":"Codex"})", "unknown variant `Codex`, expected one of `codex`, `claude_code`, `pi`"},
    {"source_hyphen", R"({"source":"claude-code"})",
     "unknown variant `claude-code`, expected one of `codex`, `claude_code`, `pi`"},
    {"null_list", "{" REQUIRED R"(,"diagnostics":null})", "invalid type: null, expected a sequence"},
    {"null_time", R"({"source":"pi","status":"available","collection_method":"config_file","captured_at":null})",
     "invalid type: null, expected a string"},
    {"not_an_object", R"([])", "invalid type: sequence, expected struct AgentStatusSnapshot"},
    {"nested_error_fails_all", "{" REQUIRED R"(,"account":{"login_state":"signed_in"}})", "missing field `confidence`"},
    {"window_error_fails_all", "{" REQUIRED R"(,"quota_windows":[{"name":"n"}]})", "missing field `scope`"},
    {"duplicate_list", "{" REQUIRED R"(,"capabilities":[],"capabilities":[]})", "duplicate field `capabilities`"},
};

#undef REQUIRED

TEST(AgentStatusSnapshot, ReadCases) { check_reads<AgentStatusSnapshot>(kSnapshotReads); }

// Base snapshot with one account and one diagnostic; model, context and runtime_defaults stay
// unset. It builds a new value on each call, so a test may alter its own.
AgentStatusSnapshot not_installed() {
    AgentStatusSnapshot s;
    s.source = SourceKind::ClaudeCode;
    s.status = AgentStatusState::NotInstalled;
    s.collection_method = AgentStatusCollectionMethod::CommandProbe;
    s.captured_at = "2026-12-15T04:00:00Z";
    s.expires_at = "2026-12-15T04:15:00Z";
    AgentAccountStatus a;
    a.login_state = AgentLoginState::Unsupported;
    a.confidence = AgentStatusConfidence::High;
    s.account = a;
    // The expected text in the next test has just code, severity and message for this entry, so an
    // unset account_label or scope is left out and not written as null.
    s.diagnostics.push_back(
        AgentStatusDiagnostic::source("agent_cli_not_found", AgentDiagnosticSeverity::Warning, "not found"));
    return s;
}

// Two write rules meet inside the account: nine optional texts appear as null, while the unset
// hashes and billing_identity_evidence have no key at all. billing_identity_confidence was not set
// by the builder and shows its default, unknown.
TEST(AgentStatusSnapshot, NotInstalledPrettyForm) {
    EXPECT_EQ(to_pretty_json(not_installed()),
              "{\n"
              "  \"source\": \"claude_code\",\n"
              "  \"status\": \"not_installed\",\n"
              "  \"collection_method\": \"command_probe\",\n"
              "  \"captured_at\": \"2026-12-15T04:00:00Z\",\n"
              "  \"expires_at\": \"2026-12-15T04:15:00Z\",\n"
              "  \"account\": {\n"
              "    \"login_state\": \"unsupported\",\n"
              "    \"provider\": null,\n"
              "    \"auth_method\": null,\n"
              "    \"email\": null,\n"
              "    \"account_id\": null,\n"
              "    \"organization_id\": null,\n"
              "    \"organization_label\": null,\n"
              "    \"plan_type\": null,\n"
              "    \"subscription_product\": null,\n"
              "    \"billing_channel\": null,\n"
              "    \"billing_identity_confidence\": \"unknown\",\n"
              "    \"confidence\": \"high\"\n"
              "  },\n"
              "  \"quota_windows\": [],\n"
              "  \"credit_balances\": [],\n"
              "  \"capabilities\": [],\n"
              "  \"plan_observations\": [],\n"
              "  \"diagnostics\": [\n"
              "    {\n"
              "      \"code\": \"agent_cli_not_found\",\n"
              "      \"severity\": \"warning\",\n"
              "      \"message\": \"not found\"\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(AgentStatusSnapshot, CompactKeepsDeclarationOrderTreeSortsKeys) {
    AgentStatusSnapshot s = not_installed();
    // The two calls have different effects on the text: the account key goes away, but diagnostics
    // stays as an empty array.
    s.account.reset();
    s.diagnostics.clear();
    // The compact and sorted texts hold the same ten keys; only their order differs, with
    // capabilities first and status last in the sorted one.
    check_forms(s,
                "{\n  \"source\": \"claude_code\",\n  \"status\": \"not_installed\",\n"
                "  \"collection_method\": \"command_probe\",\n  \"captured_at\": \"2026-12-15T04:00:00Z\",\n"
                "  \"expires_at\": \"2026-12-15T04:15:00Z\",\n  \"quota_windows\": [],\n"
                "  \"credit_balances\": [],\n  \"capabilities\": [],\n  \"plan_observations\": [],\n"
                "  \"diagnostics\": []\n}",
                R"({"source":"claude_code","status":"not_installed","collection_method":"command_probe",)"
                R"("captured_at":"2026-12-15T04:00:00Z","expires_at":"2026-12-15T04:15:00Z","quota_windows":[],)"
                R"("credit_balances":[],"capabilities":[],"plan_observations":[],"diagnostics":[]})",
                R"({"capabilities":[],"captured_at":"2026-12-15T04:00:00Z","collection_method":"command_probe",)"
                R"("credit_balances":[],"diagnostics":[],"expires_at":"2026-12-15T04:15:00Z",)"
                R"("plan_observations":[],"quota_windows":[],"source":"claude_code","status":"not_installed"})");
}

TEST(AgentStatusSnapshot, RequiredOnlyReadsAndWritesAllLists) {
    // The keys stand in the reverse of declaration order, with an unknown key at the end. Neither
    // may have an effect on the output checked below.
    auto r = from_json<AgentStatusSnapshot>(
        R"({"expires_at":"whenever","captured_at":"now-ish","collection_method":"config_file","status":"available",)"
        R"("source":"pi","unknown":true})");
    // Stops the test on a failed read, since the lines below dereference r. GoogleTest evaluates
    // what follows << only on failure, so error() is not called on a good result.
    ASSERT_TRUE(r) << r.error().message();
    // Free text in a time field comes back unchanged, so code that needs a real time has to parse
    // and check it itself.
    EXPECT_EQ(r->captured_at, "now-ish");
    EXPECT_EQ(r->expires_at, "whenever");
    // The input had no list keys, yet all five lists are written, because a missing list reads as
    // empty.
    EXPECT_EQ(to_compact_json(*r),
              R"({"source":"pi","status":"available","collection_method":"config_file","captured_at":"now-ish",)"
              R"("expires_at":"whenever","quota_windows":[],"credit_balances":[],"capabilities":[],)"
              R"("plan_observations":[],"diagnostics":[]})");
}

// Adds to not_installed until no member is left absent or empty. A new snapshot member has to be
// filled here and entered in the key list of the next test, or the round trip would cover it only
// in its empty state.
AgentStatusSnapshot full() {
    AgentStatusSnapshot s = not_installed();
    s.status = AgentStatusState::Available;
    AgentModelStatus m;
    m.available_models = {"a", "b"};
    AgentAvailableModelStatus d;
    d.id = "a";
    m.available_model_details = {d};
    s.model = m;
    AgentQuotaWindow w;
    w.name = "session";
    s.quota_windows = {w};
    AgentCreditBalance b;
    b.name = "credits";
    s.credit_balances = {b};
    // A record with nothing but defaults still counts as present, so the context key must be
    // written.
    s.context = AgentContextStatus{};
    AgentCapabilityGap g;
    g.capability = "credits";
    s.capabilities = {g};
    AgentStatusPlanObservation o;
    o.plan_type = "pro";
    s.plan_observations = {o};
    AgentRuntimeDefaults r;
    r.selector_context = {{"mode", "fast"}};
    s.runtime_defaults = r;
    return s;
}

TEST(AgentStatusSnapshot, EveryMemberRoundTripsAndTreeOrderIsSorted) {
    const AgentStatusSnapshot s = full();
    check_round_trip(s);
    // The value is sorted, written as text and parsed again; the keys are then collected in the
    // order in which the parsed object yields them.
    const auto sorted = json::parse(json::to_sorted(to_value(s)));
    ASSERT_TRUE(sorted);
    std::vector<std::string> keys;
    for (const auto& member : sorted->as_object()) keys.push_back(member.first);
    // Order goes character by character: capabilities precedes captured_at because a comes before
    // t in the fourth place.
    EXPECT_EQ(keys, (std::vector<std::string>{"account", "capabilities", "captured_at", "collection_method", "context",
                                              "credit_balances", "diagnostics", "expires_at", "model",
                                              "plan_observations", "quota_windows", "runtime_defaults", "source",
                                              "status"}));
}

TEST(AgentStatusSnapshot, CopyIsDeep) {
    const AgentStatusSnapshot original = full();
    AgentStatusSnapshot copy = original;
    // Each change touches another kind of storage: an optional record, a list element inside an
    // optional, a map entry, an optional inside a list element, and a whole list. The arrows need
    // those records to be present, which full ensures.
    copy.account->email = "changed";
    copy.model->available_model_details[0].id = "changed";
    copy.runtime_defaults->selector_context["mode"] = "changed";
    copy.plan_observations[0].plan_type.reset();
    copy.diagnostics.clear();
    // Compared with a newly built value and not with a saved copy, because a copy that shared
    // storage would change along with the original and hide the error.
    EXPECT_EQ(original, full());
    // Shows that equality does see the changes. If it ignored them, the line above would prove
    // nothing.
    EXPECT_NE(copy, original);
}

}  // namespace
