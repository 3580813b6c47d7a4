/*
 * Sends one export to the backend under a bearer token and answers with the backend's status,
 * content type and body. A forward first asks the shared token cache; on a miss, a token is
 * requested from the backend with the device credentials, its payload is read for an expiry, and
 * it is stored under base URL and source. A 401 drops that entry and runs the same path once more.
 * Failures to get a token, reach the backend or read its body come back as errors, while other
 * backend statuses are ordinary results.
 */
#include "krelo-service/relay/relay_forward.h"

#include <cstdlib>
#include <limits>
#include <map>
#include <utility>

#include "krelo-core/account_store.h"
#include "krelo-core/clock.h"
#include "krelo-core/http_client.h"
#include "krelo-core/poison_mutex.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/health/relay_device_credentials.h"
#include "protocol/json/reader.h"
#include "protocol/json/writer.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

using protocol::Result;
using protocol::fail;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Taken off a token's `exp`, so a cached token stops being served half a minute before it runs
// out.
constexpr std::int64_t kExpiryMarginSeconds = 30;

struct CachedRelayToken {
    std::string token;  // a secret: never logged
    std::int64_t expiry_nanos = 0;
};
// (base URL without trailing "/", source name)
using RelayTokenCacheKey = std::pair<std::string, std::string>;
using RelayTokenCache = core::PoisonMutex<std::map<RelayTokenCacheKey, CachedRelayToken>>;

// Built on first use and shared by all callers in the process; entries are reached only through
// the lock.
RelayTokenCache& relay_token_cache() {
    static RelayTokenCache cache;
    return cache;
}

core::HttpAgent& relay_http_agent() {
    static core::HttpAgent agent;
    return agent;
}

core::HttpTimeouts relay_timeouts() {
    core::HttpTimeouts t;
    t.connect = std::chrono::seconds(3);
    t.read = std::chrono::seconds(10);
    t.write = std::chrono::seconds(10);
    t.total = std::nullopt;
    return t;
}

// Trailing slashes are dropped so that two spellings of one base URL share an entry. The trimmed
// URL is also what issue_relay_token appends its path to, which keeps a double slash out of the
// request.
RelayTokenCacheKey cache_key(std::string_view base_url, protocol::SourceKind source) {
    return {std::string(protocol::text::trim_trailing_slashes(base_url)), std::string(protocol::wire_name(source))};
}

std::unexpected<protocol::Error> cache_poisoned() { return fail("relay token cache lock poisoned"); }

// The relay's own reader of the relay-token answer: `token` is required and
// a string; other keys are ignored.
Result<std::string> read_relay_token_answer(std::string_view body) {
    auto parsed = protocol::json::parse(body);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!parsed->is_object())
        return fail("invalid type: " + protocol::json::describe_unexpected(*parsed) +
                    ", expected struct RelayTokenResponse");
    // The loop goes through all keys instead of stopping at the first match, so that a second
    // `token` is refused rather than silently ignored.
    const protocol::json::Value* token = nullptr;
    for (const auto& [key, value] : parsed->as_object()) {
        if (key != "token") continue;
        if (token != nullptr) return fail("duplicate field `token`");
        token = &value;
    }
    if (token == nullptr) return fail("missing field `token`");
    if (!token->is_string())
        return fail("invalid type: " + protocol::json::describe_unexpected(*token) + ", expected a string");
    return token->as_string();
}

Result<std::string> issue_relay_token(const std::string& base_url, protocol::SourceKind source) {
    KRELO_TRY(RelayDeviceCredentials credentials, load_snapshot_device_credentials());
    core::HttpRequest request;
    request.method = core::HttpMethod::Post;
    request.url = base_url + "/api/v1/telemetry/devices/" + core::encode_path_segment(credentials.binding.device_id) +
                  "/relay-token";
    // Only the secret is moved out here; `credentials.binding` is still needed for the body below.
    request.headers = {{"Accept", "application/json"},
                       {"X-Krelo-Device-Secret", std::move(credentials.device_secret)},
                       {"Content-Type", "application/json"}};
    request.body = protocol::json::to_sorted(
        relay_token_request_payload(credentials.binding, protocol::wire_name(source)));
    request.timeouts = relay_timeouts();
    auto answer = relay_http_agent().send(request);
    if (!answer) return fail("issue relay token failed: " + answer.error().message());
    if (answer->status < 200 || answer->status >= 300)
        return fail("issue relay token failed: " + core::http_status_error(request.url, answer->status).message());
    // A good status can still come with a body that failed while being read, so this is checked
    // before parsing.
    if (answer->body_error) return fail("issue relay token failed: " + answer->body_error->message());
    auto token = read_relay_token_answer(answer->body);
    if (!token) return fail("parse relay token response failed: " + token.error().message());
    return std::move(*token);
}

// The `exp` claim in seconds, or nothing when the token has no dot, its payload does not decode to
// a JSON object, or the claim is not a non-negative integer. An unreadable token is thus not an
// error, it just gets no caching time.
std::optional<std::int64_t> exp_seconds(std::string_view token) {
    auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view payload = token.substr(first + 1);
    // Cuts at the second dot if there is one: "a.b.c" gives "b", and "a.b" gives "b" too, since a
    // missing dot leaves the rest whole.
    payload = payload.substr(0, payload.find('.'));
    auto bytes = decode_base64url_unpadded(payload);
    if (!bytes) return std::nullopt;
    auto claims = protocol::json::parse(*bytes);
    if (!claims || !claims->is_object()) return std::nullopt;
    const protocol::json::Value* exp = claims->find("exp");
    // Non-negative integers are unsigned in the value tree.
    if (exp == nullptr || !exp->is_u64()) return std::nullopt;
    // Keeps the later multiplication to nanoseconds within int64: 9223372036 seconds is the
    // largest value let through, 9223372037 counts as no `exp`.
    if (exp->as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kNanosPerSecond))
        return std::nullopt;
    return static_cast<std::int64_t>(exp->as_u64());
}

// The status is not judged here: a 401 or 500 is still a successful result, which lets
// forward_otlp_request see the 401 and retry.
Result<ForwardResponse> response_from_http(core::HttpResponse answer) {
    if (answer.body_error) return std::unexpected(std::move(*answer.body_error).context("read upstream response"));
    ForwardResponse out;
    out.status = answer.status;
    const std::string* type = answer.header("content-type");
    out.content_type = type ? *type : "application/json";
    out.body = std::move(answer.body);
    return out;
}

Result<ForwardResponse> send_otlp_request(core::HttpRequest& upstream, const std::string& token) {
    // The Authorization header is the second one; only the token changes
    // between the first attempt and the retry.
    upstream.headers[1].value = "Bearer " + token;
    auto answer = relay_http_agent().send(upstream);
    if (!answer) return fail("upstream transport failed: " + answer.error().message());
    return response_from_http(std::move(*answer));
}

}  // namespace

std::int64_t relay_token_expiry(std::string_view token, std::int64_t now_nanos) {
    auto exp = exp_seconds(token);
    if (!exp) return now_nanos;
    // Cannot overflow, as exp_seconds caps the value. With `exp` 1000 the expiry is 970 seconds in
    // nanoseconds; at a `now` of 980 seconds that is past, so `now` is returned instead.
    std::int64_t expiry = (*exp - kExpiryMarginSeconds) * kNanosPerSecond;
    return expiry > now_nanos ? expiry : now_nanos;
}

Result<std::string> cached_relay_token(std::string_view base_url, protocol::SourceKind source) {
    RelayTokenCacheKey key = cache_key(base_url, source);
    // Read once, before the request, and used for both the lookup and the new expiry. A token
    // without a usable `exp` is stored with an expiry equal to this value, which the strict
    // comparison below does not accept as fresh.
    const std::int64_t now = core::now_epoch_nanos();
    {
        auto cache = relay_token_cache().lock();
        if (!cache) return cache_poisoned();
        if (auto it = (*cache)->find(key); it != (*cache)->end() && it->second.expiry_nanos > now)
            return it->second.token;
    }
    // The lock is released by now, so two threads that miss together each request a token; the
    // later insert replaces the earlier one, and each caller still returns its own.
    KRELO_TRY(std::string token, issue_relay_token(key.first, source));
    std::int64_t expiry = relay_token_expiry(token, now);
    auto cache = relay_token_cache().lock();
    if (!cache) return cache_poisoned();
    (**cache)[std::move(key)] = CachedRelayToken{token, expiry};
    return token;
}

Result<ForwardResponse> forward_otlp_request(protocol::SourceKind source, RelayHttpRequest request) {
    const std::string base_url = snapshot_api_base_url();
    KRELO_TRY(std::string token, cached_relay_token(base_url, source));

    core::HttpRequest upstream;
    upstream.method = core::HttpMethod::Post;
    upstream.url = backend_url(base_url, request.path);
    const std::string* type = request.header("content-type");
    // Authorization must stay at index 1, because send_otlp_request fills it in by position.
    // Optional headers are therefore appended after these three.
    upstream.headers = {{"Accept", "application/json"},
                        {"Authorization", ""},
                        {"Content-Type", type ? *type : "application/x-protobuf"}};
    // Passed on because the body is forwarded as received; without it the backend could not tell
    // that the bytes are encoded.
    if (const std::string* encoding = request.header("content-encoding"))
        upstream.headers.push_back({"Content-Encoding", *encoding});
    // The body moves into the upstream request: one copy of an export in memory.
    upstream.body = std::move(request.body);
    upstream.timeouts = relay_timeouts();

    // `upstream` is kept whole after this call, since a retry sends the same body again with only
    // the token changed.
    KRELO_TRY(ForwardResponse first, send_otlp_request(upstream, token));
    if (first.status != 401) return first;
    {
        // The scope ends before the next token is fetched, because cached_relay_token takes this
        // same lock.
        auto cache = relay_token_cache().lock();
        if (!cache) return cache_poisoned();
        (*cache)->erase(cache_key(base_url, source));
    }
    KRELO_TRY(std::string fresh, cached_relay_token(base_url, source));
    // Whatever comes back now is final, a second 401 included.
    return send_otlp_request(upstream, fresh);
}

void clear_relay_token_cache() {
    // With a poisoned lock nothing is cleared and no error is reported.
    if (auto cache = relay_token_cache().lock()) (*cache)->clear();
}

}  // namespace krelo::service
