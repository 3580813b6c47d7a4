/*
 * Turns a Codex config.toml into a selector capture or a set of default settings. Both loaders
 * take their table from read_config, where an unreadable or malformed file becomes an empty
 * optional, so callers get an empty capture or no defaults rather than an error. display_fast_mode
 * works on the filled defaults alone and touches no file.
 */
#include <toml++/toml.h>

#include "krelo-service/scan/codex_side_data.h"
#include "krelo-service/scan/jsonl_lines.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

std::optional<toml::table> read_config(const std::string& path) {
    // The session logs' rule: a regular file only, opened without blocking;
    // a line or a whole file over the line cap makes it unreadable.
    auto opened = open_regular_file(path);
    if (!opened || !*opened) return std::nullopt;
    std::string text;
    // read_lines can succeed although the callback gave up, so this flag carries the refusal out
    // of the lambda.
    bool readable = true;
    auto read = read_lines((*opened)->get(), kMaxJsonlLineBytes, [&](std::optional<std::string_view> line) {
        if (line && !line->empty() && line->back() == '\r') line->remove_suffix(1);
        // The >= leaves room for the newline added below, so text never grows past the cap: with a
        // cap of 100 and 60 bytes held, a line of 39 fits and one of 40 does not.
        if (!line || !protocol::text::is_valid_utf8(*line) || text.size() + line->size() >= kMaxJsonlLineBytes)
            return readable = false;
        text += *line;
        text += '\n';
        return true;
    });
    if (!read || !readable) return std::nullopt;
    // The TOML library reports syntax errors by exception; it stops here.
    try {
        return toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
}

std::optional<std::string> trimmed_string(const toml::node_view<const toml::node>& node) {
    // value_exact converts nothing, so a number counts as missing, as does a blank string.
    if (auto s = node.value_exact<std::string>()) {
        auto t = protocol::text::trim(*s);
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

SelectorCapture selector_of(const toml::table& doc) {
    SelectorCapture c;
    if (auto tier = doc["service_tier"].value_exact<std::string>())
        insert_selector_raw(c, "service_tier", "codex.config.service_tier", JsonValue(*tier));
    if (auto fast = doc["features"]["fast_mode"].value_exact<bool>())
        insert_selector_raw(c, "mode", "codex.config.features.fast_mode", JsonValue(*fast));
    // The opt-out flags count only when neither the tier nor fast_mode was captured. The top-level
    // flag is asked first, and the path of the flag that matched becomes the source of both
    // entries.
    if (c.empty()) {
        std::string_view source;
        if (doc["fast_default_opt_out"].value_exact<bool>() == true) source = "codex.config.fast_default_opt_out";
        else if (doc["notice"]["fast_default_opt_out"].value_exact<bool>() == true)
            source = "codex.config.notice.fast_default_opt_out";
        if (!source.empty()) {
            insert_selector_raw(c, "service_tier", source, JsonValue("standard"));
            insert_selector_raw(c, "mode", source, JsonValue("standard"));
        }
    }
    return c;
}

}  // namespace

SelectorCapture load_codex_config_selector(const std::string& path) {
    auto doc = read_config(path);
    if (!doc) return {};
    return selector_of(*doc);
}

std::optional<CodexConfigDefaults> load_codex_config_defaults(const std::string& path) {
    auto doc_opt = read_config(path);
    if (!doc_opt) return std::nullopt;
    const toml::table& doc = *doc_opt;
    CodexConfigDefaults d;
    d.model = trimmed_string(doc["model"]);
    // The second name is asked when the first is missing, blank or not a string; the effort names
    // below work the same way.
    if (!d.model) d.model = trimmed_string(doc["default_model"]);
    d.service_tier = trimmed_string(doc["service_tier"]);
    d.reasoning_effort = trimmed_string(doc["model_reasoning_effort"]);
    if (!d.reasoning_effort) d.reasoning_effort = trimmed_string(doc["reasoning_effort"]);
    d.approval_policy = trimmed_string(doc["approval_policy"]);
    d.fast_mode = doc["features"]["fast_mode"].value_exact<bool>();
    d.fast_default_opt_out = doc["fast_default_opt_out"].value_exact<bool>() == true ||
                             doc["notice"]["fast_default_opt_out"].value_exact<bool>() == true;
    d.selector = load_codex_config_selector(path);
    if (!d.model && !d.service_tier && !d.reasoning_effort && !d.approval_policy && !d.fast_mode &&
        !d.fast_default_opt_out && d.selector.empty())
        return std::nullopt;
    return d;
}

// A recognised tier name decides alone: " Priority " gives true even with fast_mode false. Other
// names fall through to the flags, where an opt-out turns a true fast_mode into false; with
// nothing set the answer stays unknown.
std::optional<bool> CodexConfigDefaults::display_fast_mode() const {
    if (service_tier) {
        std::string t = protocol::text::ascii_lower(protocol::text::trim(*service_tier));
        if (t == "fast" || t == "priority" || t == "premium") return true;
        if (t == "flex" || t == "batch" || t == "standard" || t == "default") return false;
    }
    if (fast_mode == true) return !fast_default_opt_out;
    if (fast_mode == false) return false;
    if (fast_default_opt_out) return false;
    return std::nullopt;
}

}  // namespace krelo::service
