// Drives every line parser, and the item builder, with arbitrary log text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "krelo-service/scan/snapshot_lines.h"
#include "protocol/json/reader.h"
#include "protocol/text.h"

using namespace krelo::service;

// Each source starts with a fresh accumulator and walks the whole text again, so one input reaches
// all three parsers. No result is compared: only a crash or an escaping exception fails the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (auto source : {SnapshotSource::Codex, SnapshotSource::ClaudeCode, SnapshotSource::Pi}) {
        SnapshotAccumulator acc(source, true);
        std::size_t pos = 0;
        // With <= the empty piece after a last newline is still read: "a\n" gives "a", then "" at
        // pos 2, where npos ends the loop.
        while (pos <= text.size()) {
            auto nl = text.find('\n', pos);
            auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
            // A line that fails either test is skipped and the walk goes on.
            if (krelo::protocol::text::is_valid_utf8(line))
                if (auto v = krelo::protocol::json::parse(line)) {
                    if (source == SnapshotSource::Codex) apply_codex_line(*v, acc);
                    else if (source == SnapshotSource::ClaudeCode) apply_claude_code_line(*v, acc);
                    else apply_pi_line(*v, acc);
                }
            if (nl == std::string_view::npos) break;
            pos = nl + 1;
        }
        // This consumes the accumulator, so it must follow the last line.
        auto items = std::move(acc).into_items("/f/x.jsonl", "2026-01-01T00:00:00Z", "fp");
        for (const auto& item : items) (void)to_wire_json(item);
    }
    return 0;
}
