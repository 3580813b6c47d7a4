// The strict reader never crashes, and whatever it reads rewrites to the
// same bytes after a second read. Both ways of holding numbers read every
// input: they accept the same documents but for the numbers a double cannot
// hold, and what the exact way writes reads, the default way, as the
// original does.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/json/reader.h"
#include "protocol/json/writer.h"

using namespace krelo::protocol;

namespace {

bool out_of_range(const Error& error) { return error.message().starts_with("number out of range"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = json::parse(text);
    auto exact = json::parse(text, json::Numbers::Exact);
    // An integer beyond the double's range is kept; a number that overflows
    // or reads as zero is refused. Any other fault is the same fault.
    if (!first && exact && !out_of_range(first.error())) std::abort();
    if (first && !exact && !out_of_range(exact.error())) std::abort();
    if (!first && !exact && first.error().message() != exact.error().message() &&
        !(out_of_range(first.error()) || out_of_range(exact.error())))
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
        // The compact text keeps every member, so the trees compare whole.
        std::string once = json::to_compact(*exact);
        auto again = json::parse(once, json::Numbers::Exact);
        if (!again || *again != *exact) std::abort();
        if (first) {
            auto as_default = json::parse(once);
            if (!as_default || *as_default != *first) std::abort();
        }
    }
    return 0;
}
