// Log lines whose size lies in many small parts where a parser reads: arrays
// of tiny elements holding tool output or prompt text, members given again
// and again, objects nested in the members a parser walks through. Each is
// about the size asked for and ends with what the parser takes from it (a
// link, a prompt, a selector, usage), so a reader that loses a part of the
// line gives another outcome; each sits between two ordinary lines.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "krelo-service/scan/snapshots.h"

namespace krelo::service::line_shapes {

// One kind of line, built on demand at the size a test wants. The maker is a plain function
// pointer, so the lambdas in the table can't capture anything. The size steers the padding alone;
// the fixed head and tail come on top of it.
struct LineShape {
    const char* name;
    SnapshotSource source;
    // The line, about `bytes` long.
    std::string (*make)(std::size_t bytes);
};

// `element` written again and again, comma after comma, to about `bytes`.
inline std::string repeated(const std::string& element, std::size_t bytes) {
    // The loop stops at the first length of at least bytes, so it overshoots by less than one
    // element and its comma, and the reserve covers that. "{}" with bytes 7 grows 3, 6, 9 and
    // gives "{},{},{},". The last comma stays, so the caller must add one more element or member
    // to keep the JSON valid.
    std::string out;
    out.reserve(bytes + element.size() + 1);
    while (out.size() < bytes) {
        out += element;
        out += ',';
    }
    return out;
}

// A path of about `bytes` of one-letter segments.
inline std::string repeated_path(std::size_t bytes) {
    // With bytes 5 this gives "x/x/x/". It ends in a slash, so the caller can append the next
    // segment directly.
    std::string out;
    while (out.size() < bytes) out += "x/";
    return out;
}

// The table is built once, on the first call, and lives until the program ends, so references to
// its entries stay valid. It holds makers, not lines. In a new entry, put what the parser should
// find after the padding; a reader that gives up early then loses it and the test can tell.
inline const std::vector<LineShape>& all_shapes() {
    static const std::vector<LineShape> shapes = {
        {"claude tool result of empty objects", SnapshotSource::ClaudeCode,
         [](std::size_t n) {
             // Each "{}," is 3 bytes, so n = 3000 puts 1000 empty objects in front of the one with
             // the link.
             return R"({"sessionId":"s1","timestamp":"2025-01-01T10:00:00Z","toolUseResult":[)" + repeated("{}", n) +
                    R"({"stdout":"https://github.com/o/r/pull/1"}]})";
         }},
        {"claude tool result of empty strings", SnapshotSource::ClaudeCode,
         [](std::size_t n) {
             // The \n stands in a raw string, so the line holds a JSON escape and remains one
             // line. Decoded, it puts the bracketed commit text at the start of a line of its own.
             return R"({"sessionId":"s1","timestamp":"2025-01-01T10:00:00Z","toolUseResult":[)" + repeated(R"("")", n) +
                    R"("see https://github.com/o/r/pull/2\n[main 1a2b3c4d] x"]})";
         }},
        {"claude tool result of empty arrays", SnapshotSource::ClaudeCode,
         [](std::size_t n) {
             return R"({"sessionId":"s1","timestamp":"2025-01-01T10:00:00Z","toolUseResult":[)" + repeated("[]", n) +
                    R"(["https://github.com/o/r/issues/3"]]})";
         }},
        {"claude tool result of nested outputs", SnapshotSource::ClaudeCode,
         [](std::size_t n) {
             // Each padding element opens several levels and holds no visible text, so a reader
             // walks output, stdout, stderr and content each time for nothing.
             return R"({"sessionId":"s1","timestamp":"2025-01-01T10:00:00Z","toolUseResult":{"content":[)" +
                    repeated(R"({"output":{"text":"","stdout":[{}]},"stderr":{"content":[[]]}})", n) +
                    R"({"output":{"text":"https://gitlab.com/g/p/-/merge_requests/4"}}],"stdout":"x"}})";
         }},
        {"claude tool output nested deeply", SnapshotSource::ClaudeCode,
         [](std::size_t n) {
             // The depth is fixed at 100 levels and doesn't grow with n; the padding sits in the
             // innermost array.
             std::string open, close;
             for (int i = 0; i < 100; ++i) {
                 open += R"({"stdout":"https://github.com/o/r/pull/96","content":)";
                 // Each level gives stdout a second time, after its nested content, so its value
                 // isn't settled until the whole inner part has been read. The closings run from
                 // the inside out: issues/0 belongs to the innermost object, issues/99 to the
                 // outermost.
                 close += R"(,"stdout":"https://github.com/o/r/issues/)" + std::to_string(i) + R"("})";
             }
             return R"({"sessionId":"s1","timestamp":"2025-01-01T10:00:00Z","toolUseResult":)" + open + "[" +
                    repeated("[]", n) + R"("[main 1a2b3c4d] deep"])" + close + "}";
         }},
        {"claude content of empty objects", SnapshotSource::ClaudeCode,
         [](std::size_t n) {
             return R"({"sessionId":"s1","timestamp":"2025-01-01T10:00:00Z","message":{"role":"user","content":[)" +
                    repeated("{}", n) + R"({"type":"tool_result","content":"https://github.com/o/r/pull/5"}]}})";
         }},
        {"claude content of empty strings", SnapshotSource::ClaudeCode,
         [](std::size_t n) {
             return R"({"sessionId":"s1","timestamp":"2025-01-01T10:00:00Z","message":{"role":"user","content":[)" +
                    repeated(R"("")", n) + R"({"type":"tool_result","content":["https://github.com/o/r/pull/6"]}]}})";
         }},
        {"claude content of tool results", SnapshotSource::ClaudeCode,
         [](std::size_t n) {
             // Before the final block comes one whose type is given twice, first tool_result and
             // then text, so how its link is treated depends on which of the two counts. The final
             // block has spaces around its type.
             return R"({"sessionId":"s1","timestamp":"2025-01-01T10:00:00Z","message":{"role":"user","content":[)" +
                    repeated(R"({"type":"tool_result","content":[[],{}]})", n) +
                    R"({"type":"tool_result","type":"text","content":"https://github.com/o/r/pull/98"},)"
                    R"({"type":" tool_result ","content":{"stdout":"https://github.com/o/r/pull/7"}}]}})";
         }},
        {"claude members given again", SnapshotSource::ClaudeCode,
         [](std::size_t n) {
             // The last round differs from the padding in each value: msg_a and msg_z, 1 and 9
             // tokens, slow and fast. The padding's usage also has a tier that the last one lacks,
             // so a reader that merges repeats instead of replacing them shows a stray "a".
             return R"({"sessionId":"s1","timestamp":"2025-01-01T10:00:00Z",)" +
                    repeated(R"("message":{"id":"msg_a","usage":{"input_tokens":1,"tier":"a"}},"usage":{"speed":"slow"},"requestId":"req_a")",
                             n) +
                    R"("message":{"id":"msg_z","model":"claude-z","usage":{"input_tokens":9,"serviceTier":"flex"}},"usage":{"mode":"fast"},"requestId":"req_z"})";
         }},
        {"claude nested selectors", SnapshotSource::ClaudeCode,
         [](std::size_t n) {
             // The same two names repeat inside one selector object, so the padding adds width,
             // not depth. The last round changes the context, the speed and the region together.
             return R"({"sessionId":"s1","timestamp":"2025-01-01T10:00:00Z","message":{"id":"msg_s","usage":{"input_tokens":2,"selector":{)" +
                    repeated(R"("selector":{"selector_context":{"tier":"a"},"speed":"x"},"region":"us")", n) +
                    R"("selector":{"selector_context":{"plan_type":"Pro"},"speed":"fast"},"region":"eu"}}}})";
         }},
        {"claude selectors nested deeply", SnapshotSource::ClaudeCode,
         [](std::size_t n) {
             std::string open, close;
             for (int i = 0; i < 100; ++i) {
                 // Even levels open a selector_context, odd ones a selector with a tier, so the
                 // two kinds of nesting alternate from the outermost level inwards.
                 open += i % 2 ? R"({"tier":"a","selector":)" : R"({"selector_context":)";
                 // Again from the inside out: 0 closes the innermost level with a region, 1 and 2
                 // add speeds s1 and s2, 3 a region again. The outermost, 99, is divisible by 3
                 // and gets a region, so the speed nearest the top is s98, one level down.
                 close += i % 3 ? R"(,"speed":"s)" + std::to_string(i) + R"("})" : R"(,"region":"eu"})";
             }
             // The extra [] after the padding takes up its trailing comma. The plan type follows
             // the long array, so it is lost if the array isn't skipped properly.
             return R"({"sessionId":"s1","timestamp":"2025-01-01T10:00:00Z","message":{"id":"msg_d","usage":{"input_tokens":3,"selector":)" +
                    open + R"({"pad":[)" + repeated("[]", n) + R"([]],"plan_type":"Team"})" + close + "}}}";
         }},
        {"claude long escaped names", SnapshotSource::ClaudeCode,
         [](std::size_t n) {
             std::string name;
             // Each escape is 6 bytes in the line and one letter when decoded. With n = 2400 the
             // loop runs 100 times: a 600-byte name that decodes to 100 letters.
             for (std::size_t i = 0; i < n / 6 / 4; ++i) name += R"(\u0073)";
             // The first two names differ by a single s at the very end, so a compare that stops
             // early takes them for the same member. In the tool result, the long name holds one
             // link and stdout another.
             return R"({"sessionId":"s1","timestamp":"2025-01-01T10:00:00Z",")" + name + R"(":1,")" + name + R"(s":{"a":[]},)" +
                    R"("message":{"id":"msg_e","usage":{"input_tokens":4}},"toolUseResult":{")" + name +
                    R"(":"https://github.com/o/r/pull/97","stdout":"https://github.com/o/r/pull/8"}})";
         }},
        {"claude tool output of one long link", SnapshotSource::ClaudeCode,
         [](std::size_t n) {
             // A path of many segments that names nothing, then a link that does.
             return R"({"sessionId":"s1","timestamp":"2025-01-01T10:00:00Z","toolUseResult":{"stdout":"https://h.example/)" +
                    repeated_path(n) + R"(pull/x https://h.example/x/x/pull/31"}})";
         }},
        {"claude tool output of one long commit line", SnapshotSource::ClaudeCode,
         [](std::size_t n) {
             std::string words;
             while (words.size() < n) words += "w ";
             // The hash is the last word before the closing bracket, so a reader has to cross all
             // the filler words to reach it.
             return R"({"sessionId":"s1","timestamp":"2025-01-01T10:00:00Z","toolUseResult":{"stdout":"[)" + words +
                    R"(1a2b3c4] x"}})";
         }},
        {"claude summary of many words", SnapshotSource::ClaudeCode,
         [](std::size_t n) {
             std::string words;
             while (words.size() < n) words += "w ";
             // The word "end" shows whether the summary was read to its finish or cut short.
             return R"({"sessionId":"s1","timestamp":"2025-01-01T10:00:00Z","summary":")" + words + R"(end"})";
         }},
        {"codex content of empty strings", SnapshotSource::Codex,
         [](std::size_t n) {
             return R"({"timestamp":"2025-01-01T10:00:00Z","type":"response_item","payload":{"type":"message","role":"user","content":[)" +
                    repeated(R"("")", n) + R"("Fix the parser"]}})";
         }},
        {"codex content of empty objects", SnapshotSource::Codex,
         [](std::size_t n) {
             // In the last element text is a number, so a reader that wants a string has to go on
             // to input_text for the prompt.
             return R"({"timestamp":"2025-01-01T10:00:00Z","type":"response_item","payload":{"type":"message","role":"user","content":[)" +
                    repeated(R"({})", n) + R"({"text":5,"input_text":"Read the logs"}]}})";
         }},
        {"codex text elements", SnapshotSource::Codex,
         [](std::size_t n) {
             // One round of padding is two elements, an object with a blank text and an empty
             // array. Neither offers a prompt, and the real one is a bare string.
             return R"({"timestamp":"2025-01-01T10:00:00Z","type":"event_msg","payload":{"type":"user_message","text_elements":[)" +
                    repeated(R"({"text":" "},[])", n) + R"("Count the rows"]}})";
         }},
        {"codex members given again", SnapshotSource::Codex,
         [](std::size_t n) {
             // The earlier payloads carry a model "a" that the last one lacks, so merging repeats
             // would bring it back. The last turn_context names gpt-z.
             return R"({"timestamp":"2025-01-01T10:00:00Z",)" +
                    repeated(R"("payload":{"info":{"total_token_usage":{"input_tokens":1},"model":"a"}},"turn_context":{"payload":{"model":"b"}})",
                             n) +
                    R"("payload":{"info":{"total_token_usage":{"input_tokens":50,"output_tokens":5},"service_tier":"flex"}},"turn_context":{"payload":{"model":"gpt-z"}}})";
         }},
        {"pi content of empty strings", SnapshotSource::Pi,
         [](std::size_t n) {
             // Here role and content lie at the top level of the line; the next shape has them
             // inside message, so both layouts are covered.
             return R"({"type":"message","timestamp":"2025-01-01T10:00:00Z","role":"user","content":[)" + repeated(R"("")", n) +
                    R"("Hello there"]})";
         }},
        {"pi message content of empty objects", SnapshotSource::Pi,
         [](std::size_t n) {
             return R"({"type":"message","timestamp":"2025-01-01T10:00:00Z","message":{"role":"user","content":[)" +
                    repeated(R"({})", n) + R"({"text":"Plan the week"}]}})";
         }},
        {"pi custom selectors given again", SnapshotSource::Pi,
         [](std::size_t n) {
             // The pair selector and tier is repeated as a whole. Keeping the first pair gives
             // slow and a, the last gives fast and flex.
             return R"({"type":"custom","customType":"krelo-selector","timestamp":"2025-01-01T10:00:00Z","data":{)" +
                    repeated(R"("selector":{"speed":"slow"},"tier":"a")", n) + R"("selector":{"speed":"fast"},"tier":"flex"}})";
         }},
    };
    return shapes;
}

// The ordinary lines around a shape's line: a session start and usage.
inline std::vector<std::string> ordinary_lines(SnapshotSource source) {
    // The two lines are stamped 09:00 and 11:00 and the shapes 10:00, so placing a shape between
    // them keeps time order.
    switch (source) {
        case SnapshotSource::ClaudeCode:
            // The session id is the shapes' own s1, while msg_1 and msg_2 occur in no shape, so
            // neither message can be taken for a repeat of the shape's.
            return {R"({"sessionId":"s1","timestamp":"2025-01-01T09:00:00Z","cwd":"/w","requestId":"req_1","message":{"id":"msg_1","model":"claude-x","usage":{"input_tokens":10,"output_tokens":5}}})",
                    R"({"sessionId":"s1","timestamp":"2025-01-01T11:00:00Z","requestId":"req_2","message":{"id":"msg_2","model":"claude-x","usage":{"input_tokens":7}}})"};
        case SnapshotSource::Codex:
            // These token counts are running totals: the 80 here lies above the 50 in the Codex
            // shape that reports usage, so the total keeps rising over the three lines.
            return {R"({"timestamp":"2025-01-01T09:00:00Z","type":"session_meta","payload":{"id":"0123abcd-0123-4567-89ab-0123456789ab","cwd":"/w"}})",
                    R"({"timestamp":"2025-01-01T11:00:00Z","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":80,"output_tokens":9}}}})"};
        case SnapshotSource::Pi:
            return {R"({"type":"session","id":"p1","timestamp":"2025-01-01T09:00:00Z","cwd":"/w"})",
                    R"({"type":"message","timestamp":"2025-01-01T11:00:00Z","message":{"role":"assistant","model":"m","usage":{"input":5,"output":6}}})"};
    }
    // Reached for a source that none of the cases name; the caller then gets no lines at all.
    return {};
}

}  // namespace krelo::service::line_shapes
