/*
 * Checks how collector and source descriptors are read from JSON and written back. The reading
 * tests start from one valid text and damage a single member at a time, by removing, replacing or
 * repeating it, so that each expected message has one cause. The writing tests fill a descriptor
 * in memory and compare its text with literals, then pass it through a round trip.
 */
#include <gtest/gtest.h>

#include "agent_cases.h"
#include "protocol/descriptors.h"

using namespace krelo::protocol;
using namespace krelo::protocol::testing;

namespace {

// Holds each key once, in declaration order. No value contains a comma or a closing brace, which
// the text editing in without() depends on; a list with two entries here would be cut in the
// middle.
const std::string kCollector =
    R"({"collector_id":"local_sessions","display_name":"Local sessions","operations":[],)"
    R"("data_source_kind":"local_enriched","default_state":"enabled","review_tier":"official","maturity":"stable",)"
    R"("risk_classes":[],"uploads_raw_content":false,"emits":[]})";

// The key must be present, and its value must hold no comma or closing brace, because the first of
// these after the colon is taken as the end of the value.
std::string without(std::string text, const std::string& key) {
    // Removes `"key":value,` (or the last member) from a flat test object.
    auto at = text.find("\"" + key + "\":");
    auto end = text.find_first_of(",}", text.find(':', at));
    // Exactly one comma has to go with the member. From {"a":1,"b":2}, removing a takes the comma
    // after it and leaves {"b":2}; removing b finds the brace, steps back over the comma before it
    // and leaves {"a":1}. A sole member has neither comma and leaves {}.
    if (text[end] == ',') ++end; else if (text[at - 1] == ',') --at;
    return text.erase(at, end - at);
}

TEST(CollectorDescriptor, EveryKeyRequiredInDeclarationOrder) {
    const char* keys[] = {"collector_id",  "display_name", "operations",   "data_source_kind",    "default_state",
                          "review_tier",   "maturity",     "risk_classes", "uploads_raw_content", "emits"};
    for (const char* key : keys) {
        auto r = from_json<CollectorDescriptor>(without(kCollector, key));
        ASSERT_FALSE(r) << key;
        // Only the start is compared, since the message goes on with the position, which differs
        // for each removed key.
        EXPECT_TRUE(r.error().message().starts_with("missing field `" + std::string(key) + "`")) << r.error().message();
    }
    // The key removed first is the one declared later, so the result shows that declaration order
    // decides which missing field is named.
    auto two = from_json<CollectorDescriptor>(without(without(kCollector, "emits"), "maturity"));
    ASSERT_FALSE(two);
    EXPECT_TRUE(two.error().message().starts_with("missing field `maturity`"));
}

TEST(CollectorDescriptor, ReadCases) {
    // Drops the closing brace and appends a member while keeping the existing ones. Passing a key
    // that is already there therefore makes a duplicate, as the case named twice does with emits.
    auto with = [](std::string key, std::string value) {
        return kCollector.substr(0, kCollector.size() - 1) + ",\"" + key + "\":" + value + "}";
    };
    // The new value goes to the end of the object, not to the old place. The labs_tier case thus
    // also shows that members may be read in another order than they are declared.
    auto replace = [](std::string key, std::string value) {
        std::string t = without(kCollector, key);
        return t.substr(0, t.size() - 1) + ",\"" + key + "\":" + value + "}";
    };
    // Variant names are matched exactly, with no folding of case and no trimming, so both Official
    // and a leading space are refused. An enum given null or a number fails with the short
    // "expected value", while strings, booleans and lists name the type they found. Unknown keys
    // are skipped whatever they hold, null and nested values included.
    const ReadCase cases[] = {
        {"plain", kCollector, ""},
        {"extra_skipped", with("manifest_path", R"({"a":[null]})"), ""},
        {"extra_null", with("manifest_path", "null"), ""},
        {"labs_tier", replace("review_tier", R"("krelo_labs")"), ""},
        {"tier_capital", replace("review_tier", R"("Official")"),
         "unknown variant `Official`, expected one of `official`, `krelo_labs`, `reviewed_community`, `community`, "
         "`custom_local`"},
        {"tier_blank", replace("review_tier", R"(" official")"),
         "unknown variant ` official`, expected one of `official`, `krelo_labs`, `reviewed_community`, "
         "`community`, `custom_local`"},
        {"default_null", replace("default_state", "null"), "expected value"},
        {"maturity_number", replace("maturity", "1"), "expected value"},
        {"kind_unknown", replace("data_source_kind", R"("cloud")"),
         "unknown variant `cloud`, expected one of `local_enriched`, `live_telemetry`, `integration_connector`, "
         "`cloud_billing_connector`"},
        {"operation_unknown", replace("operations", R"(["detect","install"])"),
         "unknown variant `install`, expected one of `detect`, `verify`, `repair`, `collect_usage`, "
         "`monitor_quota`, `upload_snapshot`, `diagnostics`, `uninstall_restore`"},
        {"emits_number", replace("emits", "[1]"), "invalid type: integer `1`, expected a string"},
        {"raw_null", replace("uploads_raw_content", "null"), "invalid type: null, expected a boolean"},
        {"risk_null", replace("risk_classes", "null"), "invalid type: null, expected a sequence"},
        {"twice", with("emits", "[]"), "duplicate field `emits`"},
        {"not_an_object", "[]", "invalid type: sequence, expected struct CollectorDescriptor"},
    };
    check_reads<CollectorDescriptor>(cases);
}

// The operations are listed out of name order and the risk class is repeated, so a set or a sort
// in the path would change the text. The members left unset show their defaults, such as
// local_enriched and official.
TEST(CollectorDescriptor, ListsKeepOrderAndRepeats) {
    CollectorDescriptor c;
    c.collector_id = "quota";
    c.display_name = "Quota";
    c.operations = {SourceOperation::MonitorQuota, SourceOperation::Detect};
    c.maturity = ConnectorMaturity::UndocumentedSurface;
    c.default_state = CollectorDefaultState::RequiresSetup;
    c.risk_classes = {CollectorRiskClass::NetworkCalls, CollectorRiskClass::NetworkCalls};
    c.emits = {"agent_status_snapshots"};
    EXPECT_EQ(to_compact_json(c),
              R"({"collector_id":"quota","display_name":"Quota","operations":["monitor_quota","detect"],)"
              R"("data_source_kind":"local_enriched","default_state":"requires_setup","review_tier":"official",)"
              R"("maturity":"undocumented_surface","risk_classes":["network_calls","network_calls"],)"
              R"("uploads_raw_content":false,"emits":["agent_status_snapshots"]})");
    check_round_trip(c);
    // A default descriptor has empty strings and lists, and these must survive the trip as well.
    check_round_trip(CollectorDescriptor{});
    // The text form is the enumerator's own spelling, separate from the JSON spelling:
    // UninstallRestore here, uninstall_restore in a descriptor.
    EXPECT_EQ(text_form(SourceOperation::UninstallRestore), "UninstallRestore");
    EXPECT_EQ(text_form(SourceOperation::CollectUsage), "CollectUsage");
}

TEST(SourceDescriptor, WritesAndReadsBack) {
    SourceOperationDescriptor op;
    op.operation = SourceOperation::MonitorQuota;
    op.supported = true;
    op.reason = "Quota windows are display-only plan facts and never imply spend.";
    // This operation has no reason, while the one above has one, so the round trip at the end
    // covers both states of the optional member.
    SourceOperationDescriptor plain;
    plain.operation = SourceOperation::Repair;
    plain.requires_approval = true;
    plain.state = SourceOperationState::Degraded;
    SourceDescriptor d;
    d.source = SourceKind::Pi;
    d.display_name = "Pi";
    d.operations = {op, plain};
    d.maturity = ConnectorMaturity::Beta;
    d.telemetry_owner = SourceStateOwner::CompanionClient;
    // The three texts are the pretty, compact and sorted forms of the same default value. Empty
    // strings and lists are written out, not left away.
    check_forms(SourceDescriptor{},
                "{\n  \"source\": \"codex\",\n  \"display_name\": \"\",\n  \"operations\": [],\n"
                "  \"review_tier\": \"official\",\n  \"maturity\": \"stable\",\n  \"collectors\": [],\n"
                "  \"local_state_owner\": \"local_daemon\",\n  \"telemetry_owner\": \"local_daemon\",\n"
                "  \"repair_owner\": \"local_daemon\"\n}",
                R"({"source":"codex","display_name":"","operations":[],"review_tier":"official","maturity":"stable",)"
                R"("collectors":[],"local_state_owner":"local_daemon","telemetry_owner":"local_daemon",)"
                R"("repair_owner":"local_daemon"})",
                R"({"collectors":[],"display_name":"","local_state_owner":"local_daemon","maturity":"stable",)"
                R"("operations":[],"repair_owner":"local_daemon","review_tier":"official","source":"codex",)"
                R"("telemetry_owner":"local_daemon"})");
    // An absent reason is written as null and keeps its key. Readers of this text can count on the
    // key being there, although reading does not require it.
    EXPECT_EQ(to_compact_json(plain),
              R"({"operation":"repair","supported":false,"state":"degraded","requires_approval":true,)"
              R"("destructive":false,"reason":null})");
    check_round_trip(d);
}

TEST(SourceDescriptor, ReadCases) {
    // Leaves out reason on purpose: the plain case below must still be read, which makes it the
    // one optional member of an operation.
    const std::string ops = R"({"operation":"detect","supported":true,"state":"available",)"
                            R"("requires_approval":false,"destructive":false})";
    // Has no closing brace, so that a case can append further members before it closes the object.
    const std::string base = R"({"source":"pi","display_name":"Pi","operations":[)" + ops +
                             R"(],"review_tier":"official","maturity":"beta","collectors":[],)"
                             R"("local_state_owner":"local_daemon","telemetry_owner":"local_daemon",)"
                             R"("repair_owner":"local_daemon")";
    // Errors come in reading order, and missing fields are looked for only when an object ends. In
    // op_reason_twice the operation key is missing too, yet the duplicate is named first. In
    // owner_twice the second value is not a valid owner, but the repeated key is refused before
    // its value is looked at.
    const ReadCase cases[] = {
        {"plain", base + "}", ""},
        {"extra", base + R"(,"app_slug":"x","manifest_path":{}})", ""},
        {"no_collectors", R"({"source":"pi","display_name":"Pi","operations":[],"review_tier":"official",)"
                          R"("maturity":"beta","local_state_owner":"local_daemon","telemetry_owner":"local_daemon",)"
                          R"("repair_owner":"local_daemon"})",
         "missing field `collectors`"},
        {"owner_twice", base + R"(,"repair_owner":"LOCAL_DAEMON"})", "duplicate field `repair_owner`"},
        {"no_source_first", R"({"display_name":"Pi"})", "missing field `source`"},
        {"op_missing", R"({"source":"pi","display_name":"Pi","operations":[{"supported":true}]})",
         "missing field `operation`"},
        {"op_supported_string",
         R"({"source":"pi","display_name":"Pi","operations":[{"operation":"detect","supported":"true"}]})",
         "invalid type: string \"true\", expected a boolean"},
        {"op_reason_twice", R"({"source":"pi","display_name":"Pi","operations":[{"reason":null,"reason":"x"}]})",
         "duplicate field `reason`"},
        {"op_reason_number", R"({"source":"pi","display_name":"Pi","operations":[{"reason":1}]})",
         "invalid type: integer `1`, expected a string"},
        {"op_not_object", R"({"source":"pi","display_name":"Pi","operations":[1]})",
         "invalid type: integer `1`, expected struct SourceOperationDescriptor"},
        {"not_an_object", "1", "invalid type: integer `1`, expected struct SourceDescriptor"},
    };
    check_reads<SourceDescriptor>(cases);
    // The same misspelled owner as in owner_twice, now as the only repair_owner, so this time the
    // value itself is reached and refused.
    auto owner = from_json<SourceDescriptor>(R"({"source":"pi","display_name":"Pi","operations":[],)"
                                             R"("review_tier":"official","maturity":"beta","collectors":[],)"
                                             R"("local_state_owner":"local_daemon","telemetry_owner":"local_daemon",)"
                                             R"("repair_owner":"LOCAL_DAEMON"})");
    ASSERT_FALSE(owner);
    EXPECT_TRUE(owner.error().message().starts_with(
        "unknown variant `LOCAL_DAEMON`, expected one of `local_daemon`, `backend`, `companion_client`, "
        "`external_app`, `unsupported`"));
}

}  // namespace
