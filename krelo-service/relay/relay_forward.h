// Forwarding one OTLP export to the backend under a relay token. The agent
// never sees the token: it posts plain OTLP to the loopback relay, which adds
// the bearer header; the device secret goes out only in relay-token requests.
//
// Tokens are cached per (base URL, source) until 30 seconds before the `exp`
// of their payload; a token without a usable `exp` serves one export only.
// The cache lock is held for one lookup, insert or removal at a time and never
// across a network call or a file read. One HTTP agent (a small pool of
// libcurl handles, each used by one thread at a time) serves every relay
// thread: connect 3 s, read 10 s, write 10 s, no overall deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "krelo-core/base64url.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/relay/relay_request.h"
#include "protocol/result.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

struct ForwardResponse {
    std::uint16_t status = 0;  // the backend's, whatever it is
    std::string content_type;  // "application/json" when the backend names none
    std::string body;          // decoded when the backend compressed it
};

// The export's path (query included), content type, content encoding and
// body go to the backend; no other header of the agent's request. One 401
// evicts the token and is retried once with a fresh one.
protocol::Result<ForwardResponse> forward_otlp_request(protocol::SourceKind source, RelayHttpRequest request);

// A token for (base URL, source): from the cache while it is fresh, else from
// the backend with the relay device credentials.
protocol::Result<std::string> cached_relay_token(std::string_view base_url, protocol::SourceKind source);


// Until when a token may be served from the cache, in epoch nanoseconds: the
// `exp` (seconds) of its payload segment less 30 seconds when that is later
// than `now`, else `now` itself.
std::int64_t relay_token_expiry(std::string_view token, std::int64_t now_nanos);


// The one strict unpadded base64url decoder.
using core::decode_base64url_unpadded;

// Tests start from an empty cache.
void clear_relay_token_cache();

}  // namespace krelo::service
