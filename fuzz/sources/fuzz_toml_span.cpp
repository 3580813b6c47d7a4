// The TOML span editor on edits of real configuration shapes: never a crash;
// on every document the parser accepts and that has an `otel` item, the edit
// either is refused for a shape the scanner does not know, or yields a text
// that parses, routes to the relay, keeps every other setting, and keeps
// every byte outside the item's pieces in order. The multi-line strings it
// finds lie in order inside the text, each behind its opening delimiter; and
// in a document without `otel` and without a fence outside its strings, the
// managed block put in front keeps every setting (a marker line inside a
// string is never taken for a fence).
#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/sources/fence.h"
#include "krelo-service/sources/toml_span.h"

using namespace krelo::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view base = "http://127.0.0.1:43119";
    toml::table before;
    try {
        before = toml::parse(text);
    } catch (const toml::parse_error&) {
        return 0;
    }
    auto item = locate_toml_root_item(text, "otel");
    auto strings = toml_multiline_string_spans(text);
    if (strings.has_value() != item.has_value()) std::abort();
    if (strings) {
        std::size_t after_previous = 0;
        for (const auto& span : *strings) {
            if (span.begin < after_previous + 3 || span.end < span.begin || span.end + 3 > text.size()) std::abort();
            const std::string_view opening = text.substr(span.begin - 3, 3);
            if (opening != "\"\"\"" && opening != "'''") std::abort();
            after_previous = span.end + 3;
        }
    }
    if (!before.contains("otel")) {
        if (item && !item->pieces.empty()) std::abort();
        auto fence = find_fence(text, "f", toml_marker_exclusions);
        if (!strings || !fence || *fence) return 0;
        auto planned = plan_upsert_text(text, render_codex_relay_toml_block_for_base(base), "f", toml_marker_exclusions);
        if (!planned) std::abort();
        toml::table after;
        try {
            after = toml::parse(*planned);
        } catch (const toml::parse_error&) {
            std::abort();
        }
        if (codex_config_relay_port(*planned) != 43119 || after.size() != before.size() + 1) std::abort();
        for (const auto& [key, node] : before)
            if (!after.contains(key.str()) || toml::node_view<const toml::node>(after.get(key.str())) !=
                                                  toml::node_view<const toml::node>(&node))
                std::abort();
        return 0;
    }
    auto edited = replace_codex_otel_item(text, base);
    if (!edited) {
        // Only a shape the scanner refuses may stop the edit; an edit that
        // would break the document or touch other settings is a fault.
        if (item) std::abort();
        return 0;
    }
    if (!item || validate_toml(*edited) || codex_config_relay_port(*edited) != 43119) std::abort();

    // The bytes outside the pieces, in order, are the edited text less the block.
    std::string rest;
    std::size_t pos = 0;
    for (const auto& piece : item->pieces) {
        rest.append(text.substr(pos, piece.begin - pos));
        pos = piece.end;
    }
    rest.append(text.substr(pos));
    std::string block;
    const std::string_view newline = detect_newline(text);
    for (const auto& line : codex_relay_toml_lines(base)) {
        if (!block.empty()) block += newline;
        block += line;
    }
    std::size_t at = edited->find(block);
    if (at == std::string::npos) std::abort();
    std::string without = *edited;
    std::size_t cut = block.size() + (without.compare(at + block.size(), newline.size(), newline) == 0 ? newline.size() : 0);
    without.erase(at, cut);
    if (without != rest) std::abort();
    return 0;
}
