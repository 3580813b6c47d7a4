/*
 * Folds the lines of a Codex session log, one at a time, into a SnapshotAccumulator. codex_line
 * first gathers the nested objects it needs in CodexNodes, then fills in identity, titles, model
 * and working directory, collects the line's selectors, and last turns running token totals into
 * differences. Lines must arrive in log order, since the current model and the last total carry
 * over from one line to the next. The line schema further down names the members these steps read
 * and has to stay in step with them.
 */
#include <algorithm>

#include "krelo-service/scan/line_values.h"
#include "krelo-service/scan/session_titles.h"
#include "krelo-service/scan/snapshot_lines.h"
#include "protocol/text.h"

namespace krelo::service {

using Kind = protocol::json::Kind;

template <class Node>
std::optional<std::string> first_string(const Node& root, std::initializer_list<JsonPath> paths) {
    // The order of the paths is their precedence: the first that yields a string wins and the rest
    // are not tried.
    for (const auto& p : paths)
        if (auto s = string_at(root, p)) return s;
    return std::nullopt;
}

template <class Node>
std::uint64_t first_u64(const Node* object, std::initializer_list<std::string_view> names) {
    // A null object and an object with none of the names both give 0, so callers can't tell absent
    // from zero. A name that is present with the value 0 ends the search.
    if (object == nullptr) return 0;
    for (auto n : names)
        if (auto v = u64_of(object->find(n))) return *v;
    return 0;
}

namespace {

void add_duration(std::uint64_t value, std::uint64_t& sum, std::uint64_t& count, std::uint64_t& max) {
    // Sum and count saturate instead of wrapping, so a huge value in a log can't turn the totals
    // small.
    sum = saturating_add(sum, value);
    count = saturating_add(count, 1);
    max = std::max(max, value);
}

// The objects of a line that its paths go through, each looked up once:
// a path through them reads the same as the whole path from the line.
template <class Node>
struct CodexNodes {
    // Members are initialised in the order they are declared, so payload must stand before
    // payload_info and payload_rate_limits, and token_count_info before its own rate limits. The
    // pointers refer into the line and are null where an object is absent.
    const Node* payload;
    const Node* session_meta_payload;
    const Node* turn_context_payload;
    const Node* payload_info;
    const Node* token_count_info;
    const Node* payload_rate_limits;
    const Node* token_count_info_rate_limits;

    explicit CodexNodes(const Node& l)
        : payload(l.find("payload")),
          session_meta_payload(value_at(l, {"session_meta", "payload"})),
          turn_context_payload(value_at(l, {"turn_context", "payload"})),
          payload_info(payload ? payload->find("info") : nullptr),
          token_count_info(value_at(l, {"token_count", "info"})),
          payload_rate_limits(payload ? payload->find("rate_limits") : nullptr),
          token_count_info_rate_limits(token_count_info ? token_count_info->find("rate_limits") : nullptr) {}
};

template <class Node>
const Node* member(const Node* object, std::string_view name) {
    // Passing null through lets lookups be chained without checks, as in member(member(x,
    // "secondary"), "resets_at").
    return object ? object->find(name) : nullptr;
}

template <class Node>
std::optional<std::string> string_in(const Node* object, std::string_view name) {
    return string_of(member(object, name));
}

// The trimmed text of a string member, for comparisons only.
template <class Node>
std::optional<std::string_view> text_in(const Node* object, std::string_view name) {
    const Node* v = member(object, name);
    // A value that is not a string, or is blank, gives an empty optional, which compares unequal
    // to every type name tested below. The result is a view and not a copy, so it must not outlive
    // the line.
    if (v == nullptr || !v->is_string()) return std::nullopt;
    auto t = trimmed(v->as_string());
    if (t.empty()) return std::nullopt;
    return t;
}

template <class Node>
std::optional<std::string> first_in(std::initializer_list<std::pair<const Node*, std::string_view>> places) {
    // Callers name Node explicitly because it can't be deduced from the nested braces. The places
    // are tried in the order written.
    for (const auto& [object, name] : places)
        if (auto s = string_in(object, name)) return s;
    return std::nullopt;
}

// Each origin field is looked up only while it is still unset, so the earliest line that supplies
// a value decides it and later lines can't change it.
template <class Node>
void codex_origin(const CodexNodes<Node>& n, SnapshotAccumulator& acc) {
    auto& o = acc.origin;
    if (!o.thread_source)
        o.thread_source = first_in<Node>({{n.session_meta_payload, "thread_source"}, {n.payload, "thread_source"}});
    if (!o.source && !o.source_subagent) {
        const Node* src = member(n.session_meta_payload, "source");
        // The payload is asked only when session_meta has no source member at all; one of an
        // unusable kind there still blocks the fallback for this line. A string is kept as it
        // stands, while of an object only the presence of "subagent" is noted.
        if (src == nullptr) src = member(n.payload, "source");
        if (src != nullptr) {
            if (src->is_object()) o.source_subagent = src->find("subagent") != nullptr;
            else if (src->is_string()) o.source = src->as_string();
        }
    }
    if (!o.originator) o.originator = first_in<Node>({{n.session_meta_payload, "originator"}, {n.payload, "originator"}});
    if (!o.agent_role) o.agent_role = first_in<Node>({{n.session_meta_payload, "agent_role"}, {n.payload, "agent_role"}});
}

// The key is the selector's name in the capture, source the path recorded with it, and name the
// member actually looked up. They can differ: payload.fast_mode is filed under "mode".
template <class Node>
void insert_selector_in(SelectorCapture& capture, const Node* object, std::string_view key,
                        std::string_view source, std::string_view name) {
    if (const Node* v = member(object, name)) insert_selector_raw(capture, key, source, *v);
}

template <class Node>
void codex_line(const Node& line, SnapshotAccumulator& acc) {
    const CodexNodes<Node> n(line);
    // Once an id is found it stays; within a line the session_meta payload goes before the plain
    // payload, and that before the line's own members.
    if (!acc.session_id)
        acc.session_id = first_in<Node>({{n.session_meta_payload, "id"}, {n.payload, "id"}, {&line, "session_id"},
                                   {&line, "sessionId"}});
    codex_origin(n, acc);

    std::optional<std::string> timestamp = first_in<Node>({{&line, "timestamp"}, {&line, "time"}, {&line, "created_at"}});
    acc.note_time(timestamp);

    const auto payload_type = text_in(n.payload, "type");
    const auto line_type = text_in(&line, "type");
    // A rename comes in three shapes: typed in the payload, typed on the line, or as an object
    // under its own key. Only the first shape that matches is read.
    if (payload_type == "thread_name_updated") {
        acc.set_title(first_in<Node>({{n.payload, "thread_name"}, {n.payload, "name"}, {n.payload, "title"}}),
                      "transcript_title");
    } else if (line_type == "thread_name_updated") {
        acc.set_title(first_in<Node>({{&line, "thread_name"}, {&line, "name"}, {&line, "title"}}), "transcript_title");
    } else if (const Node* update = line.find("thread_name_updated")) {
        acc.set_title(first_in<Node>({{member(update, "payload"), "name"}, {update, "name"}}), "transcript_title");
    }

    // Once a title has been taken from a prompt, the search is skipped for the remaining lines.
    // Plain text members are preferred, and the text arrays are walked only when those give
    // nothing.
    if (!acc.first_prompt_title) {
        std::optional<std::string> prompt;
        if (payload_type == "user_message") {
            prompt = first_in<Node>({{n.payload, "message"}, {n.payload, "text"}});
            if (!prompt) prompt = text_from_array(member(n.payload, "text_elements"));
        } else if (line_type == "user_message") {
            prompt = first_in<Node>({{&line, "message"}, {&line, "text"}});
            if (!prompt) prompt = text_from_array(line.find("text_elements"));
        } else if (payload_type == "message" && text_in(n.payload, "role") == "user") {
            prompt = text_from_array(member(n.payload, "content"));
        }
        acc.set_first_prompt_title(std::move(prompt));
    }

    // This model is remembered for later usage lines that name none. If normalizing yields
    // nothing, the earlier model stays.
    if (auto model = first_in<Node>({{n.turn_context_payload, "model"}, {n.payload, "model"}, {&line, "model"}}))
        if (auto normalized = normalize_title(*model)) acc.current_model = std::move(*normalized);

    // Only the first working directory counts: later ones are not looked up.
    if (!acc.workspace_hash)
        acc.set_workspace_hash(first_in<Node>({{n.turn_context_payload, "cwd"}, {n.payload, "cwd"}, {&line, "cwd"}}));

    SelectorCapture& capture = acc.line_capture;
    // The capture lives in the accumulator and is reused, so without this the selectors of the
    // previous line would be counted for this one.
    capture.clear();
    merge_selector_from_object(capture, line, "");
    // Each object is paired with its path from the line, under which its selectors are merged;
    // absent ones and those that are not objects are passed over.
    const std::pair<const Node*, std::string_view> objects[] = {
        {n.payload, "payload"},
        {n.turn_context_payload, "turn_context.payload"},
        {n.payload_info, "payload.info"},
        {n.token_count_info, "token_count.info"},
        {n.payload_rate_limits, "payload.rate_limits"},
        {n.token_count_info_rate_limits, "token_count.info.rate_limits"},
    };
    for (const auto& [object, prefix] : objects)
        if (object != nullptr && object->is_object()) merge_selector_from_object(capture, *object, prefix);
    auto resets = u64_of(member(member(n.payload_rate_limits, "secondary"), "resets_at"));
    if (!resets) resets = u64_of(member(member(n.token_count_info_rate_limits, "secondary"), "resets_at"));
    // Integer division by 86400, the seconds in a day, puts resets on the same day into one
    // bucket: 1700000000 gives 19675.
    if (resets)
        capture.insert("plan_window_bucket", std::to_string(*resets / 86400),
                       "derived_from_rate_limits_secondary_resets_at");
    // The provider follows from the log being a Codex one, so it is offered for each line whatever
    // the line holds.
    capture.insert("model_provider", "openai", "derived_from_codex_source");
    insert_selector_in(capture, n.token_count_info, "service_tier", "token_count.info.service_tier", "service_tier");
    insert_selector_in(capture, n.payload_info, "service_tier", "payload.info.service_tier", "service_tier");
    insert_selector_in(capture, n.turn_context_payload, "service_tier", "turn_context.payload.service_tier",
                       "service_tier");
    insert_selector_in(capture, n.payload, "service_tier", "payload.service_tier", "service_tier");
    insert_selector_in(capture, &line, "service_tier", "service_tier", "service_tier");
    // Several members feed one key: fast_mode, codex_fast_mode and mode all go to "mode", each
    // with its own source path.
    insert_selector_in(capture, n.payload, "mode", "payload.fast_mode", "fast_mode");
    insert_selector_in(capture, &line, "mode", "fast_mode", "fast_mode");
    insert_selector_in(capture, &line, "mode", "codex_fast_mode", "codex_fast_mode");
    insert_selector_in(capture, n.payload, "mode", "payload.mode", "mode");
    insert_selector_in(capture, &line, "mode", "mode", "mode");
    insert_selector_in(capture, n.payload, "batch_mode", "payload.batch_mode", "batch_mode");
    insert_selector_in(capture, n.payload_info, "batch_mode", "payload.info.batch_mode", "batch_mode");
    insert_selector_in(capture, &line, "batch_mode", "batch_mode", "batch_mode");
    insert_selector_in(capture, n.payload, "region_mode", "payload.inference_geo", "inference_geo");
    insert_selector_in(capture, n.payload_info, "region_mode", "payload.info.inference_geo", "inference_geo");
    insert_selector_in(capture, &line, "region_mode", "inference_geo", "inference_geo");
    insert_selector_in(capture, n.payload, "context_bucket", "payload.context_bucket", "context_bucket");
    insert_selector_in(capture, n.payload_info, "context_bucket", "payload.info.context_bucket", "context_bucket");
    insert_selector_in(capture, &line, "context_bucket", "context_bucket", "context_bucket");
    // The line's capture is merged by copy because the usage step below still needs it.
    if (!capture.empty()) acc.selectors.merge_copy(capture);

    // The total is a running sum for the session, not the usage of one turn. It can stand in four
    // places, and the first one present is used alone.
    const Node* total = member(n.token_count_info, "total_token_usage");
    if (total == nullptr) total = member(n.payload_info, "total_token_usage");
    if (total == nullptr) total = member(n.payload, "total_token_usage");
    if (total == nullptr) total = line.find("total_token_usage");
    if (total != nullptr) {
        UsageCounts now;
        now.input_tokens = first_u64(total, {"input_tokens", "inputTokens"});
        now.output_tokens = first_u64(total, {"output_tokens", "outputTokens"});
        now.cache_read_tokens = first_u64(total, {"cache_read_tokens", "cached_input_tokens", "cachedInputTokens"});
        now.cache_creation_5m_tokens = first_u64(total, {"cache_creation_tokens", "cacheCreationInputTokens"});
        now.reasoning_output_tokens = first_u64(total, {"reasoning_output_tokens"});
        auto req = u64_of(total->find("request_count"));
        if (!req) req = u64_of(total->find("requests"));
        // Whether the log gave a request count has to be remembered here, since the next line
        // replaces both a missing count and a zero by 1.
        bool carries_requests = req.has_value();
        now.request_count = (req && *req != 0) ? *req : 1;
        bool all_zero = now.input_tokens == 0 && now.output_tokens == 0 && now.cache_read_tokens == 0 &&
                        now.cache_creation_5m_tokens == 0 && now.reasoning_output_tokens == 0;
        // An all-zero total is ignored entirely. Otherwise it would fail the growth test after any
        // real total, clear the buckets and become the new base.
        if (!all_zero) {
            std::optional<std::string> model = first_in<Node>({{n.token_count_info, "model"},
                                                         {n.payload_info, "model"},
                                                         {n.turn_context_payload, "model"},
                                                         {n.payload, "model"}});
            // The model named beside the total wins, then the one remembered from earlier lines,
            // then "unknown". The choice is written back, so it also serves later totals without a
            // model.
            std::string chosen = model ? *model : acc.current_model ? *acc.current_model : std::string("unknown");
            acc.current_model = chosen;
            UsageCounts diff = now;
            const auto& last = acc.last_codex_total;
            // Subtraction is done only if no counter has fallen, because these are unsigned and
            // would wrap. With a last total of 1000 input and 200 output, a new one of 1500 and
            // 260 adds 500 and 60.
            bool grows = last && now.input_tokens >= last->input_tokens && now.output_tokens >= last->output_tokens &&
                         now.cache_read_tokens >= last->cache_read_tokens &&
                         now.cache_creation_5m_tokens >= last->cache_creation_5m_tokens &&
                         now.reasoning_output_tokens >= last->reasoning_output_tokens &&
                         now.request_count >= last->request_count;
            if (grows) {
                diff.input_tokens -= last->input_tokens;
                diff.output_tokens -= last->output_tokens;
                diff.cache_read_tokens -= last->cache_read_tokens;
                diff.cache_creation_5m_tokens -= last->cache_creation_5m_tokens;
                diff.reasoning_output_tokens -= last->reasoning_output_tokens;
                diff.request_count -= last->request_count;
            } else {
                // With no earlier total, or after a counter fell, diff keeps the whole new total,
                // and the buckets gathered so far are dropped in its favour.
                acc.buckets.clear();
            }
            // The full total is stored, not the difference, as the base for the next subtraction.
            acc.last_codex_total = now;
            diff.cache_creation_1h_tokens = 0;
            diff.unattributed_total_tokens = 0;
            if (!carries_requests) diff.request_count = 1;
            // A repeated total leaves token differences of zero, and this test keeps it from being
            // added as a further request.
            if (!diff.no_tokens()) acc.add_usage_with_selector(std::move(chosen), diff, capture, timestamp);
        }
    }

    // Durations are taken from finished tasks only, and each of the two is optional on its own.
    if (payload_type == "task_complete") {
        if (auto d = u64_of(member(n.payload, "duration_ms")))
            add_duration(*d, acc.duration_sum_ms, acc.duration_count, acc.duration_max_ms);
        if (auto t = u64_of(member(n.payload, "time_to_first_token_ms")))
            add_duration(*t, acc.ttft_sum_ms, acc.ttft_count, acc.ttft_max_ms);
    }
}

}  // namespace

// Both node types run through the same template, so a fully parsed line and a schema-read line
// follow the same rules.
void apply_codex_line(const JsonValue& line, SnapshotAccumulator& acc) { codex_line(line, acc); }
void apply_codex_line(const LineNode& line, SnapshotAccumulator& acc) { codex_line(line, acc); }

const LineSchema& codex_line_schema() {
    // The members the steps above read, by the object they stand in.
    static const LineSchema& line = [] () -> const LineSchema& {
        const LineSchema* selector = &selector_line_schema();
        // The schemas refer to each other by address, so they must be static to outlive this
        // lambda. Filling them inside the initialiser of the outer static makes it happen once,
        // even when threads call this together.
        static LineSchema total, secondary, rate_limits, info, source, payload,
            meta_payload, session_meta, turn_payload, turn_context, token_count, update_payload, update, line;
        // Text arrays are kept whole and walked as text (text_from_array).
        for (auto name : {"input_tokens", "inputTokens", "output_tokens", "outputTokens", "cache_read_tokens",
                          "cached_input_tokens", "cachedInputTokens", "cache_creation_tokens",
                          "cacheCreationInputTokens", "reasoning_output_tokens", "request_count", "requests"})
            total.member(name);
        secondary.member("resets_at");
        // A schema may hang under several parents: rate_limits serves info and payload, and total
        // serves info, payload and the line itself. A name added to one is thus accepted in each
        // of those places.
        rate_limits.member("secondary", &secondary).selector_members(selector);
        info.member("total_token_usage", &total).member("model").member("rate_limits", &rate_limits)
            .selector_members(selector);
        source.member("subagent");
        for (auto name : {"id", "thread_source", "originator", "agent_role"}) meta_payload.member(name);
        meta_payload.member("source", &source);
        session_meta.member("payload", &meta_payload);
        for (auto name : {"id", "thread_source", "originator", "agent_role", "type", "thread_name", "name", "title",
                          "message", "text", "role", "model", "cwd", "duration_ms", "time_to_first_token_ms"})
            payload.member(name);
        payload.member("source", &source).member("text_elements").member("content")
            .member("info", &info).member("rate_limits", &rate_limits).member("total_token_usage", &total)
            .selector_members(selector);
        turn_payload.member("model").member("cwd").selector_members(selector);
        turn_context.member("payload", &turn_payload);
        token_count.member("info", &info);
        update_payload.member("name");
        update.member("payload", &update_payload).member("name");
        for (auto name : {"session_id", "sessionId", "timestamp", "time", "created_at", "type", "thread_name", "name",
                          "title", "message", "text", "model", "cwd"})
            line.member(name);
        line.member("payload", &payload).member("session_meta", &session_meta).member("turn_context", &turn_context)
            .member("token_count", &token_count).member("thread_name_updated", &update)
            .member("text_elements").member("total_token_usage", &total).selector_members(selector);
        return line;
    }();
    return line;
}

// collect_artifacts matters only to the Claude Code schema; the other two are the same either way.
const LineSchema& line_schema_for(SnapshotSource source, bool collect_artifacts) {
    switch (source) {
        case SnapshotSource::Codex: return codex_line_schema();
        case SnapshotSource::ClaudeCode: return claude_code_line_schema(collect_artifacts);
        case SnapshotSource::Pi: return pi_line_schema();
    }
    // Reached only by a value outside the enumerators above, which is then read as Codex.
    return codex_line_schema();
}

// The two templates are defined in this source file, so other files can link to them only through
// these explicit instantiations. A further node type needs a line of its own here.
#define KRELO_SCAN_LINE_HELPERS(Node)                                                                  \
    template std::optional<std::string> first_string<Node>(const Node&, std::initializer_list<JsonPath>); \
    template std::uint64_t first_u64<Node>(const Node*, std::initializer_list<std::string_view>);
KRELO_SCAN_LINE_HELPERS(JsonValue)
KRELO_SCAN_LINE_HELPERS(LineNode)
#undef KRELO_SCAN_LINE_HELPERS

}  // namespace krelo::service
