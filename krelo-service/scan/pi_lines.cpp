/*
 * Applies one JSON line of a Pi session log to a SnapshotAccumulator, choosing the steps by the
 * line's `type`. The steps are templates over the node type, so JsonValue and the line reader's
 * LineNode share them; text_from_array alone has a separate body for each. The accumulator carries
 * state between lines, so order matters: the first "message_end" with usage discards the usage
 * gathered so far, and later assistant "message" records then add none. A member newly read here
 * must also be named in pi_line_schema.
 */
#include "krelo-service/scan/line_values.h"
#include "krelo-service/scan/session_titles.h"
#include "krelo-service/scan/snapshot_lines.h"

namespace krelo::service {
namespace {

using Kind = protocol::json::Kind;

// One model response: the same steps for a "message_end" record and for an
// assistant "message" record that carries usage.
template <class Node>
void add_response_usage(const Node& line, SnapshotAccumulator& acc) {
    // Milliseconds are tried first: a digit string would otherwise be taken verbatim by the string
    // lookup below. A formatted date fails the conversion at its first non-digit and is then used
    // as it stands.
    std::optional<std::string> time = pi_ms_timestamp(value_at(line, {"message", "timestamp"}));
    if (!time) time = string_at(line, {"message", "timestamp"});
    if (!time) time = string_at(line, {"timestamp"});
    // The model string goes to the usage call as written, while its normalized form goes to
    // current_model. A response that names no model leaves current_model from an earlier line.
    std::optional<std::string> model = string_at(line, {"message", "model"});
    if (model)
        if (auto n = normalize_title(*model)) acc.current_model = std::move(*n);
    const Node* usage = value_at(line, {"message", "usage"});
    if (usage == nullptr) {
        acc.note_time(time);
        return;
    }
    UsageCounts c;
    const Node* cache = usage->find("cacheCreation");
    if (cache == nullptr) cache = usage->find("cache_creation");
    if (cache != nullptr) {
        c.cache_creation_5m_tokens = first_u64(cache, {"ephemeral_5m_input_tokens", "ephemeral5mInputTokens"});
        c.cache_creation_1h_tokens = first_u64(cache, {"ephemeral_1h_input_tokens", "ephemeral1hInputTokens"});
    }
    // A cache breakdown with a non-zero count wins, and the plain total is then ignored so that
    // the same tokens are not counted twice. With both counts zero and `cacheWrite` 1200, all 1200
    // go to the 5m count and the 1h count is 0.
    if (cache == nullptr || (c.cache_creation_5m_tokens == 0 && c.cache_creation_1h_tokens == 0)) {
        c.cache_creation_5m_tokens = first_u64(usage, {"cacheWrite", "cache_write"});
        c.cache_creation_1h_tokens = 0;
    }
    c.input_tokens = first_u64(usage, {"input"});
    c.output_tokens = first_u64(usage, {"output"});
    c.cache_read_tokens = first_u64(usage, {"cacheRead", "cache_read"});
    c.reasoning_output_tokens = first_u64(usage, {"reasoning"});
    c.request_count = 1;
    SelectorCapture& capture = acc.line_capture;
    // The capture lives in the accumulator and is reused, so selectors of an earlier response
    // would carry over into this one without the clear.
    capture.clear();
    merge_selector_from_object(capture, line, "");
    if (const Node* m = line.find("message")) merge_selector_from_object(capture, *m, "message");
    merge_selector_from_object(capture, *usage, "message.usage");
    acc.add_usage_with_selector(std::move(model), c, capture, time);
    acc.note_time(time);
}

template <class Node>
std::optional<std::string> line_time(const Node& line) {
    // The entry's own timestamp comes before the message's, the reverse of the order in
    // add_response_usage.
    if (auto s = string_at(line, {"timestamp"})) return s;
    if (auto t = pi_ms_timestamp(line.find("timestamp"))) return t;
    return pi_ms_timestamp(value_at(line, {"message", "timestamp"}));
}

template <class Node>
void pi_line(const Node& line, SnapshotAccumulator& acc) {
    const std::optional<std::string> type = string_at(line, {"type"});
    if (!type) return;
    if (type == "session") {
        // Pi's own session header names the session by `id`.
        if (!acc.session_id) acc.session_id = first_string(line, {{"session_id"}, {"sessionId"}, {"id"}});
        acc.set_workspace_hash(string_at(line, {"cwd"}));
        acc.note_time(string_at(line, {"timestamp"}));
    } else if (type == "message") {
        const bool user = string_at(line, {"role"}) == "user";
        const bool nested_user = string_at(line, {"message", "role"}) == "user";
        // The role and the text may each stand on the line itself or inside `message`;
        // pi_message_text looks in both places.
        if (user || nested_user) acc.set_first_prompt_title(pi_message_text(line));
        // Pi's own logs carry each response as an assistant message with usage;
        // "message_end" files keep their usage from those records alone.
        if (!acc.pi_has_message_end && string_at(line, {"message", "role"}) == "assistant" &&
            value_at(line, {"message", "usage"}) != nullptr) {
            add_response_usage(line, acc);
            // The entry's own time (written when the reply was complete)
            // counts for the activity span beside the message's start.
            acc.note_time(string_at(line, {"timestamp"}));
            return;
        }
        // Assistant messages with usage also arrive here once a "message_end" with usage has been
        // seen; they then count for time only.
        acc.note_time(line_time(line));
    } else if (type == "custom") {
        auto name = first_string(line, {{"customType"}, {"custom_type"}, {"name"}});
        if (name == "krelo-selector" || name == "krelo.selector") {
            SelectorCapture capture;
            if (const Node* data = line.find("data")) capture.merge(selector_from_object(*data, "data"));
            capture.merge(selector_from_object(line, ""));
            // These selectors are merged into the accumulator's own set, not handed over with a
            // single response as in add_response_usage.
            if (!capture.empty()) acc.selectors.merge(std::move(capture));
        }
        acc.note_time(line_time(line));
    } else if (type == "message_end") {
        // An end record without usage does not set the flag, so usage from assistant "message"
        // records is kept and still accepted after it.
        if (!acc.pi_has_message_end && value_at(line, {"message", "usage"}) != nullptr) {
            // The first usage-bearing end record: usage read from assistant
            // "message" records so far would be counted twice, so drop it.
            acc.pi_has_message_end = true;
            acc.buckets.clear();
        }
        // Must follow the clear above, or this record's own usage would be dropped with the rest.
        // Without usage the call still records the model and the time.
        add_response_usage(line, acc);
    }
}

}  // namespace

void apply_pi_line(const JsonValue& line, SnapshotAccumulator& acc) { pi_line(line, acc); }
void apply_pi_line(const LineNode& line, SnapshotAccumulator& acc) { pi_line(line, acc); }

template <class Node>
std::optional<std::string> pi_message_text(const Node& line) {
    // A plain string in any of the three places wins over an array, even when the array stands on
    // the line and the string inside `message`.
    if (auto s = first_string(line, {{"content"}, {"text"}, {"message", "content"}})) return s;
    if (auto t = text_from_array(line.find("content"))) return t;
    return text_from_array(value_at(line, {"message", "content"}));
}

template <class Node>
std::optional<std::string> pi_ms_timestamp(const Node* v) {
    if (v == nullptr) return std::nullopt;
    std::int64_t ms = 0;
    if (v->is_u64()) {
        // A larger value would turn negative in the cast below.
        if (v->as_u64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        ms = static_cast<std::int64_t>(v->as_u64());
    } else if (v->is_i64()) {
        ms = v->as_i64();
    } else if (v->is_string()) {
        std::string_view s = v->as_string();
        bool neg = false;
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
            neg = s.front() == '-';
            s.remove_prefix(1);
        }
        // Rejects an empty string and a lone sign, which would otherwise pass as 0 milliseconds.
        if (s.empty()) return std::nullopt;
        std::uint64_t mag = 0;
        // The negative range reaches one further than the positive one, so the limit depends on
        // the sign.
        const std::uint64_t limit = neg ? static_cast<std::uint64_t>(INT64_MAX) + 1 : static_cast<std::uint64_t>(INT64_MAX);
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            auto d = static_cast<std::uint64_t>(c - '0');
            // Tested before multiplying, so `mag` never wraps. For 9223372036854775808 the last
            // step has mag 922337203685477580 and d 8: unsigned, (limit - 8) / 10 ends in 579 and
            // the value is refused; with a minus sign it ends in 580 and the value is accepted.
            if (mag > (limit - d) / 10) return std::nullopt;
            mag = mag * 10 + d;
        }
        // Negating in unsigned arithmetic keeps the lowest int64 value valid, where negating a
        // signed value would overflow.
        ms = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
    } else {
        return std::nullopt;
    }
    return format_rfc3339_millis(ms);
}

std::optional<std::string> text_from_array(const JsonValue* v) {
    if (v == nullptr || !v->is_array()) return std::nullopt;
    JoinedTitle title;
    for (const auto& e : v->as_array()) {
        if (title.full()) break;
        std::optional<std::string_view> piece;
        if (e.is_string()) {
            piece = e.as_string();
        } else if (e.is_object()) {
            const JsonValue* t = e.find("text");
            // A `text` that is not a string does not block `input_text`; an element with neither
            // adds nothing.
            if (t != nullptr && t->is_string()) piece = t->as_string();
            else if (const JsonValue* it = e.find("input_text"); it != nullptr && it->is_string()) piece = it->as_string();
        }
        if (piece) title.add(*piece);
    }
    return std::move(title).take();
}

// The line reader keeps arrays whole: the same walk over the array's text,
// where of each member the last one counts.
std::optional<std::string> text_from_array(const LineNode* v) {
    if (v == nullptr || !v->is_array()) return std::nullopt;
    JoinedTitle title;
    std::string scratch;
    LineTextWalk walk(v->as_text());
    walk.enter();
    while (walk.more() && !title.full()) {
        if (walk.kind() == Kind::String) {
            title.add(walk.take().as_string(scratch));
        } else if (walk.kind() == Kind::Object) {
            // Both are held until the object ends because members come in any order:
            // {"input_text":"a","text":"b"} adds "b" alone.
            LineText text, input_text;  // null where absent
            walk.enter();
            while (walk.more()) {
                if (walk.name() == "text") text = walk.take();
                else if (walk.name() == "input_text") input_text = walk.take();
                else walk.take();
            }
            if (text.is_string()) title.add(text.as_string(scratch));
            else if (input_text.is_string()) title.add(input_text.as_string(scratch));
        } else {
            // Other elements must still be taken, or the walk would stay on them and the loop
            // would not end.
            walk.take();
        }
    }
    return std::move(title).take();
}

const LineSchema& pi_line_schema() {
    // The members the records above read, by the object they stand in.
    static const LineSchema& line = [] () -> const LineSchema& {
        const LineSchema* selector = &selector_line_schema();
        // Static because the schemas point to one another and the returned reference outlives the
        // call; the enclosing initializer fills them once.
        static LineSchema cache, usage, message, line;
        for (auto name : {"ephemeral_5m_input_tokens", "ephemeral5mInputTokens", "ephemeral_1h_input_tokens",
                          "ephemeral1hInputTokens"})
            cache.member(name);
        usage.member("cacheCreation", &cache).member("cache_creation", &cache);
        for (auto name : {"cacheWrite", "cache_write", "input", "output", "cacheRead", "cache_read", "reasoning"})
            usage.member(name);
        usage.selector_members(selector);
        // Content arrays are kept whole and walked as text (text_from_array).
        message.member("timestamp").member("role").member("content").member("model")
            .member("usage", &usage).selector_members(selector);
        for (auto name : {"type", "session_id", "sessionId", "id", "cwd", "timestamp", "role", "text", "customType",
                          "custom_type", "name"})
            line.member(name);
        line.member("content").member("message", &message).member("data", selector)
            .selector_members(selector);
        return line;
    }();
    return line;
}

#define KRELO_SCAN_PI_HELPERS(Node)                                                      \
    template std::optional<std::string> pi_message_text<Node>(const Node&);             \
    template std::optional<std::string> pi_ms_timestamp<Node>(const Node*);
// The two templates are defined in this source file, so callers elsewhere link against these
// instantiations; another node type needs its own line here.
KRELO_SCAN_PI_HELPERS(JsonValue)
KRELO_SCAN_PI_HELPERS(LineNode)
#undef KRELO_SCAN_PI_HELPERS

}  // namespace krelo::service
