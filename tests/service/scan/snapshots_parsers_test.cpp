/*
 * Feeds session log lines of Codex, Claude Code and Pi to the snapshot parsers and checks the
 * totals, titles, selectors and artifacts that come out against literal values. The session tests
 * go through run, so each of them also checks that two ways of reading the same line agree. Most
 * then pass the accumulator to only_item, which consumes it, so fields of the accumulator itself
 * are checked before that step. The title and artifact tests at the end skip session lines: they
 * call the text helpers directly and compare results built piece by piece with those of the joined
 * text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krelo-service/scan/line_values.h"
#include "krelo-service/scan/session_titles.h"
#include "krelo-service/scan/snapshot_lines.h"
#include "krelo-service/scan/snapshots.h"
#include "protocol/json/reader.h"
#include "protocol/text.h"

using namespace krelo::service;

namespace {

// Takes the accumulator by value because into_items consumes it: a caller that passes an lvalue
// keeps its own intact. The path, time and fingerprint are fixed, so two outputs can differ only
// through the accumulators.
std::string parsed_items_json(SnapshotAccumulator acc) {
    std::string out;
    for (const auto& item : std::move(acc).into_items("/r/s.jsonl", "2026-01-01T00:00:00Z", "fp")) out += to_wire_json(item);
    return out;
}

// The lines through the parser, read by the strict reader; the same lines
// read by the line reader must leave the same accumulator.
SnapshotAccumulator run(SnapshotSource source, const std::vector<std::string>& lines, bool artifacts = true) {
    // Both accumulators, and the schema given to the reader below, must get the same source and
    // artifacts flag, or the comparison at the end would be between different setups.
    SnapshotAccumulator acc(source, artifacts), kept(source, artifacts);
    // Pi is the default; the two checks below replace it for the other sources. A new source would
    // silently be parsed as Pi here until it gets its own check.
    void (*parser)(const JsonValue&, SnapshotAccumulator&) = apply_pi_line;
    if (source == SnapshotSource::Codex) parser = apply_codex_line;
    if (source == SnapshotSource::ClaudeCode) parser = apply_claude_code_line;
    LineReader reader(line_schema_for(source, artifacts));
    // Read before the first line is handled, so that the check at the end covers just the lines of
    // this call and not what earlier tests added to the count.
    const std::uint64_t misses = line_schema_misses();
    for (const auto& l : lines) {
        auto v = krelo::protocol::json::parse(l);
        // A line the strict reader refuses fails the test but doesn't stop the loop; the check on
        // v below keeps it from being dereferenced.
        EXPECT_TRUE(v) << l;
        if (v) parser(*v, acc);
        // A null node means there is nothing to apply for this line. The comparison below then
        // still demands that the strict path ended in the same state without it.
        if (const LineNode* n = reader.read(l)) line_parser_for(source)(*n, kept);
    }
    // Both calls copy their argument, which is why the fields can still be compared afterwards and
    // acc can be returned.
    EXPECT_EQ(parsed_items_json(acc), parsed_items_json(kept));
    EXPECT_EQ(acc.first_prompt_title, kept.first_prompt_title);
    EXPECT_EQ(acc.artifacts, kept.artifacts);
    EXPECT_EQ(line_schema_misses(), misses);
    return acc;
}

// Consumes the accumulator. The path matters just where a session has no id of its own and is
// named by the file stem; other tests can leave the default.
SnapshotItem only_item(SnapshotAccumulator acc, const char* path = "/r/s.jsonl") {
    auto items = std::move(acc).into_items(path, "2026-01-01T00:00:00Z", "fp");
    // ASSERT_EQ can't be used in a function that returns a value, so a wrong count is recorded
    // here and an empty list yields a default item instead of an out-of-range read.
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? SnapshotItem{} : items[0];
}

// The extra text lands right after the number, inside total_token_usage, so it must start with a
// comma. The four closing braces end total_token_usage, info, payload and the record.
std::string codex_total(int input, const char* extra = "") {
    return std::string(R"({"timestamp":"2025-01-01T10:00:00Z","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)") +
           std::to_string(input) + extra + "}}}}";
}

}  // namespace

TEST(CodexLines, RunningTotalsWithRepeatAndReset) {
    // The counts are running totals, not amounts to add up: 100, 250, 250, 400 grow by 100, 150, 0
    // and 150, which gives 400. The repeated 250 adds no request, hence 3 requests from four
    // lines.
    auto grows = only_item(run(SnapshotSource::Codex, {codex_total(100), codex_total(250), codex_total(250), codex_total(400)}));
    EXPECT_EQ(grows.input_tokens, 400u);
    EXPECT_EQ(grows.request_count, 3u);
    // A total that falls starts over: 1000 followed by 200 leaves 200, neither 1000 nor 1200. A
    // fall to zero, in the next case, likewise drops the 100 before it.
    auto reset = only_item(run(SnapshotSource::Codex, {codex_total(1000), codex_total(200)}));
    EXPECT_EQ(reset.input_tokens, 200u);
    auto zero = only_item(run(SnapshotSource::Codex, {codex_total(100), codex_total(0), codex_total(150)}));
    EXPECT_EQ(zero.input_tokens, 150u);
    // A request_count in the line is itself a running total. It stays at 3 while the input grows,
    // so the answer is 3, not 6 and not one per line.
    auto requests = only_item(run(SnapshotSource::Codex, {codex_total(10, R"(,"request_count":3)"),
                                                          codex_total(20, R"(,"request_count":3)")}));
    EXPECT_EQ(requests.request_count, 3u);
}

TEST(CodexLines, SessionOriginSelectorsTitleAndTimings) {
    auto acc = run(SnapshotSource::Codex,
                   {R"({"timestamp":"2025-01-01T10:00:00Z","type":"session_meta","payload":{"id":"sess-1","source":{"subagent":"x"},"model_provider":"other","cwd":"/w"}})",
                    R"({"payload":{"source":"cli"}})",
                    R"({"payload":{"type":"thread_name_updated","thread_name":"First name"}})",
                    R"({"payload":{"type":"thread_name_updated","thread_name":"Second name"}})",
                    R"({"timestamp":"2025-01-01T10:05:00Z","service_tier":"priority","payload":{"service_tier":"flex","rate_limits":{"secondary":{"resets_at":1700000000}},"info":{"total_token_usage":{"input_tokens":5}}}})",
                    R"({"payload":{"type":"task_complete","duration_ms":1000,"time_to_first_token_ms":7}})",
                    R"({"payload":{"type":"task_complete","duration_ms":1501}})"});
    EXPECT_EQ(acc.session_id, "sess-1");
    // The source object with a subagent key sets this flag, and the plain "cli" source on the
    // following line doesn't fill in origin.source.
    EXPECT_EQ(acc.origin.source_subagent, true);
    EXPECT_FALSE(acc.origin.source);
    // The provider "other" named in the session_meta line doesn't end up in the selector; the
    // value is derived from the source being Codex, and the recorded origin says so.
    EXPECT_EQ(acc.selectors.values.at("model_provider"), "openai");
    EXPECT_EQ(acc.selectors.sources.at("model_provider"), "derived_from_codex_source");
    // The reset time in seconds, cut down to whole days: 1700000000 / 86400 = 19675.9, so 19675.
    EXPECT_EQ(acc.selectors.values.at("plan_window_bucket"), "19675");
    // This moves acc away, so the checks on its fields have to stay above.
    auto item = only_item(std::move(acc));
    EXPECT_EQ(item.session_display_name, "Second name");
    // Integer division: (1000 + 1501) / 2 = 1250.5 becomes 1250.
    EXPECT_EQ(item.avg_duration_ms, 1250u);
    EXPECT_EQ(item.max_duration_ms, 1501u);
    // Just one of the two completed tasks reports this time, and the average is over those that
    // do: 7 / 1, not 7 / 2.
    EXPECT_EQ(item.avg_time_to_first_token_ms, 7u);
    ASSERT_EQ(item.model_usage.size(), 1u);
    // The tier is given twice on the same line, and the one at the top of the record wins over
    // "flex" in the payload.
    EXPECT_EQ(item.model_usage[0].selector_context.at("service_tier"), "priority");
    EXPECT_EQ(item.model_usage[0].selector_sources.at("service_tier"), "service_tier");
    EXPECT_EQ(item.model_usage[0].model_provider, "openai");
}

TEST(ClaudeCodeLines, CacheCreationGatewaysAndContextBucket) {
    auto usage = [](const char* id, const char* usage_json) {
        return std::string(R"({"sessionId":"c1","timestamp":"2025-01-01T10:00:00Z","message":{"id":")") + id +
               R"(","model":"claude-x","usage":)" + usage_json + "}}";
    };
    // The first row has a breakdown of zeros beside a flat count of 500, and the flat count must
    // be used. The second id holds both gateway marks and vertex wins. The token rows sit on
    // either side of the limit: 150000 + 50001 = 200001 is long, 150000 + 50000 = 200000 is still
    // short. The last row names its bucket outright, which overrides the small token count and is
    // lowercased.
    struct Case {
        const char* id;
        const char* usage;
        std::uint64_t cache5m;
        const char* gateway;  // null: none
        const char* bucket;
    } cases[] = {
        {"msg_1", R"({"input_tokens":1,"cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":0},"cache_creation_input_tokens":500})", 500, "anthropic", "short"},
        {"x_vrtx_y_bdrk_", R"({"input_tokens":150000,"cache_read_input_tokens":50001})", 0, "vertex", "long"},
        {"a_bdrk_b", R"({"input_tokens":150000,"cache_read_input_tokens":50000})", 0, "bedrock", "short"},
        {"other", R"({"input_tokens":1,"contextBucket":"Huge"})", 0, nullptr, "huge"},
    };
    for (const auto& c : cases) {
        auto item = only_item(run(SnapshotSource::ClaudeCode, {usage(c.id, c.usage)}));
        // Stops here if the row is absent, since the reference below would otherwise point outside
        // the vector.
        ASSERT_EQ(item.model_usage.size(), 1u) << c.id;
        const auto& row = item.model_usage[0];
        EXPECT_EQ(row.cache_creation_5m_tokens, c.cache5m) << c.id;
        // Checked before the value is read: the "other" id must leave the gateway unset, not set
        // it to an empty string.
        EXPECT_EQ(row.gateway_provider.has_value(), c.gateway != nullptr) << c.id;
        if (c.gateway) {
            EXPECT_EQ(*row.gateway_provider, c.gateway);
            EXPECT_EQ(row.model_provider, "anthropic");
        }
        EXPECT_EQ(row.selector_context.at("context_bucket"), c.bucket) << c.id;
    }
    // Repeated message ids without a request id are not de-duplicated.
    auto line = usage("msg_1", R"({"input_tokens":10})");
    EXPECT_EQ(only_item(run(SnapshotSource::ClaudeCode, {line, line, line})).input_tokens, 30u);
}

// One response as Claude Code writes it: a line per content block (thinking,
// text, tool use), each repeating the message id, the request id and the
// response's whole usage.
TEST(ClaudeCodeLines, AResponseWrittenAsSeveralBlocksCountsOnce) {
    // A null req leaves the requestId key out altogether. The uuid doubles as the last digit of
    // the seconds, so it must be a single digit: "3" gives 10:00:03.
    auto block = [](const char* msg, const char* req, const char* uuid, const char* content) {
        return std::string(R"({"parentUuid":"p","isSidechain":false,"userType":"external","cwd":"/w","sessionId":"c1","version":"1.0.0","type":"assistant",)") +
               (req ? std::string(R"("requestId":")") + req + "\"," : std::string()) +
               R"("message":{"id":")" + msg + R"(","type":"message","role":"assistant","model":"claude-sonnet-4","content":[)" +
               content +
               R"(],"stop_reason":null,"usage":{"input_tokens":4,"cache_creation_input_tokens":100,"cache_read_input_tokens":2000,"output_tokens":60,"service_tier":"standard"}},"uuid":")" +
               uuid + R"(","timestamp":"2025-06-01T10:00:0)" + uuid + R"(.000Z"})";
    };
    const char* thinking = R"({"type":"thinking","thinking":"Let me look","signature":"sig"})";
    const char* text = R"({"type":"text","text":"I will read the file."})";
    const char* tool = R"({"type":"tool_use","id":"toolu_1","name":"Read","input":{"file_path":"/w/a.cc"}})";
    // The totals are per distinct pair of message id and request id. Three blocks of one pair
    // count 4 input tokens once; the same message under two requests counts 4 + 4 = 8; without a
    // request id nothing can be matched, so both lines count.
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::uint64_t input, output, cache_read, requests;
    } cases[] = {
        {"one response, three blocks",
         {block("msg_A", "req_A", "1", thinking), block("msg_A", "req_A", "2", text), block("msg_A", "req_A", "3", tool)},
         4, 60, 2000, 1},
        {"two responses",
         {block("msg_A", "req_A", "1", thinking), block("msg_A", "req_A", "2", tool), block("msg_B", "req_B", "3", text),
          block("msg_B", "req_B", "4", tool)},
         8, 120, 4000, 2},
        {"same message, another request", {block("msg_A", "req_A", "1", text), block("msg_A", "req_B", "2", text)}, 8,
         120, 4000, 2},
        {"no request id", {block("msg_A", nullptr, "1", thinking), block("msg_A", nullptr, "2", text)}, 8, 120, 4000, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = only_item(run(SnapshotSource::ClaudeCode, c.lines));
        EXPECT_EQ(item.input_tokens, c.input);
        EXPECT_EQ(item.output_tokens, c.output);
        EXPECT_EQ(item.cache_read_tokens, c.cache_read);
        // The usage has a flat cache creation count of 100 and no breakdown, so all of it is
        // booked as five-minute cache, once per counted request.
        EXPECT_EQ(item.cache_creation_5m_tokens, 100 * c.requests);
        EXPECT_EQ(item.request_count, c.requests);
    }
    // The later blocks still widen the activity span.
    auto item = only_item(run(SnapshotSource::ClaudeCode, cases[0].lines));
    // Block "3" adds no tokens, yet its timestamp is the one reported. Skipping a repeated block
    // entirely would leave this at 10:00:01.
    EXPECT_EQ(item.source_last_activity_at, "2025-06-01T10:00:03.000Z");
}

TEST(ClaudeCodeLines, ArtifactsAndSidechain) {
    // Wraps a text as the stdout of a tool result. Newlines are the one thing escaped, so a text
    // with a quote or a backslash would make invalid JSON.
    auto tool = [](const char* text) {
        std::string escaped;
        for (const char* p = text; *p; ++p) {
            if (*p == '\n') escaped += "\\n";
            else escaped += *p;
        }
        return std::string(R"({"sessionId":"c","isSidechain":false,"toolUseResult":{"stdout":")") + escaped + "\"}}";
    };
    // The first text gives two links, cut after their number. In the second, "1a" is no number,
    // bad_host is no accepted host, and the third link repeats pull/12 and is dropped. In the
    // third, 1a2b3c4 counts, while a word of digits alone and one in upper case don't. That leaves
    // three artifacts.
    auto acc = run(SnapshotSource::ClaudeCode,
                   {tool("see https://github.com/o/r/pull/12/files?x=1#y. and http://h:8080/a/-/merge_requests/7"),
                    tool("https://github.com/o/r/issues/1a https://bad_host/o/issues/3 https://github.com/o/r/pull/12"),
                    tool("[main 1a2b3c4] Fix\n[main 1234567] digits\n[x ABCDEF1] upper"),
                    R"({"isSidechain":true})", R"({"isSidechain":false})"});
    ASSERT_EQ(acc.artifacts.size(), 3u);
    EXPECT_EQ(acc.artifacts[0], (SessionArtifact{"pull_request", "https://github.com/o/r/pull/12"}));
    EXPECT_EQ(acc.artifacts[1], (SessionArtifact{"pull_request", "http://h:8080/a/-/merge_requests/7"}));
    EXPECT_EQ(acc.artifacts[2], (SessionArtifact{"commit", "1a2b3c4"}));
    // The flag goes false, true, false over these lines and ends true: once a line has set it, a
    // later false doesn't clear it.
    EXPECT_EQ(acc.origin.is_sidechain, true);
    // With artifacts off, the same kind of link that was found above must leave nothing behind.
    auto off = run(SnapshotSource::ClaudeCode, {tool("https://github.com/o/r/pull/12")}, false);
    EXPECT_TRUE(off.artifacts.empty());
}

TEST(PiLines, MillisecondTimesSelectorsAndCacheWrite) {
    auto acc = run(SnapshotSource::Pi,
                   {R"({"type":"session","session_id":"p1","cwd":"/w","timestamp":"2025-01-01T00:00:00Z"})",
                    R"({"type":"custom","customType":"krelo.selector","data":{"serviceTier":" Priority "}})",
                    R"({"type":"message_end","message":{"timestamp":0,"model":"m1","usage":{"input":3,"cacheWrite":40,"cacheCreation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":0}}}})",
                    R"({"type":"message_end","timestamp":"2025-01-01T01:00:00Z","message":{"timestamp":1.5,"provider":"prov","api":"gw","usage":{"input":1,"serviceTier":"flex"}}})"});
    auto item = only_item(std::move(acc));
    ASSERT_EQ(item.usage_buckets.size(), 2u);
    // A message time of 0 is a real time, the epoch, and not a missing one. Buckets come out in
    // time order, so it is first.
    EXPECT_EQ(item.usage_buckets[0].bucket_start, "1970-01-01T00:00:00Z");
    // As with Claude Code, a breakdown of zeros gives way to the flat count, here cacheWrite.
    EXPECT_EQ(item.usage_buckets[0].model_usage[0].cache_creation_5m_tokens, 40u);
    // The first message names no tier, so it takes the one set by the earlier selector record, and
    // the source names the field in that record.
    EXPECT_EQ(item.usage_buckets[0].model_usage[0].selector_sources.at("service_tier"), "data.serviceTier");
    const auto& second = item.usage_buckets[1].model_usage[0];
    // The message time 1.5 isn't a whole number of milliseconds and is passed over for the
    // record's own timestamp.
    EXPECT_EQ(item.usage_buckets[1].bucket_start, "2025-01-01T01:00:00Z");
    // The second message has no model and inherits m1 from the one before it. Its own tier, on the
    // other hand, replaces the tier of the selector record.
    EXPECT_EQ(second.model, "m1");
    EXPECT_EQ(second.selector_context.at("service_tier"), "flex");
    EXPECT_EQ(second.model_provider, "prov");
    EXPECT_EQ(second.gateway_provider, "gw");
    // A missing value, passed as a null pointer, has no time.
    EXPECT_EQ(pi_ms_timestamp<JsonValue>(nullptr), std::nullopt);
}

TEST(PiLines, NativeMessageRecordsCarryUsageAndPrompts) {
    const std::string user = R"({"type":"message","timestamp":"2025-01-01T00:00:00Z","message":{"role":"user","content":[{"type":"text","text":"Refactor the parser"}]}})";
    const std::string reply = R"({"type":"message","timestamp":"2025-01-01T00:00:05Z","message":{"role":"assistant","model":"m","usage":{"input":10,"output":2,"cacheRead":1,"cacheWrite":0}}})";
    // The same reply is given twice on purpose: these records aren't de-duplicated, so 10 + 10 =
    // 20.
    auto native = run(SnapshotSource::Pi, {user, reply, reply});
    EXPECT_EQ(native.first_prompt_title, "Refactor the parser");
    EXPECT_EQ(only_item(std::move(native)).input_tokens, 20u);
    // With usage-bearing end records present, only those count.
    const std::string end = R"({"type":"message_end","message":{"timestamp":"2025-01-01T00:00:06Z","model":"m","usage":{"input":7}}})";
    // The end record stands between two replies to show that order doesn't matter: the reply
    // already read is dropped as well as the later one, leaving 7 rather than 27.
    EXPECT_EQ(only_item(run(SnapshotSource::Pi, {reply, end, reply})).input_tokens, 7u);
}

TEST(PiLines, SessionHeaderIdTrimmedTypesAndEntryTimes) {
    // Pi's own header: the session is named by its id, else by the file stem.
    const std::string header = R"({"type":"session","version":3,"id":"hdr-1","timestamp":"2025-01-01T00:00:00.000Z","cwd":"/w"})";
    // The entry and its message carry different times: 1735689602000 ms is 00:00:02, seven seconds
    // before the entry's 00:00:09.
    const std::string reply = R"({"type":"message","id":"a1","timestamp":"2025-01-01T00:00:09.000Z","message":{"role":"assistant","model":"m","usage":{"input":10,"output":2},"timestamp":1735689602000}})";
    auto named = only_item(run(SnapshotSource::Pi, {header, reply}), "/r/2025-01-01_stem.jsonl");
    EXPECT_EQ(named.source_session_id, "hdr-1");
    // The usage is stamped by the message, the activity ends at the entry.
    EXPECT_EQ(named.usage_buckets[0].first_activity_at, "2025-01-01T00:00:02Z");
    // This time keeps the ".000" of the entry as written, whereas the one made from milliseconds
    // above has no fraction.
    EXPECT_EQ(named.source_last_activity_at, "2025-01-01T00:00:09.000Z");
    const std::string no_id = R"({"type":"session","version":3,"timestamp":"2025-01-01T00:00:00.000Z"})";
    EXPECT_EQ(only_item(run(SnapshotSource::Pi, {no_id, reply}), "/r/2025-01-01_stem.jsonl").source_session_id,
              "2025-01-01_stem");
    // With both keys present, session_id wins over id.
    const std::string explicit_id = R"({"type":"session","session_id":"given","id":"hdr-1"})";
    EXPECT_EQ(only_item(run(SnapshotSource::Pi, {explicit_id, reply})).source_session_id, "given");
    // The record type is compared trimmed.
    const std::string end = R"({"type":" message_end ","message":{"timestamp":"2025-01-01T00:00:06Z","model":"m","usage":{"input":7}}})";
    EXPECT_EQ(only_item(run(SnapshotSource::Pi, {end})).input_tokens, 7u);
    // The \t stands in a raw string, so it reaches the parser as a JSON escape and becomes a tab
    // only once decoded. The end record used with it has a padded type too.
    const std::string session = R"({"type":"session\t","session_id":"spaced"})";
    EXPECT_EQ(only_item(run(SnapshotSource::Pi, {session, end})).source_session_id, "spaced");
}

TEST(LineParsers, OddValuesNeverCrash) {
    // Results are dropped because run does the checking: both readings must survive the line and
    // agree. Each text must be valid JSON, or the strict reader would fail the test.
    for (const char* l : {"null", "[]", "1", R"("x")", R"({"type":5})", R"({"message":{"usage":[]}})",
                          R"({"payload":{"info":{"total_token_usage":"x"}}})", R"({"type":"message_end","message":5})"}) {
        run(SnapshotSource::Codex, {l});
        run(SnapshotSource::ClaudeCode, {l});
        run(SnapshotSource::Pi, {l});
    }
}

namespace {

// The newline goes before each text but the first, so empty texts still leave their separator: two
// empty texts give one newline, while no texts and a single empty text both give an empty string.
std::string joined_by_newlines(const std::vector<std::string>& texts) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "\n" : "") + texts[i];
    return out;
}

// Adds whole units until there are at least n bytes, so it can overshoot but never splits a
// character. The unit must not be empty, or the loop wouldn't end.
std::string text_of(std::size_t n, const std::string& unit) {
    std::string out;
    while (out.size() < n) out += unit;
    return out;
}

}  // namespace

// A title built text by text is normalize_title of the texts joined by
// newlines (none for no texts, or for texts that are all blank): white
// space of every kind between, inside and around them, and texts that
// reach, end at or cross the title's 255 characters, in ASCII and not.
TEST(LineParsers, ATitleBuiltTextByTextIsThatOfTheJoinedTexts) {
    const std::string wide = "\xc3\xa9";  // two bytes, one character
    // Several cases sit right at the limit. 254 x and "y" make 254 + 1 + 1 = 256 characters, so
    // the title ends in the space. 253 x, an empty text and "yz" lose just the z, as two newlines
    // count as one space. text_of(509, wide) is 510 bytes but exactly 255 characters. The literals
    // are split after some escapes because a following b or c would be read as another hex digit.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {""},
        {"", ""},
        {" ", "\t"},
        {"Fix the bug"},
        {"  Fix  ", " the\tbug  "},
        {"", "", "Fix", "", "it"},
        {"a\xc2\xa0" "b\xe2\x80\x83" "c", "\xe3\x80\x80" "d"},
        {"line one\r", "line two"},
        {std::string(255, 'x')},
        {std::string(256, 'x')},
        {std::string(254, 'x'), "y"},
        {std::string(254, 'x') + " ", " y"},
        {std::string(253, 'x'), "", "yz"},
        {std::string(300, ' ') + "late", std::string(300, '\n')},
        {text_of(600, wide + " ")},
        {text_of(509, wide), wide + wide},
        {text_of(2000, "word "), "never"},
        {std::string(100, 'a'), std::string(100, 'b'), std::string(100, 'c')},
    };
    // What a title is: the first 255 characters of the words joined by
    // single spaces, none when there are no words.
    auto title_of = [](std::string_view text) -> std::optional<std::string> {
        const std::string collapsed = krelo::protocol::text::collapse_white_space(text);
        if (collapsed.empty()) return std::nullopt;
        return std::string(krelo::protocol::text::take_scalars(collapsed, 255));
    };
    for (const auto& texts : cases) {
        // A new builder for each case, since take consumes it. The texts must be added in their
        // order in the joined text.
        JoinedTitle title;
        for (const auto& t : texts) title.add(t);
        const std::string joined = joined_by_newlines(texts);
        EXPECT_EQ(std::move(title).take(), title_of(joined)) << joined.substr(0, 80);
        // Checks the one-call form against the same expectation, so the two forms can't agree on a
        // wrong title unnoticed.
        EXPECT_EQ(normalize_title(joined), title_of(joined)) << joined.substr(0, 80);
    }
}

// The links and commits of one text: where in a path the pull request or
// issue is named (first, last, after a near miss, after many segments),
// what ends a link, and the last word of a commit line.
TEST(LineParsers, ArtifactsOfOneText) {
    using A = SessionArtifact;
    std::string long_path = "https://h.example/";
    for (int i = 0; i < 5000; ++i) long_path += "x/";
    // Copied before either ending is added: the input goes on to "/files", while the expected link
    // stops after the number.
    std::string long_value = long_path;
    long_path += "pull/31/files";
    long_value += "pull/31";
    std::string many_words = "[";
    for (int i = 0; i < 5000; ++i) many_words += "w ";
    // A near miss doesn't end the search: "merge_requests/x" is followed by a valid "pull/2" in
    // the same path. Doubled slashes are reduced to one in the result, a "~" in the path rules the
    // link out, and "?" ends it, so the later "pull/3" is ignored. A port must be numeric. Among
    // the commits, a blank before the bracket is allowed, but a word of 41 hex digits is too long
    // and 0123456 has no letter.
    const std::vector<std::pair<std::string, std::vector<A>>> cases = {
        {"https://h/-/merge_requests/5", {{"pull_request", "https://h/-/merge_requests/5"}}},
        {"https://h/pull/9", {{"pull_request", "https://h/pull/9"}}},
        {"https://h/pull-requests/9/", {{"pull_request", "https://h/pull-requests/9"}}},
        {"https://h/a/b/c/issues/4", {{"issue", "https://h/a/b/c/issues/4"}}},
        {"https://h/a/-/merge_requests/x/pull/2", {{"pull_request", "https://h/a/-/merge_requests/x/pull/2"}}},
        {"https://h/a/issues/pull/5", {{"pull_request", "https://h/a/issues/pull/5"}}},
        {"https://h/a/-/merge_requests", {}},
        {"https://h/a/issues", {}},
        {"https://h/pull", {}},
        {"https://h/-/pull/3", {{"pull_request", "https://h/-/pull/3"}}},
        {"https://h/a~b/pull/1", {}},
        {"https://h//a//pull//1", {{"pull_request", "https://h/a/pull/1"}}},
        {"https://h/pull/12?x/pull/3", {{"pull_request", "https://h/pull/12"}}},
        {"https://h:x/pull/1 http://h:80/pull/2", {{"pull_request", "http://h:80/pull/2"}}},
        {long_path, {{"pull_request", long_value}}},
        {"[main 1a2b3c4] x", {{"commit", "1a2b3c4"}}},
        {"  [a  b\xe2\x80\x83 cafe123]", {{"commit", "cafe123"}}},
        {"[main 1a2b3c4 ]\r\n[ ]\n[]\n[main]", {{"commit", "1a2b3c4"}}},
        {"[x deadbeef0123456789abcdef0123456789abcdef0]", {}},
        {"[x 0123456]", {}},
        {many_words + "1a2b3c4] x", {{"commit", "1a2b3c4"}}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(find_artifacts(text), expected) << text.substr(0, 80);
}

// Artifacts found text by text are those of the texts joined by newlines:
// links and commits in several texts, given again across texts, at the
// edges of texts, after empty ones, and more than the 50 kept (links come
// first, then commits).
TEST(LineParsers, ArtifactsFoundTextByTextAreThoseOfTheJoinedTexts) {
    std::vector<std::string> many_links, links_then_commits, commits_first;
    // The remainder gives 55 different links and then repeats the first five, so this list tests
    // both the dropping of repeats and the limit of 50.
    for (int i = 0; i < 60; ++i) many_links.push_back("https://github.com/o/r/pull/" + std::to_string(i % 55));
    // The commits are put in before the links although links are to come first. With 40 links,
    // there is room for just 10 of these 30 commits.
    for (int i = 0; i < 30; ++i) links_then_commits.push_back("[main abc" + std::to_string(1000 + i) + "] x");
    for (int i = 0; i < 40; ++i) links_then_commits.push_back("see https://github.com/o/r/issues/" + std::to_string(i));
    // The final "a" makes 1000000a a valid commit word, as digits alone are refused. These 55
    // already exceed the limit before the link arrives, and that link must still get its place.
    for (int i = 0; i < 55; ++i) commits_first.push_back("[b " + std::to_string(1000000 + i) + "a]\r\nnext");
    commits_first.push_back("https://github.com/o/r/pull/1");
    // Expected artifacts aren't spelled out here; the joined text decides them. Two cases break a
    // link or a commit across texts, where the newline between them has to keep the halves apart.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {""},
        {"https://github.com/o/r/pull/1", "https://github.com/o/r/pull/1."},
        {"(https://github.com/o/r/pull/2)", "", "", "[main 1a2b3c4d] done\r", "[dev abcdef0] x"},
        {"https://github.com/o/r/pull/3", "https://github.com/o/r/issues/4?x#y", "http://h:80/g/p/-/merge_requests/5"},
        {"tail of https://github.com/o", "/r/pull/6 is not one link"},
        {"[main 1a2b3c4d", "] split commit"},
        many_links,
        links_then_commits,
        commits_first,
    };
    for (const auto& texts : cases) {
        ArtifactFinder found;
        for (const auto& t : texts) found.add(t);
        // Taking the result consumes the finder, so each case starts with a new one.
        EXPECT_EQ(std::move(found).found(), find_artifacts(joined_by_newlines(texts)))
            << joined_by_newlines(texts).substr(0, 80);
    }
}
