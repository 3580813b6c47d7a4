// The snapshot and detected-use readers never crash, what they read rewrites
// to the same bytes, and the backend-safe copy is stable under a second pass.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "protocol/agent_status_snapshot.h"
#include "protocol/detected_use.h"

using namespace krelo::protocol;

namespace {

template <class T>
void check(std::string_view text) {
    auto first = from_json<T>(text);
    if (!first) return;
    for (auto write : {&to_pretty_json<T>, &to_compact_json<T>}) {
        const std::string once = write(*first);
        auto again = from_json<T>(once);
        if (!again || !(*again == *first) || write(*again) != once) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check<AgentStatusSnapshot>(text);
    check<std::vector<DetectedUse>>(text);
    if (auto s = from_json<AgentStatusSnapshot>(text)) {
        auto once = AgentStatusSnapshot::redacted_for_backend(*s);
        if (!(AgentStatusSnapshot::redacted_for_backend(once) == once)) std::abort();
    }
    return 0;
}
