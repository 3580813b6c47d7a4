/*
 * Pins the JSON form of two records, AgentQuotaWindow and AgentCreditBalance: which inputs are
 * read, which error text a refused input gives, and which keys are written. Each record has a
 * table of read cases that a single test hands to check_reads, and further tests that fill a
 * record in code and compare its pretty, compact and key-sorted text. The two records differ in
 * how they write an absent value: the window writes null for six of its fields, the balance leaves
 * the key out.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "agent_cases.h"
#include "protocol/agent_credit_balance.h"
#include "protocol/agent_quota_window.h"

using ::testing::HasSubstr;
using ::testing::Not;

using namespace krelo::protocol;
using namespace krelo::protocol::testing;

namespace {

// Holds the four required window fields without the braces, so a case can append its own fields
// after a comma and then close the object. Adjacent literals are joined by the compiler, so "{"
// WINDOW "}" is one complete object.
#define WINDOW R"("name":"session","scope":"account","status":"ok","freshness":"fresh")"

// Each row is a case name, the input and the expected error text, which is empty when the input
// must read. Missing fields are reported one at a time in declaration order: with status and
// freshness both absent, only status is named. The percent fields are held to the u8 range and not
// to 100, so 150 reads and 256 fails. Null is accepted for resets_at and model but not for status,
// and a repeated key fails even when both values are equal.
const ReadCase kWindowReads[] = {
    {"required_only", "{" WINDOW "}", ""},
    {"empty", R"({})", "missing field `name`"},
    {"no_scope", R"({"name":"n"})", "missing field `scope`"},
    {"no_status_nor_freshness", R"({"name":"n","scope":"source"})", "missing field `status`"},
    {"null_resets", "{" WINDOW R"(,"resets_at":null,"model":null})", ""},
    {"extra_skipped", "{" WINDOW R"(,"extra":[{"a":1}]})", ""},
    {"name_twice", R"({"name":"a","name":"a","scope":"source","status":"ok","freshness":"fresh"})",
     "duplicate field `name`"},
    {"status_capital", R"({"name":"n","scope":"source","status":"Ok","freshness":"fresh"})",
     "unknown variant `Ok`, expected one of `ok`, `near_limit`, `exhausted`, `rate_limited`, `unsupported`, "
     "`stale`, `error`, `unknown`"},
    {"status_null", R"({"name":"n","scope":"source","status":null,"freshness":"fresh"})", "expected value"},
    {"scope_unknown_text", R"({"name":"n","scope":"team","status":"ok","freshness":"fresh"})",
     "unknown variant `team`, expected one of `source`, `account`, `organization`, `model`, `unknown`"},
    {"percent_150", "{" WINDOW R"(,"used_percent":150})", ""},
    {"percent_256", "{" WINDOW R"(,"used_percent":256})", "invalid value: integer `256`, expected u8"},
    {"percent_negative", "{" WINDOW R"(,"left_percent":-1})", "invalid value: integer `-1`, expected u8"},
    {"percent_fraction", "{" WINDOW R"(,"used_percent":12.5})", "invalid type: floating point `12.5`, expected u8"},
    {"percent_digits", "{" WINDOW R"(,"used_percent":"12"})", "invalid type: string \"12\", expected u8"},
    {"seconds_max", "{" WINDOW R"(,"window_seconds":18446744073709551615})", ""},
    // The JSON layer takes integers past u64 as floating point; it fails all the same.
    {"seconds_over", "{" WINDOW R"(,"window_seconds":18446744073709551616})", "*"},
    {"not_an_object", R"(7)", "invalid type: integer `7`, expected struct AgentQuotaWindow"},
};

TEST(AgentQuotaWindow, ReadCases) { check_reads<AgentQuotaWindow>(kWindowReads); }

// Sets the four required fields only. Six optional fields are then written as null, while model,
// account_label and started_at have no key in the text at all.
TEST(AgentQuotaWindow, RequiredOnlyWritesSixNulls) {
    AgentQuotaWindow w;
    w.name = "usage";
    w.scope = AgentQuotaWindowScope::Source;
    w.status = AgentQuotaWindowStatus::Unsupported;
    w.freshness = AgentQuotaWindowFreshness::Unsupported;
    // The expected texts come in the order pretty, compact, sorted. The first two keep declaration
    // order and differ only in white space; the third starts with freshness because its keys are
    // in alphabetical order.
    check_forms(w,
                "{\n  \"name\": \"usage\",\n  \"scope\": \"source\",\n  \"status\": \"unsupported\",\n"
                "  \"freshness\": \"unsupported\",\n  \"window_seconds\": null,\n  \"resets_at\": null,\n"
                "  \"quota\": null,\n  \"remaining\": null,\n  \"used_percent\": null,\n  \"left_percent\": null\n}",
                R"({"name":"usage","scope":"source","status":"unsupported","freshness":"unsupported",)"
                R"("window_seconds":null,"resets_at":null,"quota":null,"remaining":null,"used_percent":null,)"
                R"("left_percent":null})",
                R"({"freshness":"unsupported","left_percent":null,"name":"usage","quota":null,"remaining":null,)"
                R"("resets_at":null,"scope":"source","status":"unsupported","used_percent":null,)"
                R"("window_seconds":null})");
    check_round_trip(w);
}

TEST(AgentQuotaWindow, NullAndMissingWriteBackByRule) {
    // model is given as null and resets_at is not given at all. Both read as absent, and the write
    // rule of the field decides what comes back: model is dropped, resets_at becomes null.
    const std::string back = reread<AgentQuotaWindow>("{" WINDOW R"(,"model":null,"window_seconds":18446744073709551615})");
    EXPECT_THAT(back, Not(HasSubstr("model")));
    EXPECT_THAT(back, HasSubstr(R"("resets_at":null)"));
    // 2^64 - 1 must come back digit for digit. A double has 53 bits of precision and would round
    // it to 18446744073709551616, so this fails if the number passes through floating point.
    EXPECT_THAT(back, HasSubstr(R"("window_seconds":18446744073709551615)"));
    // With optional fields filled in, the round trip also covers the keys that are omitted when
    // absent, such as model and started_at.
    AgentQuotaWindow w;
    w.name = "session";
    w.scope = AgentQuotaWindowScope::Account;
    w.status = AgentQuotaWindowStatus::NearLimit;
    w.freshness = AgentQuotaWindowFreshness::Fresh;
    w.model = "m";
    w.account_label = "l";
    w.window_seconds = 18000;
    w.started_at = "s";
    w.resets_at = "r";
    // Zero is a present value. The round trip would not match if writing or reading took 0 for
    // absent.
    w.quota = 0;
    w.remaining = 0;
    // Above 100 but inside u8, so it must survive without being capped.
    w.used_percent = 150;
    w.left_percent = 0;
    check_round_trip(w);
}

#undef WINDOW
// Has no braces either. It leaves out unit, so it also serves as the input for the default unit.
#define BALANCE R"("name":"credits","status":"ok","freshness":"fresh")"

// unit may be missing but not null: no_unit reads and null_unit fails, whereas account_label does
// take null. The status words are the balance's own, so near_limit, which a window accepts, is
// refused here, and ok is no freshness word. remaining is a whole u64, hence the failures for -1
// and 2.5.
const ReadCase kBalanceReads[] = {
    {"no_unit", "{" BALANCE "}", ""},
    {"null_unit", "{" BALANCE R"(,"unit":null})", "expected value"},
    {"unit_capitals", "{" BALANCE R"(,"unit":"USD"})",
     "unknown variant `USD`, expected one of `credits`, `usd`, `tokens`, `resets`, `unknown`"},
    {"null_label", "{" BALANCE R"(,"account_label":null})", ""},
    {"no_name", R"({"status":"ok","freshness":"fresh"})", "missing field `name`"},
    {"name_only", R"({"name":"credits"})", "missing field `status`"},
    {"window_status_word", R"({"name":"c","status":"near_limit","freshness":"fresh"})",
     "unknown variant `near_limit`, expected one of `ok`, `low`, `exhausted`, `unlimited`, `unsupported`, `stale`, "
     "`error`, `unknown`"},
    {"freshness_ok", R"({"name":"c","status":"low","freshness":"ok"})",
     "unknown variant `ok`, expected one of `fresh`, `stale`, `unsupported`, `error`, `unknown`"},
    {"remaining_negative", "{" BALANCE R"(,"remaining":-1})", "invalid value: integer `-1`, expected u64"},
    {"remaining_fraction", "{" BALANCE R"(,"remaining":2.5})", "invalid type: floating point `2.5`, expected u64"},
    {"remaining_twice", "{" BALANCE R"(,"remaining":1,"remaining":1})", "duplicate field `remaining`"},
    {"extra_skipped", "{" BALANCE R"(,"extra":{"x":null}})", ""},
    {"not_an_object", R"("credits")", "invalid type: string \"credits\", expected struct AgentCreditBalance"},
};

TEST(AgentCreditBalance, ReadCases) { check_reads<AgentCreditBalance>(kBalanceReads); }

TEST(AgentCreditBalance, WritesOnlyPresentFieldsNeverNull) {
    AgentCreditBalance b;
    b.name = "reset_bank";
    b.status = AgentCreditBalanceStatus::Exhausted;
    b.freshness = AgentQuotaWindowFreshness::Fresh;
    b.unit = AgentCreditBalanceUnit::Resets;
    check_forms(b, "{\n  \"name\": \"reset_bank\",\n  \"status\": \"exhausted\",\n  \"freshness\": \"fresh\",\n"
                   "  \"unit\": \"resets\"\n}",
                R"({"name":"reset_bank","status":"exhausted","freshness":"fresh","unit":"resets"})",
                R"({"freshness":"fresh","name":"reset_bank","status":"exhausted","unit":"resets"})");
    // 0 and false count as present, so both keys must now appear, after unit. A writer that tested
    // the value instead of its presence would drop them.
    b.remaining = 0;
    b.unlimited = false;
    EXPECT_EQ(to_compact_json(b),
              R"({"name":"reset_bank","status":"exhausted","freshness":"fresh","unit":"resets","remaining":0,)"
              R"("unlimited":false})");
    check_round_trip(b);
    // unit was not in the input, yet it is written as unknown: reading fills in the default, and
    // writing does not show that the key was missing. The null account_label disappears instead.
    EXPECT_EQ(reread<AgentCreditBalance>("{" BALANCE R"(,"account_label":null})"),
              R"({"name":"credits","status":"ok","freshness":"fresh","unit":"unknown"})");
}

#undef BALANCE

}  // namespace
