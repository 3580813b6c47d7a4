// The control request reader never crashes, and whatever it accepts the
// client-side writer writes back to a request that reads equal.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/control_request.h"

using namespace krelo::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto first = read_local_control_request(std::span<const std::uint8_t>(data, size));
    if (!first) return 0;
    std::string text = write_local_control_request(*first);
    auto again = read_local_control_request(text);
    if (!again || !(*again == *first)) std::abort();
    if (write_local_control_request(*again) != text) std::abort();
    return 0;
}
