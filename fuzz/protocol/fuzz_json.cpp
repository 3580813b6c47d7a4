// The strict reader never crashes, and whatever it reads rewrites to the
// same bytes after a second read. Both ways of holding numbers read every
// input: the exact way accepts what the default way accepts and also the
// numbers no double holds, every number it keeps is written back as the
// very text it read, and what it writes reads, the default way, as the
// original does.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/reader.h"
#include "protocol/json/writer.h"

using namespace krelo::protocol;

namespace {

bool out_of_range(const Error& error) { return error.message().starts_with("number out of range"); }

// The number tokens of a valid JSON text, outside its strings, in text order.
std::vector<std::string_view> number_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            ++i;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = text.find_first_not_of("+-.0123456789eE", i);
            if (end == std::string_view::npos) end = text.size();
            tokens.push_back(text.substr(i, end - i));
            i = end;
        } else {
            ++i;
        }
    }
    return tokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = json::parse(text);
    auto exact = json::parse(text, json::Numbers::Exact);
    // A number no double holds is refused by the default way alone; any
    // other fault is the same fault.
    if (first && !exact) std::abort();
    if (!first && exact && !out_of_range(first.error())) std::abort();
    if (!first && !exact && first.error().message() != exact.error().message() && !out_of_range(first.error()))
        std::abort();
    for (auto writer : {json::to_compact, json::to_pretty, json::to_sorted}) {
        if (first) {
            std::string once = writer(*first);
            auto again = json::parse(once);
            if (!again) std::abort();
            if (writer(*again) != once) std::abort();
        }
        if (exact) {
            std::string once = writer(*exact);
            auto again = json::parse(once, json::Numbers::Exact);
            if (!again) std::abort();
            if (writer(*again) != once) std::abort();
        }
    }
    if (exact) {
        // The compact text keeps every member, so the trees compare whole,
        // and its numbers are the input's, byte for byte and in order.
        std::string once = json::to_compact(*exact);
        auto again = json::parse(once, json::Numbers::Exact);
        if (!again || *again != *exact) std::abort();
        if (number_tokens(once) != number_tokens(text)) std::abort();
        if (first) {
            auto as_default = json::parse(once);
            if (!as_default || *as_default != *first) std::abort();
        }
    }
    return 0;
}
