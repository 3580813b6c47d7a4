// The backend's answer records of the sign-in claim and the setup run read
// strictly (missing, duplicate and mistyped keys named, the array form, null
// where a list is required), the records written back with every field, the
// setup payload built from a detail, and the query strings of the read
// queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krelo-service/backend/query_params.h"
#include "krelo-service/backend/setup_run_api_records.h"
#include "krelo-service/backend/setup_run_records.h"
#include "krelo-service/setup/agent_read_queries.h"
#include "krelo-service/setup/setup_claim_records.h"
#include "krelo-service/setup/setup_result.h"
#include "protocol/json/reader.h"
#include "protocol/json/writer.h"

namespace krelo::service {
namespace {

using protocol::json::Value;

// The reader's message, or "ok".
template <class T>
std::string read_fault(const std::string& text) {
    // The record type comes from the call, not from the text, so the same JSON may pass for one
    // record and be refused for another.
    auto r = protocol::from_json<T>(text);
    // The record itself is dropped, since the table only asks whether the read passed. No message
    // expected here starts with "ok", so a good read cannot be taken for a fault.
    return r ? "ok" : r.error().message();
}

// Searching backwards from position 0 can match at the very start and nowhere else, so a long
// message is not scanned. An empty prefix would match any text.
bool starts(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The smallest run the reader takes: id and status, with machine_id left out. It is a std::string,
// not a literal, so that it can be joined with + between raw strings to build larger answers.
const std::string kRun = R"({"id":"run_1","status":"running"})";

// The reads happen while the table is built, and the loop below only compares. The claim and
// attach answers may come as arrays in field order; the detail, source, action and next-action
// records are refused in that form, and so is a run nested inside an otherwise valid attach array.
TEST(SetupRecords, ReadersNameTheFaultyKey) {
    struct Case {
        const char* name;
        std::string fault;   // what the reader said
        // Only the start is compared, so anything the reader adds after the named key or type does
        // not affect the case.
        std::string prefix;  // what it must start with ("ok" for a good read)
    };
    // An array must have exactly as many elements as the record has fields: two or five elements
    // for the four of a claim create are both refused, whereas an object may carry unknown keys.
    // For an unsigned number the reader tells two faults apart: 50.5 has the wrong type, while -1
    // is an integer with a value out of range.
    const std::vector<Case> cases{
        {"claim create without claim_token",
         read_fault<SetupClaimCreateResponse>(R"({"claim_code":"c","claim_url":"https://x","expires_at":"t"})"),
         "missing field `claim_token`"},
        {"claim create with a numeric expires_at",
         read_fault<SetupClaimCreateResponse>(R"({"claim_code":"c","claim_token":"k","claim_url":"u","expires_at":5})"),
         "invalid type: integer `5`, expected a string"},
        {"claim create that is a string", read_fault<SetupClaimCreateResponse>(R"("claim")"),
         "invalid type: string \"claim\", expected struct SetupClaimCreateResponse"},
        {"claim create as an array of its fields",
         read_fault<SetupClaimCreateResponse>(R"(["c","k","https://x","t"])"), "ok"},
        {"claim create as a short array", read_fault<SetupClaimCreateResponse>(R"(["c","k"])"),
         "invalid length 2, expected struct SetupClaimCreateResponse with 4 elements"},
        {"claim create as a long array", read_fault<SetupClaimCreateResponse>(R"(["c","k","u","t","x"])"),
         "invalid length 5, expected struct SetupClaimCreateResponse with 4 elements"},
        {"completion whose user lacks email",
         read_fault<SetupClaimCompleteResponse>(
             R"({"setup_run_id":"r","setup_run_token":"t","setup_run_token_expires_at":"e","connected_at":"c",)"
             R"("user":{"id":"u"},"organization":{"id":"o","name":"O"}})"),
         "missing field `email`"},
        {"completion whose relay device sources hold a number",
         read_fault<SetupClaimCompleteResponse>(
             R"({"setup_run_id":"r","setup_run_token":"t","setup_run_token_expires_at":"e","connected_at":"c",)"
             R"("user":{"id":"u","email":"e"},"organization":{"id":"o","name":"O"},)"
             R"("relay_device":{"id":"d","sources":[1]}})"),
         "invalid type: integer `1`, expected a string"},
        {"attach without run",
         read_fault<SetupRunAttachResponse>(R"({"setup_run_id":"r","setup_run_token":"t","expires_at":"e"})"),
         "missing field `run`"},
        {"attach whose run lacks its id",
         read_fault<SetupRunAttachResponse>(
             R"({"setup_run_id":"r","setup_run_token":"t","expires_at":"e","run":{"status":"s"}})"),
         "missing field `id`"},
        {"attach whose run is a number",
         read_fault<SetupRunAttachResponse>(R"({"setup_run_id":"r","setup_run_token":"t","expires_at":"e","run":3})"),
         "invalid type: integer `3`, expected struct SetupRunApiRun"},
        {"disconnect with a string flag",
         read_fault<SetupRunDisconnectResponse>(
             R"({"setup_run_id":"r","run_status":"s","client_disconnected":"true","disconnected_at":"d"})"),
         "invalid type: string \"true\", expected a boolean"},
        {"detail whose run lacks status", read_fault<SetupRunDetailApiResponse>(R"({"run":{"id":"r"}})"),
         "missing field `status`"},
        {"detail with null sources", read_fault<SetupRunDetailApiResponse>(R"({"run":)" + kRun + R"(,"sources":null})"),
         "invalid type: null, expected a sequence"},
        {"detail with run twice", read_fault<SetupRunDetailApiResponse>(R"({"run":)" + kRun + R"(,"run":)" + kRun + "}"),
         "duplicate field `run`"},
        {"source without readiness_percent",
         read_fault<SetupRunSourceApiResponse>(R"({"source":"codex","detected":true,"state":"s"})"),
         "missing field `readiness_percent`"},
        {"source with a fractional readiness",
         read_fault<SetupRunSourceApiResponse>(R"({"source":"codex","detected":true,"readiness_percent":50.5,"state":"s"})"),
         "invalid type: floating point `50.5`, expected u64"},
        {"source with a negative readiness",
         read_fault<SetupRunSourceApiResponse>(R"({"source":"codex","detected":true,"readiness_percent":-1,"state":"s"})"),
         "invalid value: integer `-1`, expected u64"},
        {"source whose detected is null",
         read_fault<SetupRunSourceApiResponse>(R"({"source":"codex","detected":null,"readiness_percent":1,"state":"s"})"),
         "invalid type: null, expected a boolean"},
        {"source whose detected is a quoted word",
         read_fault<SetupRunSourceApiResponse>(R"({"source":"codex","detected":"true","readiness_percent":1,"state":"s"})"),
         "invalid type: string \"true\", expected a boolean"},
        {"action without action_type", read_fault<SetupRunActionApiResponse>(R"({"id":"a"})"),
         "missing field `action_type`"},
        // The attach answer may come as an array of its fields; its run, and
        // the setup-run records of the other answers, only as objects.
        {"attach as an array of its fields",
         read_fault<SetupRunAttachResponse>(R"(["r","t","e",{"id":"run_1","status":"s"}])"), "ok"},
        {"attach whose run is an array", read_fault<SetupRunAttachResponse>(R"(["r","t","e",["run_1","s",null]])"),
         "invalid type: sequence, expected struct SetupRunApiRun"},
        {"detail as an array", read_fault<SetupRunDetailApiResponse>("[" + kRun + ",[],null,null,null]"),
         "invalid type: sequence, expected struct SetupRunDetailApiResponse"},
        {"detail whose run is an array", read_fault<SetupRunDetailApiResponse>(R"({"run":["r","s",null]})"),
         "invalid type: sequence, expected struct SetupRunApiRun"},
        {"source as an array", read_fault<SetupRunSourceApiResponse>(R"(["codex",true,1,"s",[]])"),
         "invalid type: sequence, expected struct SetupRunSourceApiResponse"},
        {"action as an array", read_fault<SetupRunActionApiResponse>(R"(["a","install_source","codex"])"),
         "invalid type: sequence, expected struct SetupRunActionApiResponse"},
        {"next action as an array", read_fault<SetupRunNextActionResponse>("[null]"),
         "invalid type: sequence, expected struct SetupRunNextActionResponse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The message is streamed because the bare comparison would report no more than false.
        EXPECT_TRUE(starts(c.fault, c.prefix)) << c.fault;
    }
}

// An optional field ends up empty whether its key is absent or null. A list is stricter: an absent
// one reads as empty, but null is refused, as the table above shows.
TEST(SetupRecords, AbsentNullAndUnknownKeys) {
    // Sources is left out altogether while the optional keys are null, and the unknown key holds
    // nested values, so the reader has to skip a whole subtree and not just a scalar.
    auto detail = protocol::from_json<SetupRunDetailApiResponse>(
        R"({"run":{"id":"r","status":"s","machine_id":null},"next_action":null,"next_question":null,)"
        R"("setup_claim_url":null,"extra":[1,{"a":null}]})");
    // This has to stop the test, as the next line dereferences the result. The streamed error is
    // evaluated on failure alone, so a good read never asks for an error it does not have.
    ASSERT_TRUE(detail) << detail.error().message();
    EXPECT_EQ(*detail, (SetupRunDetailApiResponse{{"r", "s", std::nullopt}, {}, std::nullopt, std::nullopt, std::nullopt}));

    // The question is kept as free JSON of any shape. The value false matters most: the field must
    // count as present although what it holds is false.
    for (const std::string question : {R"("pick one")", R"({"kind":"choice","options":[1,2]})", "7", "false"}) {
        auto read = protocol::from_json<SetupRunDetailApiResponse>(R"({"run":)" + kRun + R"(,"next_question":)" + question + "}");
        ASSERT_TRUE(read) << question;
        ASSERT_TRUE(read->next_question);
        // The inputs are already compact, so equal text proves that key order and number form
        // survive the round trip.
        EXPECT_EQ(protocol::json::to_compact(*read->next_question), question);
    }

    // The reader checks types, not meaning: 1000 is accepted as a percentage without being clamped
    // to 100, and an unfamiliar state passes as plain text. Code that uses these fields must not
    // assume a range or a fixed set of words.
    auto source = protocol::from_json<SetupRunSourceApiResponse>(
        R"({"source":"cursor","detected":true,"readiness_percent":1000,"state":"odd"})");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->readiness_percent, 1000u);
    EXPECT_TRUE(source->missing_fields.empty());

    // An empty object and an explicit null both say that nothing is queued, and a caller polling
    // for actions must treat them alike.
    for (const char* empty : {"{}", R"({"action":null})"}) {
        auto next = protocol::from_json<SetupRunNextActionResponse>(empty);
        ASSERT_TRUE(next) << empty;
        EXPECT_FALSE(next->action) << empty;
    }
    // The type keeps its capitals and its trailing space. Nothing is normalized on reading, so a
    // later comparison with "install_source" fails for this text.
    auto action = protocol::from_json<SetupRunActionApiResponse>(R"({"id":"a","action_type":"Install_Source ","source":null})");
    ASSERT_TRUE(action);
    EXPECT_EQ(action->action_type, "Install_Source ");
    EXPECT_FALSE(action->source);

    auto user = protocol::from_json<SetupClaimCompleteUser>(R"({"id":"u","email":"e","display_name":null})");
    ASSERT_TRUE(user);
    EXPECT_FALSE(user->display_name);
    // The upload id is optional, so an empty object is a valid answer and callers have to check
    // for the id before using it.
    auto upload = protocol::from_json<DiagnosticsUploadResponse>("{}");
    ASSERT_TRUE(upload);
    EXPECT_FALSE(upload->upload_id);
}

// Writing drops nothing: an empty optional becomes null and an empty list becomes []. Keys are
// sorted on output, so the expected text does not depend on the order in which the fields are
// declared.
TEST(SetupRecords, WrittenBackWithEveryField) {
    // The members are filled by position: run, sources, next action, next question, claim URL. A
    // field inserted between them would shift the values that follow.
    SetupRunDetailApiResponse detail{{"r", "running", std::nullopt},
                                     {{"codex", false, 3, "s", {}}},
                                     SetupRunActionApiResponse{"a", "install_source", std::nullopt},
                                     std::nullopt,
                                     std::nullopt};
    EXPECT_EQ(protocol::json::to_sorted(protocol::to_value(detail)),
              R"({"next_action":{"action_type":"install_source","id":"a","source":null},"next_question":null,)"
              R"("run":{"id":"r","machine_id":null,"status":"running"},"setup_claim_url":null,)"
              R"("sources":[{"detected":false,"missing_fields":[],"readiness_percent":3,"source":"codex","state":"s"}]})");
    // The result record writes its id under action_id, whereas the action record above writes the
    // same kind of id under id. The two shapes cannot be swapped for one another.
    SetupActionResult result{"a", "verify_source", std::nullopt, "failed", std::nullopt};
    EXPECT_EQ(protocol::json::to_sorted(protocol::to_value(result)),
              R"({"action_id":"a","action_type":"verify_source","detail":null,"source":null,"status":"failed"})");
}

// Being detected decides what is listed, not readiness. Of the three sources, claude_code is left
// out with readiness 10 because it was not detected, while pi stays with readiness 0, which gives
// a source_count of 2. The listed entries no longer carry the detected flag.
TEST(SetupResult, PayloadFromADetail) {
    auto detail = protocol::from_json<SetupRunDetailApiResponse>(
        R"({"run":{"id":"r","status":"waiting_for_user"},"sources":[)"
        R"({"source":"codex","detected":true,"readiness_percent":80,"state":"ready"},)"
        R"({"source":"claude_code","detected":false,"readiness_percent":10,"state":"missing"},)"
        R"({"source":"pi","detected":true,"readiness_percent":0,"state":"needs","missing_fields":["login"]}],)"
        R"("next_question":{"q":"which?"}})");
    ASSERT_TRUE(detail);
    // The action carries a copy of the same detail, so the expected text shows both forms side by
    // side: the nested detail with all three sources, and the summary with the two detected ones.
    SetupActionResult ran{"act_1", "install_source", "codex", "succeeded", *detail};
    // The id passed here is run_9 while the detail's run is r. The payload takes setup_run_id from
    // the argument and the status from the detail.
    Value payload = setup_result_from_detail("run_9", *detail, {ran});
    EXPECT_EQ(protocol::json::to_sorted(payload),
              R"({"actions":[{"action_id":"act_1","action_type":"install_source","detail":{"next_action":null,)"
              R"("next_question":{"q":"which?"},"run":{"id":"r","machine_id":null,"status":"waiting_for_user"},)"
              R"("setup_claim_url":null,"sources":[)"
              R"({"detected":true,"missing_fields":[],"readiness_percent":80,"source":"codex","state":"ready"},)"
              R"({"detected":false,"missing_fields":[],"readiness_percent":10,"source":"claude_code","state":"missing"},)"
              R"({"detected":true,"missing_fields":["login"],"readiness_percent":0,"source":"pi","state":"needs"}]},)"
              R"("source":"codex","status":"succeeded"}],"claim_code_provided":false,"detected_sources":[)"
              R"({"missing_fields":[],"readiness_percent":80,"source":"codex","state":"ready"},)"
              R"({"missing_fields":["login"],"readiness_percent":0,"source":"pi","state":"needs"}],)"
              R"("next_action":null,"next_question":{"q":"which?"},"setup_claim_url":null,"setup_run_id":"run_9",)"
              R"("source_count":2,"status":"waiting_for_user"})");

    // With no sources and no actions the payload still has both arrays, empty, and a count of 0,
    // so a reader of it need not test whether the keys exist.
    Value bare = setup_result_from_detail("run_9", {{"r", "s", std::nullopt}, {}, std::nullopt, std::nullopt, "https://c"}, {});
    EXPECT_EQ(protocol::json::to_sorted(bare),
              R"({"actions":[],"claim_code_provided":false,"detected_sources":[],"next_action":null,)"
              R"("next_question":null,"setup_claim_url":"https://c","setup_run_id":"run_9","source_count":0,"status":"s"})");
}

TEST(QueryEncoding, BytesAndPairs) {
    // Since a space becomes +, a literal + must turn into %2B or the two could not be told apart.
    // Text that is already escaped is escaped again, %20 giving %2520, so callers must pass raw
    // values. Escaping works on bytes: the two bytes of one accented letter give two escapes. Dots
    // stay as they are.
    const std::vector<std::pair<std::string, std::string>> examples{
        {"a b", "a+b"},          {"a+b", "a%2Bb"}, {"50%", "50%25"},    {"Europe/Berlin", "Europe%2FBerlin"},
        {"\xC3\xA9", "%C3%A9"}, {"\t", "%09"},    {"*'()!", "%2A%27%28%29%21"}, {"-._~", "-._~"},
        {".", "."},              {"..", ".."},     {"%20", "%2520"},     {"a&b=c", "a%26b%3Dc"},
    };
    for (const auto& [text, encoded] : examples) EXPECT_EQ(encode_query_value(text), encoded) << text;

    QueryParams p;
    // An unset value and one of blanks alone add no pair. The third value loses its outer blanks
    // but keeps the inner one, so " x y " becomes x+y, and the key is encoded by the same rule.
    push_non_empty_query(p, "a", std::nullopt);
    push_non_empty_query(p, "b", "  \t ");
    push_non_empty_query(p, "c k", " x y ");
    EXPECT_EQ(url_with_query_params("http://h/p", p), "http://h/p?c+k=x+y");
    // Without pairs the URL comes back unchanged, with no question mark left dangling.
    EXPECT_EQ(url_with_query_params("http://h/p", {}), "http://h/p");
}

// The order of the pairs is fixed by each query builder, not by the order in which the fields are
// set. The fields are therefore assigned out of order here: all_machines is set first and written
// last.
TEST(QueryEncoding, EachQueryInItsOwnOrder) {
    // An empty base URL leaves just the query string, or nothing at all when there are no pairs.
    auto joined = [](const QueryParams& p) { return url_with_query_params("", p); };
    EXPECT_EQ(joined(agent_costs_query({})), "");
    protocol::AgentCostsQuery costs;
    costs.all_machines = true;
    costs.mode = "m";
    // Zero is a value, not an absence, so days=0 is sent. For numbers only an unset field is left
    // out; the rule about blanks concerns text.
    costs.days = 0;
    costs.timezone = "Europe/Berlin";
    costs.range = " 7d ";
    EXPECT_EQ(joined(agent_costs_query(costs)), "?days=0&range=7d&timezone=Europe%2FBerlin&mode=m&all_machines=true");

    protocol::AgentSessionsQuery sessions;
    sessions.search = "a b&c";
    sessions.limit = 0;
    // The cost is text and is sent as written apart from its outer blanks. Reading it as a number
    // could turn 0.50 into 0.5.
    sessions.min_cost = " 0.50 ";
    // Blanks alone count as unset, so no source key appears in the result.
    sessions.source = "  ";
    sessions.cursor = "next";
    EXPECT_EQ(joined(agent_sessions_query(sessions)), "?limit=0&cursor=next&min_cost=0.50&search=a+b%26c");

    protocol::AgentContextQuery context;
    context.max_tokens = 4000;
    context.days = 3;
    context.machine_id = "krm_1";
    EXPECT_EQ(joined(agent_context_query(context)), "?days=3&machine_id=krm_1&max_tokens=4000");

    // The limit comes last here but first in the sessions query, so one builder's order cannot be
    // inferred from another's.
    protocol::AgentProviderImpactQuery impact;
    impact.limit = 5;
    impact.q = "x";
    impact.date_from = "2026-01-01";
    EXPECT_EQ(joined(agent_provider_impact_query(impact)), "?date_from=2026-01-01&q=x&limit=5");
}

}  // namespace
}  // namespace krelo::service
