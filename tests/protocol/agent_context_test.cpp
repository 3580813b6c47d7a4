/*
 * Pins the JSON forms of the context status, capability gap, diagnostic and installation records.
 * The first three have read tables run by check_reads, followed by tests of the written text and
 * round trips; the installation record is checked only through its sorted value tree. Context
 * status and capability gap write null for absent values, while diagnostic and installation leave
 * the key out, so a change to one record's rule should not be copied to the others.
 */
#include <gtest/gtest.h>

#include "agent_cases.h"
#include "protocol/agent_context.h"
#include "protocol/agent_installation.h"

using namespace krelo::protocol;
using namespace krelo::protocol::testing;

namespace {

// The percent is a u8, so the type sets the range and not the meaning: 150 reads although it is
// above 100, while 256 and -1 are out of range. Those give "invalid value", but 12.5 gives
// "invalid type" because it is not an integer at all. Digits in quotes are not converted to a
// number.
const ReadCase kContextReads[] = {
    {"empty", R"({})", "missing field `status`"},
    {"status_only", R"({"status":"available"})", ""},
    {"percent_150", R"({"status":"available","used_percent":150})", ""},
    {"percent_256", R"({"status":"available","used_percent":256})", "invalid value: integer `256`, expected u8"},
    {"percent_negative", R"({"status":"available","used_percent":-1})", "invalid value: integer `-1`, expected u8"},
    {"percent_fraction", R"({"status":"available","used_percent":12.5})",
     "invalid type: floating point `12.5`, expected u8"},
    {"tokens_digits", R"({"status":"available","active_tokens":"5"})", "invalid type: string \"5\", expected u64"},
    {"unknown_state", R"({"status":"none"})",
     "unknown variant `none`, expected one of `available`, `unsupported`, `unknown`"},
    {"not_an_object", R"([])", "invalid type: sequence, expected struct AgentContextStatus"},
};

TEST(AgentContextStatus, ReadCases) { check_reads<AgentContextStatus>(kContextReads); }

// Unset values still produce their keys, so a consumer sees the same six keys whatever the agent
// reports.
TEST(AgentContextStatus, AlwaysSixKeys) {
    AgentContextStatus c;
    c.status = AgentContextState::Unsupported;
    check_forms(c,
                "{\n  \"status\": \"unsupported\",\n  \"active_tokens\": null,\n  \"max_tokens\": null,\n"
                "  \"used_percent\": null,\n  \"remaining_tokens\": null,\n  \"source\": null\n}",
                R"({"status":"unsupported","active_tokens":null,"max_tokens":null,"used_percent":null,)"
                R"("remaining_tokens":null,"source":null})",
                R"({"active_tokens":null,"max_tokens":null,"remaining_tokens":null,"source":null,)"
                R"("status":"unsupported","used_percent":null})");
    // 150 would not fit a signed 8-bit integer, whose maximum is 127, so the round trip also
    // guards the unsigned type. The token counts stay unset and must come back unset from null.
    c.source = "codex_cli_v1";
    c.used_percent = 150;
    check_round_trip(c);
}

// With both required keys missing, capability is reported before status. The detail may be missing
// or null.
const ReadCase kGapReads[] = {
    {"no_detail", R"({"capability":"credits","status":"supported"})", ""},
    {"null_detail", R"({"capability":"credits","status":"supported","detail":null})", ""},
    {"no_status", R"({"capability":"credits"})", "missing field `status`"},
    {"neither", R"({"detail":"x"})", "missing field `capability`"},
    {"not_an_object", R"("credits")", "invalid type: string \"credits\", expected struct AgentCapabilityGap"},
};

TEST(AgentCapabilityGap, ReadCases) { check_reads<AgentCapabilityGap>(kGapReads); }

TEST(AgentCapabilityGap, AbsentDetailIsNull) {
    AgentCapabilityGap g;
    g.capability = "active_context";
    g.status = AgentCapabilityStatus::Unsupported;
    // Sorting moves detail ahead of status, the only difference between the last two texts.
    check_forms(g, "{\n  \"capability\": \"active_context\",\n  \"status\": \"unsupported\",\n  \"detail\": null\n}",
                R"({"capability":"active_context","status":"unsupported","detail":null})",
                R"({"capability":"active_context","detail":null,"status":"unsupported"})");
    check_round_trip(g);
}

// The three required pairs without braces, so that a row can add more keys before closing the
// object. Adjacent string literals join at compile time, which is why a row's extra text starts
// with a comma.
#define DIAG R"("code":"c","severity":"info","message":"m")"

// Duplicates are rejected only for known keys: code given twice fails, while x given twice is
// skipped both times. Missing keys are reported in the order code, severity, message, so an object
// with only a message complains about code. A null scope is accepted, but a null severity is not.
const ReadCase kDiagnosticReads[] = {
    {"three_keys", "{" DIAG "}", ""},
    {"null_scope", "{" DIAG R"(,"scope":null,"account_label":null})", ""},
    {"severity_capital", R"({"code":"c","severity":"Warning","message":"m"})",
     "unknown variant `Warning`, expected one of `info`, `warning`, `error`"},
    {"severity_null", R"({"code":"c","severity":null,"message":"m"})", "expected value"},
    {"unknown_key_twice", "{" DIAG R"(,"x":[{"a":1}],"x":[{"a":1}]})", ""},
    {"code_twice", R"({"code":"c","code":"c","severity":"info","message":"m"})", "duplicate field `code`"},
    {"missing_code_first", R"({"message":"m"})", "missing field `code`"},
    {"missing_severity", R"({"code":"c","message":"m"})", "missing field `severity`"},
    {"missing_message", R"({"code":"c","severity":"error"})", "missing field `message`"},
    {"scope_unknown", "{" DIAG R"(,"scope":"team"})",
     "unknown variant `team`, expected one of `source`, `account`, `organization`"},
    {"not_an_object", R"(1)", "invalid type: integer `1`, expected struct AgentStatusDiagnostic"},
};

#undef DIAG

TEST(AgentStatusDiagnostic, ReadCases) { check_reads<AgentStatusDiagnostic>(kDiagnosticReads); }

// The constructor's name is also a scope value, yet it leaves scope unset: the compact text ends
// after the message. A caller that wants a scope or an account label sets it afterwards, as done
// below.
TEST(AgentStatusDiagnostic, SourceConstructorWritesThreeKeys) {
    auto d = AgentStatusDiagnostic::source("codex_workspace_memberships_detected", AgentDiagnosticSeverity::Info,
                                           "Codex ID token includes additional OpenAI workspaces; plan is shown only "
                                           "when the token explicitly claims it.");
    EXPECT_EQ(to_compact_json(d),
              R"({"code":"codex_workspace_memberships_detected","severity":"info","message":"Codex ID token )"
              R"(includes additional OpenAI workspaces; plan is shown only when the token explicitly claims it."})");
    check_round_trip(d);
    d.account_label = "a";
    d.scope = AgentDiagnosticScope::Organization;
    // Both optional keys now appear, and sorting places scope between message and severity.
    EXPECT_EQ(json::to_sorted(to_value(d)),
              R"({"account_label":"a","code":"codex_workspace_memberships_detected","message":"Codex ID token )"
              R"(includes additional OpenAI workspaces; plan is shown only when the token explicitly claims it.",)"
              R"("scope":"organization","severity":"info"})");
    // Null scope reads as absent, so writing drops the key instead of repeating the null.
    EXPECT_EQ(reread<AgentStatusDiagnostic>(R"({"code":"c","severity":"info","message":"m","scope":null})"),
              R"({"code":"c","severity":"info","message":"m"})");
}

// source and installed are written even when installed is false; the version, paths and docs link
// appear only once set.
TEST(AgentInstallationDetection, ValueFormInKeyOrder) {
    AgentInstallationDetection d;
    d.source = SourceKind::ClaudeCode;
    d.installed = false;
    EXPECT_EQ(json::to_sorted(to_value(d)), R"({"installed":false,"source":"claude_code"})");
    d.installed = true;
    d.version = "2.0.1";
    d.config_path = "/tmp/x/.claude";
    d.binary_path = "/tmp/x/bin/claude";
    d.install_docs_url = "https://docs.example/install";
    // install_docs_url comes before installed because the names first differ at the underscore,
    // which sorts before the letter e.
    EXPECT_EQ(json::to_sorted(to_value(d)),
              R"({"binary_path":"/tmp/x/bin/claude","config_path":"/tmp/x/.claude",)"
              R"("install_docs_url":"https://docs.example/install","installed":true,"source":"claude_code",)"
              R"("version":"2.0.1"})");
}

}  // namespace
