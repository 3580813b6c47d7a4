#include "krelo-service/collect/claude_status.h"

#include "krelo-core/account_store.h"
#include "krelo-core/clock.h"
#include "krelo-core/calendar.h"
#include "krelo-service/collect/agent_command.h"
#include "krelo-service/collect/plan_identity.h"

namespace krelo::service {

namespace p = protocol;
using p::json::Value;

namespace {

constexpr std::uint64_t kFreshSeconds = 900;
constexpr std::uint64_t kMaxAgeSeconds = 86400;
constexpr std::uint64_t kMaxAheadSeconds = 60;
constexpr std::uint64_t kYear10000 = 253402300800ULL;

std::optional<std::string> member_search(const Value& value, std::string_view member, JsonKeys keys) {
    const Value* m = value.is_object() ? value.find(member) : nullptr;
    return m != nullptr ? first_json_string(*m, keys) : std::nullopt;
}

std::string billing_channel(const Value& value, bool has_plan) {
    auto provider = first_json_string(value, {"api_provider", "apiProvider"});
    if (!provider) return "subscription";
    const std::string normal = normalize_plan_type(*provider);
    if (normal.find("bedrock") != std::string::npos) return "amazon_bedrock";
    if (normal.find("vertex") != std::string::npos) return "google_vertex";
    if (normal.find("first_party") != std::string::npos || normal.find("firstparty") != std::string::npos)
        return "subscription";
    if (normal.find("anthropic") != std::string::npos && !has_plan) return "direct_api";
    return "subscription";
}

}  // namespace

p::AgentAccountStatus claude_account_from_json(const Value& value) {
    p::AgentAccountStatus a;
    a.provider = "anthropic";
    a.email = first_json_string(value, {"email", "account_email", "accountEmail"});
    auto login = first_json_string(value, {"status", "state", "login_state", "logged_in", "loggedIn"});
    if (login && (*login == "true" || *login == "signed_in" || *login == "logged_in" || *login == "authenticated"))
        a.login_state = p::AgentLoginState::SignedIn;
    else if (login &&
             (*login == "false" || *login == "signed_out" || *login == "logged_out" || *login == "unauthenticated"))
        a.login_state = p::AgentLoginState::SignedOut;
    else
        a.login_state = a.email ? p::AgentLoginState::SignedIn : p::AgentLoginState::Unknown;
    a.auth_method = first_json_string(value, {"auth_method", "authMethod", "auth_type", "authType", "method"})
                        .value_or("oauth");
    a.account_id = first_json_string(value, {"account_id", "accountId", "user_id", "userId"});
    a.organization_id = first_json_string(value, {"organization_id", "organizationId", "org_id", "orgId"});
    if (!a.organization_id) a.organization_id = member_search(value, "organization", {"id"});
    if (!a.organization_id) a.organization_id = member_search(value, "org", {"id"});
    a.organization_label = first_json_string(value, {"organization_label", "organizationLabel", "organization_name",
                                                     "organizationName", "org_name", "orgName"});
    if (!a.organization_label) a.organization_label = member_search(value, "organization", {"name", "label"});
    if (!a.organization_label) a.organization_label = member_search(value, "org", {"name", "label"});
    if (auto plan = first_json_string(value, {"subscription_type", "subscriptionType", "plan_type", "planType", "plan",
                                              "tier"}))
        if (auto normal = normalize_plan_type(*plan); !normal.empty()) a.plan_type = std::move(normal);
    if (a.plan_type)
        a.subscription_product = a.plan_type->starts_with("claude_") ? *a.plan_type : "claude_" + *a.plan_type;
    a.billing_channel = billing_channel(value, a.plan_type.has_value());
    if (a.account_id) a.account_identifier_hash = billing_identity_hash("anthropic", "account", *a.account_id);
    if (a.organization_id)
        a.organization_identifier_hash = billing_identity_hash("anthropic", "organization", *a.organization_id);
    a.billing_identity_evidence = billing_identity_evidence_for(a.account_identifier_hash.has_value(),
                                                                a.organization_identifier_hash.has_value(), false);
    a.billing_identity_confidence = p::AgentStatusConfidence::High;
    a.confidence = p::AgentStatusConfidence::High;
    return a;
}

std::vector<p::AgentQuotaWindow> claude_windows_from_cache(const core::ClaudeStatusLineRateLimitCache& cache,
                                                           std::uint64_t now) {
    std::vector<p::AgentQuotaWindow> out;
    if (cache.observed_at_epoch_seconds > now && cache.observed_at_epoch_seconds - now > kMaxAheadSeconds) return out;
    const std::uint64_t age = cache.observed_at_epoch_seconds >= now ? 0 : now - cache.observed_at_epoch_seconds;
    if (age > kMaxAgeSeconds) return out;
    const bool stale = age > kFreshSeconds;
    for (const auto& cw : cache.windows) {
        if (cw.resets_at_epoch_seconds <= now || cw.resets_at_epoch_seconds >= kYear10000) continue;
        p::AgentQuotaWindow w;
        if (cw.name == "five_hour") {
            w.name = "session";
            w.window_seconds = 18000;
        } else if (cw.name == "seven_day") {
            w.name = "weekly";
            w.window_seconds = 604800;
        } else {
            continue;
        }
        w.scope = p::AgentQuotaWindowScope::Account;
        w.resets_at = core::format_rfc3339(core::Instant{static_cast<std::int64_t>(cw.resets_at_epoch_seconds), 0, 0});
        w.used_percent = cw.used_percent;
        w.left_percent = static_cast<std::uint8_t>(cw.used_percent > 100 ? 0 : 100 - cw.used_percent);
        w.freshness = stale ? p::AgentQuotaWindowFreshness::Stale : p::AgentQuotaWindowFreshness::Fresh;
        w.status = stale                     ? p::AgentQuotaWindowStatus::Stale
                   : cw.used_percent >= 100 ? p::AgentQuotaWindowStatus::Exhausted
                   : cw.used_percent >= 90  ? p::AgentQuotaWindowStatus::NearLimit
                                            : p::AgentQuotaWindowStatus::Ok;
        out.push_back(std::move(w));
    }
    return out;
}

p::AgentStatusSnapshot collect_claude_status(std::string captured_at, std::string expires_at) {
    if (!agent_installed("claude", ".claude/settings.json"))
        return not_installed_snapshot(p::SourceKind::ClaudeCode, "claude", std::move(captured_at),
                                      std::move(expires_at));
    auto s = snapshot_frame(p::SourceKind::ClaudeCode, p::AgentStatusState::Degraded, std::move(captured_at),
                            std::move(expires_at));

    auto auth = run_command_capture("claude", {"auth", "status", "--json"});
    // Signed out, the tool exits with 1 and still prints its status object:
    // that object is read whatever the exit status.
    std::optional<Value> status_json;
    if (auth.ran) status_json = parse_agent_json(auth.stdout_text);
    if (!auth.usable() && status_json && !status_json->is_object()) status_json.reset();
    if (auth.usable() || status_json) {
        s.collection_method = p::AgentStatusCollectionMethod::CliJson;
        if (status_json) {
            s.status = p::AgentStatusState::Available;
            s.account = claude_account_from_json(*status_json);
        }
    } else {
        p::AgentAccountStatus a;
        a.provider = "anthropic";
        a.login_state = p::AgentLoginState::Unsupported;
        s.account = std::move(a);
        if (auth.ran)
            s.diagnostics.push_back(command_diagnostic(
                "claude_auth_status_failed", "claude auth status --json did not return usable JSON.", auth));
    }
    const bool version = run_command_capture("claude", {"--version"}).usable();

    p::AgentModelStatus model;
    model.provider = "anthropic";
    s.model = std::move(model);

    std::vector<p::AgentQuotaWindow> windows;
    auto cache = core::read_claude_statusline_cache(core::default_support_dir());
    if (!cache) {
        s.diagnostics.push_back(p::AgentStatusDiagnostic::source(
            "claude_statusline_cache_unavailable", p::AgentDiagnosticSeverity::Warning,
            "Claude Code statusLine cache could not be read safely."));
    } else if (*cache) {
        const std::int64_t nanos = core::now_epoch_nanos();
        windows = claude_windows_from_cache(**cache, nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos / 1'000'000'000));
    }
    const bool have_windows = !windows.empty();
    if (have_windows) {
        s.quota_windows = std::move(windows);
        s.collection_method = p::AgentStatusCollectionMethod::StatusLine;
    } else {
        s.quota_windows.push_back(usage_placeholder_window());
    }

    p::AgentContextStatus context;
    context.status = p::AgentContextState::Unsupported;
    context.source = "claude_cli_v1";
    s.context = std::move(context);
    s.capabilities.push_back(
        supported_capability("account_status", "Read from claude auth status --json when available."));
    s.capabilities.push_back(
        have_windows ? supported_capability("quota_windows",
                                            "Collected from Claude Code's local statusLine rate_limits payload.")
                     : unsupported_capability("quota_windows",
                                              "Claude Code rate-limit windows have not been observed from statusLine "
                                              "yet."));
    s.capabilities.push_back(
        unsupported_capability("active_context", "Claude Code CLI does not expose active context metadata in v1."));
    if (version)
        s.diagnostics.push_back(p::AgentStatusDiagnostic::source(
            "claude_version_detected", p::AgentDiagnosticSeverity::Info, "Claude Code CLI version detected."));
    append_current_plan_observation(s);
    return s;
}

}  // namespace krelo::service
