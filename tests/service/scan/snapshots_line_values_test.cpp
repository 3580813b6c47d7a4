// The line reader against the strict one: for every line, both must give
// the same skip decision and, fed to the source's parser, the same items
// byte for byte; no parser may ask for a member its schema does not keep.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <random>
#include <string>
#include <vector>

#include "krelo-service/scan/line_values.h"
#include "krelo-service/scan/snapshot_lines.h"
#include "krelo-service/scan/snapshot_records.h"
#include "krelo-service/scan/snapshots.h"
#include "service/scan/line_shapes.h"

using namespace krelo::service;

namespace {

using StrictParser = void (*)(const JsonValue&, SnapshotAccumulator&);

// The return type picks the form of each parser that takes a JsonValue; the same names also take a
// LineNode, as the direct calls of apply_claude_code_line below show. The switch has no default,
// so a compiler that warns about unhandled enumerators can point out a new source here, which
// would otherwise be read as Codex.
StrictParser strict_parser_for(SnapshotSource s) {
    switch (s) {
        case SnapshotSource::Codex: return apply_codex_line;
        case SnapshotSource::ClaudeCode: return apply_claude_code_line;
        case SnapshotSource::Pi: return apply_pi_line;
    }
    return apply_codex_line;
}

// Takes the accumulator by value because into_items is called on an rvalue and may use it up. The
// path, time and fingerprint are fixed, so two results can differ only through what was
// accumulated. Each item ends in a newline, which keeps the borders between items visible in the
// comparison.
std::string items_json(SnapshotAccumulator acc) {
    std::string out;
    for (const auto& item : std::move(acc).into_items("/r/0123abcd-0123-4567-89ab-0123456789ab.jsonl", "2026-01-01T00:00:00Z", "fp"))
        out += to_wire_json(item) + "\n";
    return out;
}

// Feeds the lines through both readers, comparing skip decisions line by
// line and the accumulated items after each line.
void expect_same(SnapshotSource source, bool artifacts, const std::vector<std::string>& lines) {
    // The count is compared with its value at the start and not with zero, so that misses from
    // before this call do not fail it. It is checked after each line, which makes the failure name
    // the line whose parsing asked for the member.
    const std::uint64_t misses = line_schema_misses();
    SnapshotAccumulator strict(source, artifacts), fast(source, artifacts);
    // One reader serves the whole list, as the accumulators do, so anything that a line leaves
    // behind in the reader would show up as a difference on a later one.
    LineReader reader(line_schema_for(source, artifacts));
    for (const auto& line : lines) {
        auto a = read_line_value_strict(line);
        const LineNode* b = reader.read(line);
        // No value means that the line is skipped. Past this check either both parsers run or
        // neither does, which keeps the two accumulators in step. A failed ASSERT leaves only this
        // function; the calling test goes on with its next combination.
        ASSERT_EQ(a.has_value(), b != nullptr) << line;
        if (a) strict_parser_for(source)(*a, strict);
        if (b) line_parser_for(source)(*b, fast);
        // Items are built from copies so accumulation continues; the first
        // prompt and the session selectors are not part of an item yet.
        ASSERT_EQ(items_json(strict), items_json(fast)) << line;
        ASSERT_EQ(strict.first_prompt_title, fast.first_prompt_title) << line;
        ASSERT_EQ(strict.selectors, fast.selectors) << line;
        ASSERT_EQ(line_schema_misses(), misses) << line;
    }
}

// Ordinary lines come first, then repeated members, numbers at the edges, broken escapes and
// UTF-8, white space and broken structure. 18446744073709551615 is the largest 64-bit unsigned
// value and 18446744073709551616 the first beyond it; 1e400 is too large for a double, while
// 1e-400 is merely rounded to zero. "\xc2\xa0" is a no-break space, white space in Unicode but not
// in JSON.
const std::vector<std::string> kClaude = {
    R"({"sessionId":"s1","timestamp":"2025-01-01T10:00:00Z","cwd":"/w","entrypoint":"cli","isSidechain":false,"message":{"id":"msg_1","model":"claude-x","role":"assistant","content":[{"type":"text","text":"hello https://github.com/o/r/pull/12"}],"usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":3,"cache_creation":{"ephemeral_5m_input_tokens":2,"ephemeral_1h_input_tokens":1},"service_tier":"standard"}}})",
    R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"see https://gitlab.com/g/p/-/merge_requests/7 and [main 1a2b3c4d] x"},{"type":" tool_result ","content":[{"text":"https://github.com/o/r/issues/3"}]},{"type":"text","text":"https://github.com/o/r/issues/99"}]},"toolUseResult":{"stdout":"https://github.com/o/r/pull/5","stderr":"","content":"x"}})",
    R"({"message":{"content":"plain","content":[{"type":"tool_result","type":"text","content":"https://github.com/o/r/pull/8"}]}})",
    R"({"message":{"content":[{"type":"tool_result","content":"https://github.com/o/r/pull/9"}],"content":"not an array"}})",
    R"({"summary":"A title","leafUuid":"u","timestamp":"2025-01-02T00:00:00Z"})",
    R"({"requestId":"req_1","usage":{"input_tokens":"12","outputTokens":7},"speed":"fast","selector":{"region":"eu"},"model":"m2"})",
    R"({"message":{"id":"x_vrtx_1","usage":{"input_tokens":250000,"cache_creation_input_tokens":9}},"payload":{"usage":{"batch":true}}})",
    R"({"message":{"usage":{"input_tokens":-1,"output_tokens":1.5,"cache_read_input_tokens":18446744073709551615}}})",
    R"({"message":{"usage":{"input_tokens":-0,"output_tokens":1e2,"reasoning_output_tokens":1e-400}}})",
    R"({"message":{"usage":{"input_tokens":18446744073709551616,"output_tokens":-9223372036854775809}}})",
    R"({"message":{"usage":{"input_tokens":1e400}},"sessionId":"late"})",
    R"({"sessionId":"\ud83d\ude00 \u00e9\n","title":"\u0000x"})",
    R"({"sessionId":"\ud800"})",
    R"({"sessionId":"\udc00x"})",
    R"({"sessionId":"\ud800\u0041"})",
    R"({"sessionId":"a\qb"})",
    "{\"sessionId\":\"tab\there\"}",
    "{\"sessionId\":\"bad \xff byte\",\"message\":{\"usage\":{\"input_tokens\":1}}}",
    "{\"sessionId\":\"over\xc0\xaf\"}",
    "{\"sessionId\":\"surrogate \xed\xa0\x80\"}",
    "{\"message\":{\"usage\":{\"input_tokens\":4}}}\r",
    "{\"message\":{\"usage\":{\"input_tokens\":4}}}\r\r",
    "\xc2\xa0{\"message\":{\"usage\":{\"input_tokens\":4}}}",
    "\xc2\xa0\xe2\x80\x83",
    "   ",
    "",
    R"({"message":{"usage":{"input_tokens":1}})",
    R"({"message":{"usage":{"input_tokens":1}}}})",
    R"({"message":{"usage":{"input_tokens":1}}} x)",
    R"({"message":{"usage":{"input_tokens":1,}}})",
    R"({"message":{"usage":{"input_tokens":01}}})",
    R"({"message":{"usage":{"input_tokens":1.}}})",
    R"({"message":{"usage":{"input_tokens":tru}}})",
    R"({"a":1 "b":2})",
    R"([{"message":{"usage":{"input_tokens":1}}}])",
    R"("just a string")",
    "42",
    "null",
    R"({"isSidechain":true,"isSidechain":"no","sessionKind":"k","entrypoint":""})",
    R"({"metadata":{"title":"Meta"},"projectPath":"/p","workspace":"/q","message":{"created_at":"2025-03-01T00:00:00Z"}})",
    R"({"selector_context":{"tier":"flex","selector":{"plan_type":"pro"}},"message":{"usage":{"input_tokens":3}}})",
};

// Rollout lines whose payload the fast reader converts only in part.
const std::vector<std::string> kCodex = {
    R"({"timestamp":"2025-01-01T10:00:00Z","type":"session_meta","payload":{"id":"s","source":"cli","originator":"o","cwd":"/w","instructions":"long text"}})",
    R"({"timestamp":"2025-01-01T10:00:01Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Reply"}]}})",
    R"({"timestamp":"2025-01-01T10:00:02Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Please fix it"}]}})",
    R"({"type":"response_item","payload":{"type":"message","role":"user","role":"assistant","content":[{"type":"input_text","text":"Not a user"}]}})",
    R"({"type":"response_item","payload":{"type":" message ","role":"assistant","role":" user ","content":[{"text":"Trimmed user"}]}})",
    R"({"type":"response_item","payload":{"type":"message","role":"user","content":"text","content":[{"text":"Last content"}]}})",
    R"({"type":"event_msg","payload":{"type":"agent_message","message":"Agent says","text":"x"}})",
    R"({"type":"event_msg","payload":{"type":"user_message","message":"  ","text":"Event prompt","text_elements":["a"]}})",
    R"({"type":"event_msg","payload":{"type":"user_message","type":"other","message":"Not an event prompt"}})",
    R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":"{"a":-0}","arguments":"{}"}})",
    R"({"type":"response_item","payload":{"type":"reasoning","summary":[],"encrypted_content":"gAAAA","serviceTier":"Priority"}})",
    R"({"timestamp":"2025-01-01T10:00:05Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":100,"cached_input_tokens":10,"output_tokens":5},"last_token_usage":{"input_tokens":100},"model_context_window":272000,"service_tier":"flex","selector":{"region":"EU"},"model":"gpt-x","rate_limits":{"secondary":{"resets_at":5}}},"rate_limits":{"primary":{"used_percent":5.0,"resets_at":1},"secondary":{"used_percent":9.0,"resets_at":1767600000},"plan_type":"Pro Plan","selector_context":{"mode":"fast"}}}})",
    R"({"timestamp":"2025-01-01T10:00:06Z","type":"event_msg","payload":{"type":"token_count","info":null,"rate_limits":[1]}})",
    R"({"timestamp":"2025-01-01T10:00:07Z","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":150}},"info":{"total_token_usage":{"input_tokens":200},"batch_mode":"yes"}}})",
    R"({"payload":{"type":"thread_name_updated","thread_name":"Name","name":"n","title":"t"}})",
    R"({"payload":{"type":"task_complete","duration_ms":1000,"time_to_first_token_ms":"20","last_agent_message":"done"}})",
    R"({"timestamp":"2025-01-01T10:01:00Z","type":"turn_context","payload":{"model":"gpt-y","cwd":"/v","service_tier":"priority","fast_mode":true,"mode":"normal","inference_geo":"US","context_bucket":"long","approval_policy":"never"}})",
};

// depth counts only the containers under "deep"; the line's own object adds one. nested(2, true)
// ends in "deep":[[1]]}, three levels in all. The usage member comes first, so a reader has
// already seen tokens when it meets the depth, and must still drop them if it refuses the line.
std::string nested(int depth, bool arrays) {
    std::string s = R"({"message":{"usage":{"input_tokens":1}},"deep":)";
    for (int i = 0; i < depth; ++i) s += arrays ? "[" : R"({"k":)";
    s += "1";
    for (int i = 0; i < depth; ++i) s += arrays ? "]" : "}";
    return s + "}";
}

}  // namespace

TEST(LineValues, HostileAndOrdinaryLinesGiveTheStrictOutcome) {
    std::vector<std::string> lines = kClaude;
    // The depths lie close together around 100 and around 128, so that a difference of one level
    // between the readers' limits shows up, and 90 and 200 stand well to either side.
    for (int depth : {90, 98, 99, 100, 101, 125, 126, 127, 128, 200}) {
        lines.push_back(nested(depth, true));
        lines.push_back(nested(depth, false));
    }
    // The lengths are spelled out because a literal converted without one would end at the first
    // zero byte. Both lines are 26 bytes long: here the zero is the 18th byte, inside the string,
    // and in the next line it is the last, after the closing brace.
    lines.push_back(std::string("{\"sessionId\":\"nul\0inside\"}", 26));
    lines.push_back(std::string("{\"sessionId\":\"nul after\"}\0", 26));
    lines.push_back(std::string("\0", 1));
    // A single string of 1,048,586 x's, ten more than 1 MiB, after a member that carries tokens.
    lines.push_back(R"({"message":{"usage":{"input_tokens":2}},"big":")" + std::string((1 << 20) + 10, 'x') + R"("})");
    for (auto source : {SnapshotSource::ClaudeCode, SnapshotSource::Codex, SnapshotSource::Pi})
        for (bool artifacts : {true, false}) {
            // The number tells the combinations apart: twice the source's enum value, plus one
            // when artifacts are on. The lines have Claude Code's shape but go to the other two
            // sources as well, whose parsers must find the same in them through either reader.
            SCOPED_TRACE(static_cast<int>(source) * 2 + artifacts);
            expect_same(source, artifacts, lines);
        }
}

TEST(LineValues, SourceShapedLinesGiveTheStrictOutcome) {
    const std::vector<std::string> codex = {
        R"({"timestamp":"2025-01-01T10:00:00Z","type":"session_meta","payload":{"id":"sess-1","source":"cli","cwd":"/w","model_provider":"openai"}})",
        R"({"timestamp":"2025-01-01T10:01:00Z","type":"turn_context","payload":{"model":"gpt-x","service_tier":"flex"}})",
        R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Fix the bug"}]}})",
        R"({"timestamp":"2025-01-01T10:05:00Z","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":100,"cached_input_tokens":10,"output_tokens":5}},"rate_limits":{"primary":{"resets_at":1700000000}}}})",
        R"({"payload":{"type":"thread_name_updated","thread_name":"Name"}})",
        R"({"payload":{"type":"task_complete","duration_ms":1000}})",
    };
    // "-0" is no unsigned integer for either reader, wherever it stands.
    const std::vector<std::string> minus_zero = {
        R"({"timestamp":"2025-01-01T10:00:00Z","payload":{"info":{"total_token_usage":{"input_tokens":-0,"inputTokens":50,"request_count":-0,"requests":4}}}})",
        R"({"timestamp":"2025-01-01T11:00:00Z","payload":{"info":{"total_token_usage":{"input_tokens":60,"request_count":-0 ,"requests":5}}}})",
        R"({"timestamp":"2025-01-01T12:00:00Z","payload":{"info":{"total_token_usage":{"input_tokens":70,"request_count":[-0],"requests":-0}}}})",
        R"({"timestamp":"2025-01-01T13:00:00Z","payload":{"type":"task_complete","duration_ms":-0,"time_to_first_token_ms":-0.0}})",
        R"({"timestamp":"2025-01-01T14:00:00Z","text":"not a number: -0, here","payload":{"info":{"total_token_usage":{"input_tokens":80}}}})",
    };
    // Here -0 stands beside a second spelling of the same count, inputTokens, and for a cache TTL,
    // and then in two usage objects of one line, once with an exponent.
    const std::vector<std::string> claude_minus_zero = {
        R"({"sessionId":"z","timestamp":"2025-01-01T10:00:00Z","message":{"usage":{"input_tokens":-0,"inputTokens":50,"cacheTtl":-0}}})",
        R"({"timestamp":"2025-01-01T11:00:00Z","message":{"usage":{"input_tokens":-0}},"usage":{"input_tokens":-0e0,"cache_ttl":-0}})",
    };
    // Pi's timestamps may be numbers, so -0 stands there as well as among the counts, both on the
    // line and within the message.
    const std::vector<std::string> pi_minus_zero = {
        R"({"type":"message_end","timestamp":"2025-01-01T01:00:00Z","message":{"timestamp":-0,"usage":{"input":-0,"output":3,"cacheTtl":-0}}})",
        R"({"type":"message","timestamp":-0,"message":{"role":"user","content":"hello"}})",
        R"({"type":"message_end","message":{"timestamp":"2025-01-01T02:00:00Z","usage":{"input":5,"cacheWrite":-0}}})",
    };
    // The first message has its timestamp as a number and the session line has it as text, so both
    // forms are compared.
    const std::vector<std::string> pi = {
        R"({"type":"session","id":"p1","timestamp":"2025-01-01T10:00:00.000Z","cwd":"/w"})",
        R"({"type":"message","timestamp":1735725600123,"message":{"role":"user","content":[{"type":"text","text":"Hello there"}]}})",
        R"({"type":"message","message":{"role":"assistant","model":"m","provider":"p","usage":{"input":5,"output":6,"cacheRead":1,"cacheWrite":2}}})",
        R"({"type":"model_change","provider":"q","modelId":"n"})",
    };
    // Each call starts with fresh accumulators, so the lists do not mix and each is a session of
    // its own.
    for (bool artifacts : {true, false}) {
        expect_same(SnapshotSource::Codex, artifacts, codex);
        expect_same(SnapshotSource::Codex, artifacts, kCodex);
        expect_same(SnapshotSource::Pi, artifacts, pi);
        expect_same(SnapshotSource::Codex, artifacts, minus_zero);
        expect_same(SnapshotSource::ClaudeCode, artifacts, claude_minus_zero);
        expect_same(SnapshotSource::Pi, artifacts, pi_minus_zero);
    }
    // The strict reading is the reference: the other member counts.
    SnapshotAccumulator acc(SnapshotSource::ClaudeCode);
    LineReader reader(line_schema_for(SnapshotSource::ClaudeCode, false));
    apply_claude_code_line(*reader.read(claude_minus_zero[0]), acc);
    // Agreement alone would also pass if both readers went wrong in the same way, so one result is
    // pinned to a value: -0 is not taken for input_tokens, and the 50 of inputTokens counts
    // instead.
    EXPECT_THAT(items_json(std::move(acc)), ::testing::HasSubstr(R"("input_tokens":50)"));
}

// Random byte edits of real-shaped lines: whatever they break, both readers
// must agree.
TEST(LineValues, MutatedLinesGiveTheStrictOutcome) {
    // The seed is fixed and the standard defines the sequence of mt19937. The draws are reduced
    // with % and not through a distribution, whose results may differ between libraries, so a
    // failing line comes back on the next run.
    std::mt19937 rng(20261215);
    // JSON's punctuation, the characters of escapes and numbers, letters from true, false and
    // null, white space, and bytes that are incomplete or invalid UTF-8 by themselves: edits with
    // these are likelier to change the meaning of a line than arbitrary bytes would be.
    const std::string alphabet = "{}[]\",:\\u0123456789.eE+-tfnrl \t\r\xff\xc3\xa9\xed\xa0";
    for (auto source : {SnapshotSource::ClaudeCode, SnapshotSource::Codex, SnapshotSource::Pi}) {
        std::vector<std::string> lines;
        // Pi has no list of its own here and gets the Claude Code lines.
        const std::vector<std::string>& base = source == SnapshotSource::Codex ? kCodex : kClaude;
        for (int round = 0; round < 400; ++round) {
            std::string line = base[rng() % base.size()];
            int edits = 1 + static_cast<int>(rng() % 3);
            // The check for an empty line guards the % line.size() below against a division by
            // zero. It is needed from the start, since kClaude holds an empty line, and again
            // after an erase has taken the last byte.
            for (int e = 0; e < edits && !line.empty(); ++e) {
                // at is below the size, so an insertion goes before an existing byte and does not
                // append. An edit may also put in the byte that was there, which leaves a line
                // intact among the damaged ones.
                std::size_t at = rng() % line.size();
                switch (rng() % 3) {
                    case 0: line[at] = alphabet[rng() % alphabet.size()]; break;
                    case 1: line.erase(at, 1); break;
                    default: line.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
                }
            }
            lines.push_back(std::move(line));
        }
        // Both settings get the same lines, so a difference seen with only one of them comes from
        // the schema or the parser and not from other random edits.
        expect_same(source, true, lines);
        expect_same(source, false, lines);
    }
}

// Faults and edge cases in parts of a line that no parser reads: the line
// reader only checks them, and must refuse exactly the lines the strict
// reader refuses.
TEST(LineValues, MembersNoParserReadsAreCheckedAsStrictly) {
    // 125 levels, to which the containers around the value add their own. As "junk" the value is
    // one level down, 126 in all; under "instructions" it is two down, 127; as an element of
    // "content" it is three down, 128. One text thus tries several total depths, and the wrapped
    // forms below add one more.
    std::string deep_array, deep_object;
    for (int i = 0; i < 125; ++i) deep_array += "[";
    deep_array += "1";
    for (int i = 0; i < 125; ++i) deep_array += "]";
    for (int i = 0; i < 125; ++i) deep_object += R"({"k":)";
    deep_object += "1";
    for (int i = 0; i < 125; ++i) deep_object += "}";
    // Each entry is raw JSON text. Several stand just on either side of a limit:
    // "\xf4\x8f\xbf\xbf" is U+10FFFF, the last code point, and "\xf4\x90\x80\x80" would be the
    // next; 0.000001e310 has an exponent too large for a double by itself, but its value is 1e304
    // and fits.
    const std::vector<std::string> values = {
        // refused
        "1e400", "-1e400", "1e99999999999", "01", "1.", "-", ".5", "+1", "1e", "tru", "nul", "falsey",
        R"("\ud800")", R"("\udc00x")", R"("\ud800\u0041")", R"("a\qb")", R"("\u12")", "\"\x01\"", "\"\xff\"",
        "\"\xed\xa0\x80\"", "\"\xc0\xaf\"", "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "[1,]", R"({"a":1,})",
        R"({"a" 1})", R"({1:2})", "[1 2]", R"("open)", "[", "{", "\xc2\xa0", "[" + deep_array + "]",
        "[" + deep_object + "]",
        // accepted
        "1e308", "-1e308", "1e-400", "0.000001e310", "-0", "-0.0", "18446744073709551616", "-9223372036854775809",
        R"("\ud83d\ude00")", R"("\u0000")", "\"\xf4\x8f\xbf\xbf\"", deep_array, deep_object, R"({"":[{}]})",
        "[ ]", "{ }", " 7 "};
    // Where the value stands: a member of the line, an element of a kept
    // array whose elements of that kind are not kept, and a member of a
    // kept object that its schema does not name.
    const std::vector<std::pair<std::string, std::string>> places = {
        {R"({"sessionId":"s","timestamp":"2025-01-01T10:00:00Z","message":{"usage":{"input_tokens":5}},"junk":)", "}"},
        {R"({"sessionId":"s","timestamp":"2025-01-01T10:00:00Z","message":{"content":[)", R"(],"usage":{"input_tokens":5}}})"},
        {R"({"timestamp":"2025-01-01T10:00:00Z","type":"response_item","payload":{"type":"message","role":"user","content":[)",
         R"(,{"text":"Fix it now"}],"info":{"total_token_usage":{"input_tokens":7}}}})"},
        {R"({"timestamp":"2025-01-01T10:00:00Z","payload":{"instructions":)", R"(,"info":{"total_token_usage":{"input_tokens":7}}}})"},
        {R"({"type":"message_end","timestamp":"2025-01-01T10:00:00Z","message":{"usage":{"input":3,"extra":)", "}}}"},
    };
    for (auto source : {SnapshotSource::ClaudeCode, SnapshotSource::Codex, SnapshotSource::Pi})
        for (bool artifacts : {true, false}) {
            std::vector<std::string> lines;
            // Each place gets the whole list of values through one reader, so good lines follow
            // bad ones and a refused line must leave nothing behind that changes the next. Each
            // source gets the places of the others too, where its schema may keep different
            // members.
            for (const auto& [before, after] : places)
                for (const auto& value : values) lines.push_back(before + value + after);
            SCOPED_TRACE(static_cast<int>(source) * 2 + artifacts);
            expect_same(source, artifacts, lines);
        }
}

// Members the parsers read, written with escaped names, given twice, given
// at two depths, or of an unexpected kind.
TEST(LineValues, EscapedDuplicateAndRepeatedMembersReadAsStrictly) {
    const std::vector<std::string> claude = {
        R"({"sessi\u006fnId":"esc","timestamp":"2025-01-01T10:00:00Z","m\u0065ssage":{"usage":{"input_t\u006fkens":3,"service\u005ftier":"Flex"}}})",
        R"({"timestamp":"2025-01-01T11:00:00Z","message":{"usage":{"input_tokens":100}},"message":{"usage":{"output_tokens":2}}})",
        R"({"timestamp":"2025-01-01T12:00:00Z","message":{"usage":{"input_tokens":9}},"message":"now a string"})",
        R"({"timestamp":"2025-01-01T13:00:00Z","model":"top","message":{"model":"inner","usage":{"input_tokens":4,"input_tokens":"6"}}})",
        R"({"timestamp":"2025-01-01T14:00:00Z","usage":{"input_tokens":1,"tier":"a","tier":"b","serviceTier":"c"},"message":{"usage":{"output_tokens":1,"selector":{"tier":"x"},"selector":{"speed":"fast"}}}})",
        R"({"timestamp":"2025-01-01T15:00:00Z","message":{"usage":{"input_tokens":2,"cache_creation":[1],"cache_creation":{"ephemeral_1h_input_tokens":5}}}})",
        R"({"timestamp":"2025-01-01T16:00:00Z","provider":{"x":1},"api":["gw"],"region":null,"mode":true,"message":{"usage":{"input_tokens":1,"cacheTtl":3.25e2}}})",
        R"({"summary":"First","summary":"  ","title":"Second","timestamp":"2025-01-01T17:00:00Z"})",
        R"({"message":{"content":[{"type":"tool_result","content":[["https://github.com/o/r/pull/1"],{"stdout":"https://github.com/o/r/issues/2","stdout":"https://github.com/o/r/issues/3"}]},{"type":"tool_result","type":"text","content":"https://github.com/o/r/pull/4"},"https://github.com/o/r/pull/5",7]},"toolUseResult":[{"output":{"text":"[main abcdef1] x"}},null,"https://github.com/o/r/pull/6"],"toolUseResult":{"content":"https://github.com/o/r/pull/7"}})",
    };
    // Several lines give the same member under the line, under payload and under an object named
    // after the event, with different values, so the items show which one was read. The durations
    // come as the text "+12" and as 1e1, neither of them a plain run of digits.
    const std::vector<std::string> codex = {
        R"({"timestamp":"2025-01-01T10:00:00Z","session_meta":{"payload":{"id":"meta","source":{"subagent":null}}},"payload":{"id":"payload","source":"cli"}})",
        R"({"timestamp":"2025-01-01T10:01:00Z","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"First \"quoted\"\tprompt"},{"input_text":"more","text":5},"plain",3]}})",
        R"({"timestamp":"2025-01-01T10:02:00Z","turn_context":{"payload":{"model":"tc","service_tier":"priority"}},"payload":{"model":"p"},"model":"line"})",
        R"({"timestamp":"2025-01-01T10:03:00Z","token_count":{"info":{"total_token_usage":{"input_tokens":10},"model":"tci","rate_limits":{"secondary":{"resets_at":"1700000000"}}}},"payload":{"info":{"total_token_usage":{"input_tokens":99},"model":"pi"}}})",
        R"({"timestamp":"2025-01-01T10:04:00Z","payload":{"info":{"total_token_usage":{"input_tokens":20}},"info":{"total_token_usage":{"input_tokens":30,"input_tokens":25}}}})",
        R"({"timestamp":"2025-01-01T10:05:00Z","thread_name_updated":{"payload":{"name":"Via the update"}},"payload":{"type":"task_complete","duration_ms":"+12","time_to_first_token_ms":1e1}})",
        R"({"type":"thread_name_updated","name":"Line title","payload":{"type":"other"},"time":"2025-01-01T10:06:00Z"})",
    };
    // The timestamps include one as text, a negative one and 9223372036854775808, one more than a
    // signed 64-bit integer can hold.
    const std::vector<std::string> pi = {
        R"({"type":"session","type":"session","id":"p","cwd":"/w","timestamp":"2025-01-01T10:00:00Z"})",
        R"({"type":"message","role":"user","content":[{"text":"Escaped \u00e9 prompt"}],"timestamp":"2025-01-01T10:01:00Z"})",
        R"({"type":"custom","name":"krelo-selector","data":{"speed":"fast","selector_context":{"region":"EU"}},"tier":"flex","timestamp":"2025-01-01T10:02:00Z"})",
        R"({"type":"message_end","message":{"timestamp":"1735725600000","model":"m","usage":{"input":4,"cache_creation":{"ephemeral5mInputTokens":2},"cacheCreation":null},"provider":"p"}})",
        R"({"type":"message_end","message":{"timestamp":-1,"usage":{"input":1}},"message":{"timestamp":9223372036854775808,"usage":{"output":1}},"timestamp":"2025-01-01T10:03:00Z"})",
    };
    for (bool artifacts : {true, false}) {
        expect_same(SnapshotSource::ClaudeCode, artifacts, claude);
        expect_same(SnapshotSource::Codex, artifacts, codex);
        expect_same(SnapshotSource::Pi, artifacts, pi);
    }
}

// Lines whose size lies in many small parts where a parser reads (arrays of
// tiny elements, members given again, nested tool output and selectors),
// short and long: the line reader keeps them whole
// or keeps only the last of a repeated member, and must still give the
// strict outcome.
TEST(LineValues, LinesOfManySmallPartsGiveTheStrictOutcome) {
    for (const auto& shape : line_shapes::all_shapes())
        for (std::size_t bytes : {std::size_t{200}, std::size_t{32} << 10}) {
            std::vector<std::string> lines = line_shapes::ordinary_lines(shape.source);
            // The shaped line goes in second, after an ordinary line and before the rest, so the
            // comparison also covers what was accumulated before it and how reading goes on after
            // it.
            lines.insert(lines.begin() + 1, shape.make(bytes));
            // Without this check a shape that both readers refuse would pass below without its
            // parts having been compared at all.
            ASSERT_TRUE(read_line_value_strict(lines[1])) << shape.name << ": a line both readers take";
            for (bool artifacts : {true, false}) {
                SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(bytes) + " bytes, artifacts " +
                             (artifacts ? "on" : "off"));
                expect_same(shape.source, artifacts, lines);
            }
        }
}

// What the reader holds once a line is read and parsed, beside the line
// itself, for every shape whose size lies in many small parts, at two
// sizes: a bound that does not depend on the line. A long string the
// parser reads is decoded for it and held until the next line, then given
// back.
TEST(LineValues, WhatTheReaderKeepsOfALineDoesNotGrowWithIt) {
    // The larger line, 512 KiB, is eight times this bound, so a reader that kept even a quarter of
    // it, 128 KiB, would fail.
    constexpr std::size_t kBound = 64u << 10;
    for (const auto& shape : line_shapes::all_shapes())
        for (bool artifacts : {true, false}) {
            // The same reader takes the small line and then the large one, so what is measured
            // after the second includes whatever the first left behind.
            LineReader reader(line_schema_for(shape.source, artifacts));
            SnapshotAccumulator acc(shape.source, artifacts);
            for (std::size_t bytes : {std::size_t{16} << 10, std::size_t{512} << 10}) {
                const std::string line = shape.make(bytes);
                const LineNode* value = reader.read(line);
                ASSERT_NE(value, nullptr) << shape.name;
                // Parsing comes before the measurement because strings are decoded when the parser
                // asks for them; held_bytes right after read would leave that part out.
                line_parser_for(shape.source)(*value, acc);
                EXPECT_LE(reader.held_bytes(), kBound)
                    << shape.name << ", " << bytes << " bytes, artifacts " << (artifacts ? "on" : "off");
            }
        }
    LineReader reader(line_schema_for(SnapshotSource::ClaudeCode, true));
    SnapshotAccumulator acc(SnapshotSource::ClaudeCode, true);
    std::string escaped;
    // Each round adds three bytes, a, a backslash and n, which decode to two. The 1,048,576 rounds
    // make 3 MiB in the line and 2 MiB once decoded, the figure checked below.
    for (int i = 0; i < (1 << 20); ++i) escaped += R"(a\n)";
    const std::string titled = R"({"sessionId":"s","summary":")" + escaped + R"(","timestamp":"2025-01-01T10:00:00Z"})";
    apply_claude_code_line(*reader.read(titled), acc);
    // The lower bound shows that held_bytes does count a decoded string. If it did not, the upper
    // bounds in this test would hold whatever the reader kept.
    EXPECT_GE(reader.held_bytes(), std::size_t{2} << 20) << "the summary, decoded";
    // The temporary line lives until the end of this whole statement, so it is still there while
    // the parser reads the node made from it.
    apply_claude_code_line(*reader.read(line_shapes::ordinary_lines(SnapshotSource::ClaudeCode)[0]), acc);
    // Reading one short line is enough to bring the reader from over 2 MiB back under 64 KiB, so a
    // long summary does not weigh on the rest of the log.
    EXPECT_LE(reader.held_bytes(), kBound);
}
