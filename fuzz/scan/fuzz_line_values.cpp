// The line reader against the strict one on arbitrary log text: the same
// lines must be skipped, the items built from both must match, no parser
// may ask for a member its schema does not keep, and what the reader holds
// of a line stays within a bound of its own beside the decoded strings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "krelo-service/scan/line_values.h"
#include "krelo-service/scan/snapshot_lines.h"
#include "krelo-service/scan/snapshots.h"

using namespace krelo::service;

namespace {

std::string items_of(SnapshotAccumulator acc) {
    std::string out;
    for (const auto& item : std::move(acc).into_items("/f/x.jsonl", "2026-01-01T00:00:00Z", "fp")) out += to_wire_json(item);
    return out;
}

using StrictParser = void (*)(const JsonValue&, SnapshotAccumulator&);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::uint64_t misses = line_schema_misses();
    for (auto source : {SnapshotSource::Codex, SnapshotSource::ClaudeCode, SnapshotSource::Pi}) {
        StrictParser strict_parser = apply_pi_line;
        if (source == SnapshotSource::Codex) strict_parser = apply_codex_line;
        if (source == SnapshotSource::ClaudeCode) strict_parser = apply_claude_code_line;
        const LineParser parser = line_parser_for(source);
        for (bool artifacts : {false, true}) {
            SnapshotAccumulator strict(source, artifacts), fast(source, artifacts);
            LineReader reader(line_schema_for(source, artifacts));
            std::size_t pos = 0;
            while (pos <= text.size()) {
                auto nl = text.find('\n', pos);
                auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
                auto a = read_line_value_strict(line);
                const LineNode* b = reader.read(line);
                if (a.has_value() != (b != nullptr)) std::abort();
                if (a) strict_parser(*a, strict);
                if (b) parser(*b, fast);
                if (reader.held_bytes() > (512u << 10) + 2 * line.size()) std::abort();
                // Not part of an item until the end of the file.
                if (strict.first_prompt_title != fast.first_prompt_title || !(strict.selectors == fast.selectors))
                    std::abort();
                if (nl == std::string_view::npos) break;
                pos = nl + 1;
            }
            if (items_of(std::move(strict)) != items_of(std::move(fast))) std::abort();
        }
    }
    if (line_schema_misses() != misses) std::abort();
    return 0;
}
