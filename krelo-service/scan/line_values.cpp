#include "krelo-service/scan/line_values.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "krelo-service/scan/jsonl_lines.h"
#include "krelo-service/scan/usage_selectors.h"
#include "protocol/json/reader.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

namespace dom = simdjson::dom;
using protocol::json::Array;
using protocol::json::Object;

// Longer lines go to the strict reader: simdjson's tape grows with the
// largest document.
constexpr std::size_t kFastLineBytes = 1 << 20;
// Below the strict reader's nesting limit, so a line simdjson accepts is
// never one the strict reader refuses for depth; deeper lines take the
// strict path and get its outcome.
constexpr std::size_t kFastDepth = 100;
static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING, "lines are parsed where they lie");

// The element as T; callers check the type first.
template <class T>
T as(dom::element e) {
    T out{};
    if (e.get(out) != simdjson::SUCCESS) return T{};
    return out;
}

// The last member with this key, as JsonValue::find sees it.
std::optional<dom::element> last_member(dom::object o, std::string_view key) {
    std::optional<dom::element> found;
    for (auto field : o)
        if (field.key == key) found = field.value;
    return found;
}

bool is_tool_result(dom::element e) {
    if (e.type() != dom::element_type::OBJECT) return false;
    auto type = last_member(as<dom::object>(e), "type");
    if (!type || type->type() != dom::element_type::STRING) return false;
    return protocol::text::trim(as<std::string_view>(*type)) == "tool_result";
}

// The trimmed text of the last member `key` when it is a string, as
// string_at reads it.
std::optional<std::string_view> trimmed_string_member(dom::object o, std::string_view key) {
    auto member = last_member(o, key);
    if (!member || member->type() != dom::element_type::STRING) return std::nullopt;
    return protocol::text::trim(as<std::string_view>(*member));
}

// Members of a Codex payload that its parser reads whatever the record: the
// fixed paths and every selector name.
bool codex_payload_reads(std::string_view key) {
    static const NameTable kRead{
        "agent_role",    "batch_mode",     "context_bucket", "cwd",          "duration_ms", "fast_mode",
        "id",            "inference_geo",  "info",           "mode",         "model",       "name",
        "originator",    "rate_limits",    "role",           "selector",     "selector_context",
        "service_tier",  "source",         "thread_name",    "thread_source", "time_to_first_token_ms",
        "title",         "total_token_usage", "type"};
    return kRead.find(key) >= 0 || is_selector_alias(key);
}

// simdjson's elements as JsonValues, noting whether an integer 0 was met
// (it may have been written "-0").
struct Converter {
    bool saw_zero = false;

    JsonValue value(dom::element e) {
        switch (e.type()) {
            case dom::element_type::OBJECT: {
                Object members;
                dom::object o = as<dom::object>(e);
                members.reserve(o.size());
                for (auto field : o) members.emplace_back(std::string(field.key), value(field.value));
                return JsonValue(std::move(members));
            }
            case dom::element_type::ARRAY: {
                Array items;
                dom::array a = as<dom::array>(e);
                items.reserve(a.size());
                for (auto item : a) items.push_back(value(item));
                return JsonValue(std::move(items));
            }
            case dom::element_type::INT64: {
                const auto i = as<std::int64_t>(e);
                saw_zero = saw_zero || i == 0;
                return JsonValue(i);
            }
            case dom::element_type::UINT64: return JsonValue(as<std::uint64_t>(e));
            case dom::element_type::DOUBLE: return JsonValue(as<double>(e));
            case dom::element_type::STRING: return JsonValue(as<std::string_view>(e));
            case dom::element_type::BOOL: return JsonValue(as<bool>(e));
            case dom::element_type::NULL_VALUE: return JsonValue();
        }
        return JsonValue();
    }

    // A Claude Code `message`: its `content` is read only for tool results
    // when artifacts are collected, and is the bulk of most lines.
    JsonValue claude_message(dom::object o, bool artifacts) {
        Object members;
        members.reserve(o.size());
        for (auto field : o) {
            if (field.key == "content") {
                if (!artifacts) continue;
                Array kept;
                if (field.value.type() == dom::element_type::ARRAY)
                    for (auto item : as<dom::array>(field.value))
                        if (is_tool_result(item)) kept.push_back(value(item));
                // A non-array content is never read; null keeps it a non-array.
                members.emplace_back("content", field.value.type() == dom::element_type::ARRAY
                                                    ? JsonValue(std::move(kept))
                                                    : JsonValue());
                continue;
            }
            members.emplace_back(std::string(field.key), value(field.value));
        }
        return JsonValue(std::move(members));
    }

    // A Codex `payload`: only the members the Codex parser reads are
    // converted. The texts of a message (its `content`) are read only for a
    // user's message, those of an event (`message`, `text`, `text_elements`)
    // only for a user's event; assistant replies, tool output and reasoning
    // are the bulk of a rollout and never read.
    JsonValue codex_payload(dom::object o) {
        const std::optional<std::string_view> type = trimmed_string_member(o, "type");
        const bool user_event = type == "user_message";
        const bool user_message = type == "message" && trimmed_string_member(o, "role") == "user";
        Object members;
        members.reserve(o.size());
        for (auto field : o) {
            const std::string_view key = field.key;
            if (key == "content" ? !user_message
                                 : (key == "message" || key == "text" || key == "text_elements") ? !user_event
                                                                                                   : !codex_payload_reads(key))
                continue;
            if ((key == "info" || key == "rate_limits") && field.value.type() == dom::element_type::OBJECT) {
                members.emplace_back(std::string(key), codex_nested(as<dom::object>(field.value), key == "info"));
                continue;
            }
            members.emplace_back(std::string(key), value(field.value));
        }
        return JsonValue(std::move(members));
    }

    // payload.info and payload.rate_limits: read for their selectors, the
    // token totals, the model and the secondary window's reset time; the
    // last turn's usage and the primary window are not.
    JsonValue codex_nested(dom::object o, bool info) {
        Object members;
        members.reserve(o.size());
        for (auto field : o) {
            const std::string_view key = field.key;
            if (info ? !codex_payload_reads(key) : !(key == "secondary" || key == "selector" ||
                                                    key == "selector_context" || is_selector_alias(key)))
                continue;
            if (info && key == "rate_limits" && field.value.type() == dom::element_type::OBJECT) {
                members.emplace_back(std::string(key), codex_nested(as<dom::object>(field.value), false));
                continue;
            }
            members.emplace_back(std::string(key), value(field.value));
        }
        return JsonValue(std::move(members));
    }

    JsonValue codex_line(dom::object o) {
        Object members;
        members.reserve(o.size());
        for (auto field : o) {
            if (field.key == "payload" && field.value.type() == dom::element_type::OBJECT) {
                members.emplace_back("payload", codex_payload(as<dom::object>(field.value)));
                continue;
            }
            members.emplace_back(std::string(field.key), value(field.value));
        }
        return JsonValue(std::move(members));
    }

    JsonValue claude_line(dom::object o, bool artifacts) {
        Object members;
        members.reserve(o.size());
        for (auto field : o) {
            if (field.key == "toolUseResult" && !artifacts) continue;
            if (field.key == "message" && field.value.type() == dom::element_type::OBJECT) {
                members.emplace_back("message", claude_message(as<dom::object>(field.value), artifacts));
                continue;
            }
            members.emplace_back(std::string(field.key), value(field.value));
        }
        return JsonValue(std::move(members));
    }
};

}  // namespace

namespace {

// The strict outcome for a line already stripped of its final "\r".
std::optional<JsonValue> strict_value(std::string_view stripped) {
    if (stripped.empty() || !protocol::text::is_valid_utf8(stripped) || protocol::text::is_blank(stripped))
        return std::nullopt;
    auto value = protocol::json::parse(stripped);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

std::optional<JsonValue> read_line_value_strict(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return strict_value(line);
}

struct LineValueReader::State {
    SnapshotSource source;
    bool artifacts;
};

namespace {

// A simdjson parser and its padded copy of the line, grown to the longest
// line it has seen up to its limit.
struct FastParser {
    explicit FastParser(std::size_t limit) : limit(limit), parser(limit) {}
    std::size_t limit;
    dom::parser parser;
    std::vector<char> padded;
    std::size_t capacity = 0;

    bool fit(std::size_t size) {
        if (size <= capacity) return true;
        if (size > limit) return false;
        std::size_t want = std::max<std::size_t>(capacity * 2, 16 * 1024);
        while (want < size) want *= 2;
        want = std::min(want, limit);
        if (parser.allocate(want, kFastDepth) != simdjson::SUCCESS) return false;
        padded.resize(want + simdjson::SIMDJSON_PADDING);
        capacity = want;
        return true;
    }
};

// A "-0" number token: simdjson reads it as the integer 0, the strict
// reader as a negative floating-point zero (which no counter accepts). A
// token stands between a colon, comma, bracket or white space and a comma,
// closing bracket, white space or the end; text inside a string may look
// the same, and such a line merely takes the strict path.
bool has_minus_zero_token(std::string_view line) {
    auto opens = [](char c) { return c == ':' || c == ',' || c == '[' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    auto closes = [](char c) { return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    for (std::size_t at = line.find("-0"); at != std::string_view::npos; at = line.find("-0", at + 1)) {
        if (at != 0 && !opens(line[at - 1])) continue;
        if (at + 2 == line.size() || closes(line[at + 2])) return true;
    }
    return false;
}

}  // namespace

LineValueReader::LineValueReader(SnapshotSource source, bool collect_artifacts)
    : state_(std::make_unique<State>(State{source, collect_artifacts})) {}

LineValueReader::~LineValueReader() = default;

std::optional<JsonValue> LineValueReader::read(std::string_view line, bool padded) {
    // simdjson validates UTF-8 itself and refuses a blank line, so the
    // strict checks run only on the fallback path.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    // Small lines are parsed by each thread's own parser; a large line only
    // under the permit, by the one shared parser or, past its limit, by the
    // strict reader, so that a few huge lines never cost every thread.
    thread_local FastParser own(kSmallLineBytes);
    std::optional<LargeLinePermit> permit;
    FastParser* fast = &own;
    if (line.size() > kSmallLineBytes) {
        permit.emplace();
        static FastParser shared(kFastLineBytes);
        fast = &shared;
    }
    if (!fast->fit(line.size())) return strict_value(line);
    const char* input = line.data();
    if (!padded) {
        std::memcpy(fast->padded.data(), line.data(), line.size());
        std::memset(fast->padded.data() + line.size(), 0, simdjson::SIMDJSON_PADDING);
        input = fast->padded.data();
    }
    dom::element root;
    // Any refusal, whatever its reason, gets the strict reader's outcome.
    if (fast->parser.parse(input, line.size(), false).get(root) != simdjson::SUCCESS) return strict_value(line);
    Converter convert;
    JsonValue value;
    if (root.type() != dom::element_type::OBJECT) value = convert.value(root);
    else if (state_->source == SnapshotSource::ClaudeCode) value = convert.claude_line(as<dom::object>(root), state_->artifacts);
    else if (state_->source == SnapshotSource::Codex) value = convert.codex_line(as<dom::object>(root));
    else value = convert.value(root);
    if (convert.saw_zero && has_minus_zero_token(line)) return strict_value(line);
    return value;
}

}  // namespace krelo::service
