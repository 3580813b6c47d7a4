// The fast line reader against the strict one on arbitrary log text: the
// same lines must be skipped, and the items built from both must match.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "krelo-service/scan/line_values.h"
#include "krelo-service/scan/snapshot_lines.h"

using namespace krelo::service;

namespace {

std::string items_of(SnapshotAccumulator acc) {
    std::string out;
    for (const auto& item : std::move(acc).into_items("/f/x.jsonl", "2026-01-01T00:00:00Z", "fp")) out += to_wire_json(item);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (auto source : {SnapshotSource::Codex, SnapshotSource::ClaudeCode, SnapshotSource::Pi}) {
        auto parser = source == SnapshotSource::Codex        ? apply_codex_line
                      : source == SnapshotSource::ClaudeCode ? apply_claude_code_line
                                                             : apply_pi_line;
        for (bool artifacts : {false, true}) {
            SnapshotAccumulator strict(source, artifacts), fast(source, artifacts);
            LineValueReader reader(source, artifacts);
            std::size_t pos = 0;
            while (pos <= text.size()) {
                auto nl = text.find('\n', pos);
                auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
                auto a = read_line_value_strict(line);
                auto b = reader.read(line);
                if (a.has_value() != b.has_value()) std::abort();
                if (a) parser(*a, strict);
                if (b) parser(*b, fast);
                // Not part of an item until the end of the file.
                if (strict.first_prompt_title != fast.first_prompt_title || !(strict.selectors == fast.selectors))
                    std::abort();
                if (nl == std::string_view::npos) break;
                pos = nl + 1;
            }
            if (items_of(std::move(strict)) != items_of(std::move(fast))) std::abort();
        }
    }
    return 0;
}
