#include <algorithm>

#include "krelo-service/scan/session_titles.h"
#include "krelo-service/scan/snapshot_lines.h"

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

void codex_origin(const JsonValue& line, SnapshotAccumulator& acc) {
    auto& o = acc.origin;
    if (!o.thread_source) o.thread_source = first_string(line, {{"session_meta", "payload", "thread_source"},
                                                                {"payload", "thread_source"}});
    if (!o.source && !o.source_subagent) {
        const JsonValue* src = value_at(line, {"session_meta", "payload", "source"});
        if (src == nullptr) src = value_at(line, {"payload", "source"});
        if (src != nullptr) {
            if (src->is_object()) o.source_subagent = src->find("subagent") != nullptr;
            else if (src->is_string()) o.source = src->as_string();
        }
    }
    if (!o.originator)
        o.originator = first_string(line, {{"session_meta", "payload", "originator"}, {"payload", "originator"}});
    if (!o.agent_role)
        o.agent_role = first_string(line, {{"session_meta", "payload", "agent_role"}, {"payload", "agent_role"}});
}

}  // namespace

void apply_codex_line(const JsonValue& line, SnapshotAccumulator& acc) {
    if (!acc.session_id)
        acc.session_id =
            first_string(line, {{"session_meta", "payload", "id"}, {"payload", "id"}, {"session_id"}, {"sessionId"}});
    codex_origin(line, acc);

    std::optional<std::string> timestamp = first_string(line, {{"timestamp"}, {"time"}, {"created_at"}});
    acc.note_time(timestamp);

    auto payload_type = string_at(line, {"payload", "type"});
    auto line_type = string_at(line, {"type"});
    if (payload_type == "thread_name_updated") {
        acc.set_title(first_string(line, {{"payload", "thread_name"}, {"payload", "name"}, {"payload", "title"}}),
                      "transcript_title");
    } else if (line_type == "thread_name_updated") {
        acc.set_title(first_string(line, {{"thread_name"}, {"name"}, {"title"}}), "transcript_title");
    } else {
        acc.set_title(first_string(line, {{"thread_name_updated", "payload", "name"}, {"thread_name_updated", "name"}}),
                      "transcript_title");
    }

    if (!acc.first_prompt_title) {
        std::optional<std::string> prompt;
        if (payload_type == "user_message") {
            prompt = first_string(line, {{"payload", "message"}, {"payload", "text"}});
            if (!prompt) prompt = text_from_array(value_at(line, {"payload", "text_elements"}));
        } else if (line_type == "user_message") {
            prompt = first_string(line, {{"message"}, {"text"}});
            if (!prompt) prompt = text_from_array(value_at(line, {"text_elements"}));
        } else if (payload_type == "message" && string_at(line, {"payload", "role"}) == "user") {
            prompt = text_from_array(value_at(line, {"payload", "content"}));
        }
        acc.set_first_prompt_title(std::move(prompt));
    }

    if (auto model = first_string(line, {{"turn_context", "payload", "model"}, {"payload", "model"}, {"model"}}))
        if (auto n = normalize_title(*model)) acc.current_model = std::move(*n);

    acc.set_workspace_hash(first_string(line, {{"turn_context", "payload", "cwd"}, {"payload", "cwd"}, {"cwd"}}));

    SelectorCapture capture = selector_from_object(line, "");
    struct Obj {
        JsonPath path;
        std::string_view prefix;
    };
    static const Obj objects[] = {
        {{"payload"}, "payload"},
        {{"turn_context", "payload"}, "turn_context.payload"},
        {{"payload", "info"}, "payload.info"},
        {{"token_count", "info"}, "token_count.info"},
        {{"payload", "rate_limits"}, "payload.rate_limits"},
        {{"token_count", "info", "rate_limits"}, "token_count.info.rate_limits"},
    };
    for (const auto& o : objects)
        if (const JsonValue* v = value_at(line, o.path)) capture.merge(selector_from_object(*v, o.prefix));
    auto resets = u64_at(line, {"payload", "rate_limits", "secondary", "resets_at"});
    if (!resets) resets = u64_of(value_at(line, {"token_count", "info", "rate_limits", "secondary", "resets_at"}));
    if (resets)
        capture.insert("plan_window_bucket", std::to_string(*resets / 86400),
                       "derived_from_rate_limits_secondary_resets_at");
    capture.insert("model_provider", "openai", "derived_from_codex_source");
    insert_selector_at(capture, line, "service_tier", {"token_count", "info", "service_tier"});
    insert_selector_at(capture, line, "service_tier", {"payload", "info", "service_tier"});
    insert_selector_at(capture, line, "service_tier", {"turn_context", "payload", "service_tier"});
    insert_selector_at(capture, line, "service_tier", {"payload", "service_tier"});
    insert_selector_at(capture, line, "service_tier", {"service_tier"});
    insert_selector_at(capture, line, "mode", {"payload", "fast_mode"});
    insert_selector_at(capture, line, "mode", {"fast_mode"});
    insert_selector_at(capture, line, "mode", {"codex_fast_mode"});
    insert_selector_at(capture, line, "mode", {"payload", "mode"});
    insert_selector_at(capture, line, "mode", {"mode"});
    insert_selector_at(capture, line, "batch_mode", {"payload", "batch_mode"});
    insert_selector_at(capture, line, "batch_mode", {"payload", "info", "batch_mode"});
    insert_selector_at(capture, line, "batch_mode", {"batch_mode"});
    insert_selector_at(capture, line, "region_mode", {"payload", "inference_geo"});
    insert_selector_at(capture, line, "region_mode", {"payload", "info", "inference_geo"});
    insert_selector_at(capture, line, "region_mode", {"inference_geo"});
    insert_selector_at(capture, line, "context_bucket", {"payload", "context_bucket"});
    insert_selector_at(capture, line, "context_bucket", {"payload", "info", "context_bucket"});
    insert_selector_at(capture, line, "context_bucket", {"context_bucket"});
    if (!capture.empty()) acc.selectors.merge_copy(capture);

    const JsonValue* total = value_at(line, {"token_count", "info", "total_token_usage"});
    if (total == nullptr) total = value_at(line, {"payload", "info", "total_token_usage"});
    if (total == nullptr) total = value_at(line, {"payload", "total_token_usage"});
    if (total == nullptr) total = value_at(line, {"total_token_usage"});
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
            std::optional<std::string> model = first_string(line, {{"token_count", "info", "model"},
                                                                   {"payload", "info", "model"},
                                                                   {"turn_context", "payload", "model"},
                                                                   {"payload", "model"}});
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
        if (auto d = u64_at(line, {"payload", "duration_ms"}))
            add_duration(*d, acc.duration_sum_ms, acc.duration_count, acc.duration_max_ms);
        if (auto t = u64_at(line, {"payload", "time_to_first_token_ms"}))
            add_duration(*t, acc.ttft_sum_ms, acc.ttft_count, acc.ttft_max_ms);
    }
}

}  // namespace krelo::service
