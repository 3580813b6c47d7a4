// The readers of the backend's sign-in and setup-run answers never crash,
// what they read rewrites to itself, and the setup payload and the
// query encoding take whatever they read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "krelo-service/backend/query_params.h"
#include "krelo-service/backend/setup_run_api_records.h"
#include "krelo-service/backend/setup_run_records.h"
#include "krelo-service/setup/setup_claim_records.h"
#include "krelo-service/setup/setup_result.h"
#include "protocol/json/writer.h"

using namespace krelo;
using namespace krelo::service;

namespace {

// Text the reader refuses ends the check quietly. Accepted text is written, read back and written
// again, and the two written forms must agree. Comparing text rather than values means T needs no
// equality operator.
template <class T>
void round_trip(std::string_view text) {
    auto first = protocol::from_json<T>(text);
    if (!first) return;
    const std::string once = protocol::to_compact_json(*first);
    auto again = protocol::from_json<T>(once);
    // The reader must also accept what the writer produced, so a refusal here aborts, unlike the
    // one above.
    if (!again || protocol::to_compact_json(*again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip<SetupRunDetailApiResponse>(text);
    round_trip<SetupRunNextActionResponse>(text);
    round_trip<SetupRunAttachResponse>(text);
    round_trip<SetupRunRefreshResponse>(text);
    round_trip<SetupRunDisconnectResponse>(text);
    round_trip<DiagnosticsUploadResponse>(text);
    (void)protocol::from_json<SetupClaimCreateResponse>(text);
    (void)protocol::from_json<SetupClaimCompleteResponse>(text);
    if (auto detail = protocol::from_json<SetupRunDetailApiResponse>(text)) {
        // The parsed answer serves twice, as the run's detail and inside the one "failed" entry,
        // so its odd values reach both places.
        auto payload = setup_result_from_detail("run", *detail, {{"a", "t", std::nullopt, "failed", *detail}});
        (void)protocol::json::to_sorted(payload);
    }
    // The raw input is encoded whether or not it parsed as JSON.
    const std::string encoded = encode_query_value(text);
    // Left bare, these would break up a query: "a&b" would end the value at "a" and start another
    // parameter.
    for (char c : encoded)
        if (c == ' ' || c == '&' || c == '=' || c == '#' || c == '?') std::abort();
    return 0;
}
