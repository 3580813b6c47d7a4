#include <algorithm>

#include "krelo-service/scan/session_titles.h"
#include "krelo-service/scan/snapshot_lines.h"
#include "protocol/text.h"

namespace krelo::service {

std::optional<std::string> first_string(const JsonValue& root, std::initializer_list<JsonPath> paths) {
    for (const auto& p : paths)
        if (auto s = string_at(root, p)) return s;
    return std::nullopt;
}

std::uint64_t first_u64(const JsonValue* object, std::initializer_list<std::string_view> names) {
    if (object == nullptr) return 0;
    for (auto n : names)
        if (auto v = u64_of(object->find(n))) return *v;
    return 0;
}

namespace {

void add_duration(std::uint64_t value, std::uint64_t& sum, std::uint64_t& count, std::uint64_t& max) {
    sum = saturating_add(sum, value);
    count = saturating_add(count, 1);
    max = std::max(max, value);
}

// The objects of a line that its paths go through, each looked up once:
// a path through them reads the same as the whole path from the line.
struct CodexNodes {
    const JsonValue* payload;
    const JsonValue* session_meta_payload;
    const JsonValue* turn_context_payload;
    const JsonValue* payload_info;
    const JsonValue* token_count_info;
    const JsonValue* payload_rate_limits;
    const JsonValue* token_count_info_rate_limits;

    explicit CodexNodes(const JsonValue& l)
        : payload(l.find("payload")),
          session_meta_payload(value_at(l, {"session_meta", "payload"})),
          turn_context_payload(value_at(l, {"turn_context", "payload"})),
          payload_info(payload ? payload->find("info") : nullptr),
          token_count_info(value_at(l, {"token_count", "info"})),
          payload_rate_limits(payload ? payload->find("rate_limits") : nullptr),
          token_count_info_rate_limits(token_count_info ? token_count_info->find("rate_limits") : nullptr) {}
};

const JsonValue* member(const JsonValue* object, std::string_view name) {
    return object ? object->find(name) : nullptr;
}

std::optional<std::string> string_in(const JsonValue* object, std::string_view name) {
    return string_of(member(object, name));
}

// The trimmed text of a string member, for comparisons only.
std::optional<std::string_view> text_in(const JsonValue* object, std::string_view name) {
    const JsonValue* v = member(object, name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    auto t = protocol::text::trim(v->as_string());
    if (t.empty()) return std::nullopt;
    return t;
}

std::optional<std::string> first_in(std::initializer_list<std::pair<const JsonValue*, std::string_view>> places) {
    for (const auto& [object, name] : places)
        if (auto s = string_in(object, name)) return s;
    return std::nullopt;
}

void codex_origin(const CodexNodes& n, SnapshotAccumulator& acc) {
    auto& o = acc.origin;
    if (!o.thread_source)
        o.thread_source = first_in({{n.session_meta_payload, "thread_source"}, {n.payload, "thread_source"}});
    if (!o.source && !o.source_subagent) {
        const JsonValue* src = member(n.session_meta_payload, "source");
        if (src == nullptr) src = member(n.payload, "source");
        if (src != nullptr) {
            if (src->is_object()) o.source_subagent = src->find("subagent") != nullptr;
            else if (src->is_string()) o.source = src->as_string();
        }
    }
    if (!o.originator) o.originator = first_in({{n.session_meta_payload, "originator"}, {n.payload, "originator"}});
    if (!o.agent_role) o.agent_role = first_in({{n.session_meta_payload, "agent_role"}, {n.payload, "agent_role"}});
}

void insert_selector_in(SelectorCapture& capture, const JsonValue* object, std::string_view key,
                        std::string_view source, std::string_view name) {
    if (const JsonValue* v = member(object, name)) insert_selector_raw(capture, key, source, *v);
}

}  // namespace

void apply_codex_line(const JsonValue& line, SnapshotAccumulator& acc) {
    const CodexNodes n(line);
    if (!acc.session_id)
        acc.session_id = first_in({{n.session_meta_payload, "id"}, {n.payload, "id"}, {&line, "session_id"},
                                   {&line, "sessionId"}});
    codex_origin(n, acc);

    std::optional<std::string> timestamp = first_in({{&line, "timestamp"}, {&line, "time"}, {&line, "created_at"}});
    acc.note_time(timestamp);

    const auto payload_type = text_in(n.payload, "type");
    const auto line_type = text_in(&line, "type");
    if (payload_type == "thread_name_updated") {
        acc.set_title(first_in({{n.payload, "thread_name"}, {n.payload, "name"}, {n.payload, "title"}}),
                      "transcript_title");
    } else if (line_type == "thread_name_updated") {
        acc.set_title(first_in({{&line, "thread_name"}, {&line, "name"}, {&line, "title"}}), "transcript_title");
    } else if (const JsonValue* update = line.find("thread_name_updated")) {
        acc.set_title(first_in({{member(update, "payload"), "name"}, {update, "name"}}), "transcript_title");
    }

    if (!acc.first_prompt_title) {
        std::optional<std::string> prompt;
        if (payload_type == "user_message") {
            prompt = first_in({{n.payload, "message"}, {n.payload, "text"}});
            if (!prompt) prompt = text_from_array(member(n.payload, "text_elements"));
        } else if (line_type == "user_message") {
            prompt = first_in({{&line, "message"}, {&line, "text"}});
            if (!prompt) prompt = text_from_array(line.find("text_elements"));
        } else if (payload_type == "message" && text_in(n.payload, "role") == "user") {
            prompt = text_from_array(member(n.payload, "content"));
        }
        acc.set_first_prompt_title(std::move(prompt));
    }

    if (auto model = first_in({{n.turn_context_payload, "model"}, {n.payload, "model"}, {&line, "model"}}))
        if (auto normalized = normalize_title(*model)) acc.current_model = std::move(*normalized);

    // Only the first working directory counts: later ones are not looked up.
    if (!acc.workspace_hash)
        acc.set_workspace_hash(first_in({{n.turn_context_payload, "cwd"}, {n.payload, "cwd"}, {&line, "cwd"}}));

    SelectorCapture capture = selector_from_object(line, "");
    const std::pair<const JsonValue*, std::string_view> objects[] = {
        {n.payload, "payload"},
        {n.turn_context_payload, "turn_context.payload"},
        {n.payload_info, "payload.info"},
        {n.token_count_info, "token_count.info"},
        {n.payload_rate_limits, "payload.rate_limits"},
        {n.token_count_info_rate_limits, "token_count.info.rate_limits"},
    };
    for (const auto& [object, prefix] : objects)
        if (object != nullptr && object->is_object()) capture.merge(selector_from_object(*object, prefix));
    auto resets = u64_of(member(member(n.payload_rate_limits, "secondary"), "resets_at"));
    if (!resets) resets = u64_of(member(member(n.token_count_info_rate_limits, "secondary"), "resets_at"));
    if (resets)
        capture.insert("plan_window_bucket", std::to_string(*resets / 86400),
                       "derived_from_rate_limits_secondary_resets_at");
    capture.insert("model_provider", "openai", "derived_from_codex_source");
    insert_selector_in(capture, n.token_count_info, "service_tier", "token_count.info.service_tier", "service_tier");
    insert_selector_in(capture, n.payload_info, "service_tier", "payload.info.service_tier", "service_tier");
    insert_selector_in(capture, n.turn_context_payload, "service_tier", "turn_context.payload.service_tier",
                       "service_tier");
    insert_selector_in(capture, n.payload, "service_tier", "payload.service_tier", "service_tier");
    insert_selector_in(capture, &line, "service_tier", "service_tier", "service_tier");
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
    if (!capture.empty()) acc.selectors.merge_copy(capture);

    const JsonValue* total = member(n.token_count_info, "total_token_usage");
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
        bool carries_requests = req.has_value();
        now.request_count = (req && *req != 0) ? *req : 1;
        bool all_zero = now.input_tokens == 0 && now.output_tokens == 0 && now.cache_read_tokens == 0 &&
                        now.cache_creation_5m_tokens == 0 && now.reasoning_output_tokens == 0;
        if (!all_zero) {
            std::optional<std::string> model = first_in({{n.token_count_info, "model"},
                                                         {n.payload_info, "model"},
                                                         {n.turn_context_payload, "model"},
                                                         {n.payload, "model"}});
            std::string chosen = model ? *model : acc.current_model ? *acc.current_model : std::string("unknown");
            acc.current_model = chosen;
            UsageCounts diff = now;
            const auto& last = acc.last_codex_total;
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
                acc.buckets.clear();
            }
            acc.last_codex_total = now;
            diff.cache_creation_1h_tokens = 0;
            diff.unattributed_total_tokens = 0;
            if (!carries_requests) diff.request_count = 1;
            if (!diff.no_tokens()) acc.add_usage_with_selector(std::move(chosen), diff, capture, timestamp);
        }
    }

    if (payload_type == "task_complete") {
        if (auto d = u64_of(member(n.payload, "duration_ms")))
            add_duration(*d, acc.duration_sum_ms, acc.duration_count, acc.duration_max_ms);
        if (auto t = u64_of(member(n.payload, "time_to_first_token_ms")))
            add_duration(*t, acc.ttft_sum_ms, acc.ttft_count, acc.ttft_max_ms);
    }
}

}  // namespace krelo::service
