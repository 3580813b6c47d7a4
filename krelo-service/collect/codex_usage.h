// The Codex account's quota windows and credit balances: asked of the local
// Codex tool through its app-server (one short JSON-lines exchange), and only
// when that fails and KRELO_CODEX_LEGACY_OAUTH_USAGE is on, of the vendor's
// web backend with the locally stored OAuth session.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/agent_credit_balance.h"
#include "protocol/agent_quota_window.h"
#include "protocol/json/value.h"

namespace krelo::service {

struct CodexUsage {
    std::vector<protocol::AgentQuotaWindow> windows;
    std::vector<protocol::AgentCreditBalance> balances;
};

// Errors are the fixed texts users see in the "codex_usage_probe_failed"
// diagnostic; none carries a token, an identifier or a response body.
std::expected<CodexUsage, std::string> collect_codex_usage();

// The app-server exchange alone: the "result" of the rate-limit request.
inline constexpr std::chrono::milliseconds kCodexAppServerTimeout{8000};
inline constexpr std::chrono::milliseconds kCodexAppServerSlice{250};
std::expected<protocol::json::Value, std::string> call_codex_app_server_rate_limits();

// The three messages of the exchange, each followed by one line feed.
inline constexpr std::string_view kCodexAppServerMessages[] = {
    R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true,"optOutNotificationMethods":["account/rateLimits/updated"]},"clientInfo":{"name":"krelo_local_platform","title":"Krelo Local Platform","version":"0.1.0"}}})",
    R"({"method":"initialized"})",
    R"({"id":"krelo_rate_limits","method":"account/rateLimits/read"})",
};

// Answers of the app-server and of the web backend, turned into records.
CodexUsage codex_usage_from_app_server_result(const protocol::json::Value& result);
CodexUsage codex_usage_from_legacy_body(const protocol::json::Value& body);
const protocol::json::Value* codex_app_server_rate_limit_snapshot(const protocol::json::Value& result);
std::optional<protocol::AgentQuotaWindow> codex_app_server_quota_window(std::string_view name,
                                                                        const protocol::json::Value& window);
std::optional<protocol::AgentQuotaWindow> codex_usage_quota_window(std::string_view name,
                                                                   const protocol::json::Value& window);

// The legacy fallback's one request. It carries the bearer token: it is
// never logged, printed or kept.
inline constexpr std::string_view kCodexWebBackendOrigin = "https://chatgpt.com";
inline constexpr std::string_view kCodexUsagePath = "/backend-api/wham/usage";
inline constexpr std::chrono::milliseconds kCodexUsageTimeout{5000};
struct CodexUsageRequest {
    std::string url;  // always the built-in origin and path
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout = kCodexUsageTimeout;
};
struct CodexUsageReply {
    long status = 0;
    std::string body;
};

// The HTTP side of the fallback: one GET with TLS verified, no redirects
// followed and the request's time limit. None when no answer came
// (connection, TLS or time-out failure).
class CodexUsageEndpoint {
public:
    virtual ~CodexUsageEndpoint() = default;
    virtual std::optional<CodexUsageReply> get(const CodexUsageRequest& request) = 0;
};
// The endpoint the fallback uses: by default the daemon's HTTP client;
// tests put a fake in its place (an empty pointer: always unreachable).
void set_codex_usage_endpoint(std::shared_ptr<CodexUsageEndpoint> endpoint);
// The default: one GET through the core HTTP client, at the request's own
// URL (a build constant in production), TLS verified, no redirect followed,
// the request's time limit for the whole exchange, at most 4 MiB of body.
std::shared_ptr<CodexUsageEndpoint> http_codex_usage_endpoint();

// Whether KRELO_CODEX_LEGACY_OAUTH_USAGE switches the fallback on.
bool codex_legacy_oauth_usage_enabled();

}  // namespace krelo::service
