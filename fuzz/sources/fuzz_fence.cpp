// The fence parser and planner on arbitrary text and bodies: never a crash;
// a planned upsert keeps every byte around the fence, holds exactly one fence
// with the block, and planning it again changes nothing; a removal leaves no
// marker behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "krelo-service/sources/fence.h"

using namespace krelo::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The body is what follows the first NUL byte, if any.
    std::size_t split = input.find('\0');
    std::string_view text = input.substr(0, split);
    std::string_view body = split == std::string_view::npos ? std::string_view("k = 1") : input.substr(split + 1);

    auto lines = line_ranges(text);
    std::size_t expected_start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    for (const auto& line : lines) {
        if (line.start != expected_start || line.end < line.start || line.end > text.size()) std::abort();
        expected_start = line.end;
    }

    auto fence = find_fence(text, "f");
    auto planned = plan_upsert_text(text, body, "f");
    if (!fence) {
        // An ambiguous fence can only be refused.
        if (planned) std::abort();
        return 0;
    }
    if (!planned) {
        if (planned.error().kind != AgentConfigError::Kind::InvalidBody) std::abort();
        return 0;
    }
    const std::string& proposed = *planned;
    if (*fence) {
        // The bytes before and after the fence are kept.
        if (proposed.compare(0, (*fence)->start, text.substr(0, (*fence)->start)) != 0) std::abort();
        std::string_view tail = text.substr((*fence)->end);
        if (proposed.size() < tail.size() || proposed.compare(proposed.size() - tail.size(), tail.size(), tail) != 0)
            std::abort();
    } else {
        std::string_view tail = text.substr(text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
        if (!std::string_view(proposed).ends_with(tail)) std::abort();
    }
    auto again = find_fence(proposed, "f");
    if (!again || !*again) std::abort();
    auto replanned = plan_upsert_text(proposed, body, "f");
    if (!replanned || *replanned != proposed) std::abort();
    auto removed = plan_removal_text(proposed, "f");
    if (!removed) std::abort();
    auto after = find_fence(*removed, "f");
    // A byte-order mark that stood inside the text and now opens it makes
    // the line after it count: the only way a marker can appear.
    bool mark_moved_to_start = removed->starts_with("\xEF\xBB\xBF") && !proposed.starts_with("\xEF\xBB\xBF");
    if ((!after && !mark_moved_to_start) || (after && *after)) std::abort();
    return 0;
}
