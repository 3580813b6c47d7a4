// The strict reader never crashes, and whatever it reads rewrites to the
// same bytes after a second read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/json/reader.h"
#include "protocol/json/writer.h"

using namespace krelo::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = json::parse(text);
    if (!first) return 0;
    for (auto writer : {json::to_compact, json::to_pretty, json::to_sorted}) {
        std::string once = writer(*first);
        auto again = json::parse(once);
        if (!again) std::abort();
        if (writer(*again) != once) std::abort();
    }
    return 0;
}
