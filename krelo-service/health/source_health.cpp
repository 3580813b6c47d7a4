#include "krelo-service/health/source_health.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "krelo-core/account_store.h"
#include "krelo-core/clock.h"
#include "krelo-core/file_read.h"
#include "protocol/text.h"
#include "krelo-service/health/source_descriptors.h"

namespace krelo::service {
namespace {

std::optional<core::LocalSourceState> load_state(const std::filesystem::path& dir, protocol::SourceKind source) {
    core::FileSourceStateStore store(dir / core::source_state_file_name(protocol::wire_name(source)));
    auto loaded = store.load();
    if (!loaded || !*loaded) return std::nullopt;
    return std::move(**loaded);
}

// Cached uses not seen for this long are dropped before they reach a record.
constexpr std::int64_t kDetectedUseRetentionSeconds = 90LL * 24 * 60 * 60;

// An instant as whole seconds since the epoch and the nanoseconds after them.
using Instant = std::pair<std::int64_t, std::int64_t>;

bool take_digits(std::string_view& s, std::size_t n, int& out) {
    if (s.size() < n) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return true;
}

bool take_char(std::string_view& s, std::string_view allowed) {
    if (s.empty() || allowed.find(s.front()) == std::string_view::npos) return false;
    s.remove_prefix(1);
    return true;
}

// RFC 3339 date-time with any offset and an optional fraction.
std::optional<Instant> parse_rfc3339(std::string_view s) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!take_digits(s, 4, year) || !take_char(s, "-") || !take_digits(s, 2, month) || !take_char(s, "-") ||
        !take_digits(s, 2, day) || !take_char(s, "Tt ") || !take_digits(s, 2, hour) || !take_char(s, ":") ||
        !take_digits(s, 2, minute) || !take_char(s, ":") || !take_digits(s, 2, second))
        return std::nullopt;
    std::int64_t nanos = 0;
    if (!s.empty() && s.front() == '.') {
        s.remove_prefix(1);
        std::size_t digits = 0;
        while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
            if (digits < 9) nanos = nanos * 10 + (s.front() - '0');
            ++digits;
            s.remove_prefix(1);
        }
        if (digits == 0) return std::nullopt;
        for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    }
    int offset_seconds = 0;
    if (take_char(s, "Zz")) {
    } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        const int sign = s.front() == '-' ? -1 : 1;
        s.remove_prefix(1);
        int oh = 0, om = 0;
        if (!take_digits(s, 2, oh) || !take_char(s, ":") || !take_digits(s, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset_seconds = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (!s.empty() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok()) return std::nullopt;
    const std::int64_t days = sys_days(date).time_since_epoch().count();
    // A leap second counts as the first second of the next minute.
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
    return Instant{seconds, nanos};
}

// A use whose last-seen time cannot be read is kept rather than lost.
bool detected_use_is_fresh(const protocol::DetectedUse& use, const Instant& cutoff) {
    auto seen = parse_rfc3339(protocol::text::trim(use.last_seen_at));
    return !seen || *seen >= cutoff;
}

std::vector<protocol::DetectedUse> read_cached_detected_uses(protocol::SourceKind source) {
    const auto path =
        core::default_support_dir() / "detected_uses" / (std::string(protocol::wire_name(source)) + ".json");
    auto text = core::read_regular_file(path);
    if (!text) return {};
    auto uses = protocol::read_detected_uses(*text);
    if (!uses) return {};
    return std::move(*uses);
}

protocol::DetectedUseQuotaWindowState quota_state(const protocol::AgentQuotaWindow& w) {
    using protocol::AgentQuotaWindowStatus;
    using State = protocol::DetectedUseQuotaWindowState;
    if (w.freshness == protocol::AgentQuotaWindowFreshness::Stale)
        return w.status == AgentQuotaWindowStatus::RateLimited ? State::RateLimited : State::Stale;
    if (w.status == AgentQuotaWindowStatus::RateLimited) return State::RateLimited;
    if (w.status == AgentQuotaWindowStatus::Stale) return State::Stale;
    if (!w.used_percent) return State::Unknown;
    if (*w.used_percent < 80) return State::Ok;
    if (*w.used_percent < 100) return State::NearLimit;
    return State::Exhausted;
}

std::string plan_key(std::string_view text) { return protocol::text::ascii_lower(protocol::text::trim(text)); }

}  // namespace

std::optional<bool> TelemetryConfiguration::for_source(protocol::SourceKind source) const {
    switch (source) {
    case protocol::SourceKind::Codex: return codex;
    case protocol::SourceKind::ClaudeCode: return claude_code;
    case protocol::SourceKind::Pi: break;
    }
    return std::nullopt;
}

std::map<std::string, std::string> load_source_first_seen(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    for (auto source : protocol::kAllSources) {
        auto state = load_state(dir, source);
        if (state && state->first_seen_at) out.emplace(std::string(protocol::wire_name(source)), *state->first_seen_at);
    }
    return out;
}

std::vector<protocol::SourceHealth> load_source_health(const SourceHealthContext& context,
                                                       const std::filesystem::path& dir) {
    std::vector<protocol::SourceHealth> out;
    for (auto source : protocol::kAllSources) {
        auto stored = load_state(dir, source);
        if (!stored || !stored->last_health || stored->last_health->source != source) continue;
        protocol::SourceHealth h = std::move(*stored->last_health);
        std::string wire(protocol::wire_name(source));
        h.descriptor = source_descriptor(source);
        h.account_binding.expected_account_id = context.expected_account_id;
        if (!h.connected_at)
            if (auto it = context.source_first_seen.find(wire); it != context.source_first_seen.end())
                h.connected_at = it->second;
        h.telemetry_configured = context.telemetry.for_source(source);
        auto rec = context.reconciliation_enabled.find(wire);
        h.reconciliation_enabled =
            rec != context.reconciliation_enabled.end() ? std::optional(rec->second) : std::nullopt;
        out.push_back(std::move(h));
    }
    return out;
}

std::vector<protocol::DetectedUse> detected_uses_for_health(
    protocol::SourceKind source, const std::optional<protocol::AgentStatusSnapshot>& snapshot) {
    const std::int64_t now = core::now_epoch_nanos();
    const Instant cutoff{now / 1'000'000'000 - kDetectedUseRetentionSeconds, now % 1'000'000'000};
    std::vector<protocol::DetectedUse> uses = read_cached_detected_uses(source);
    std::erase_if(uses, [&](const auto& use) { return !detected_use_is_fresh(use, cutoff); });

    if (!snapshot || !snapshot->account) return uses;
    std::vector<std::string> candidates;
    for (const auto& text : {snapshot->account->plan_type, snapshot->account->subscription_product})
        if (text)
            if (auto key = plan_key(*text); !key.empty()) candidates.push_back(std::move(key));
    if (candidates.empty() || snapshot->quota_windows.empty()) return uses;

    // The most constrained window: rate limited first, then the most used; the
    // later one on a tie.
    const protocol::AgentQuotaWindow* chosen = nullptr;
    auto rank = [](const protocol::AgentQuotaWindow& w) {
        return std::pair(w.status == protocol::AgentQuotaWindowStatus::RateLimited, w.used_percent.value_or(0));
    };
    for (const auto& w : snapshot->quota_windows)
        if (chosen == nullptr || rank(w) >= rank(*chosen)) chosen = &w;
    const auto state = quota_state(*chosen);

    for (auto& use : uses) {
        if (!use.subscription_product) continue;
        if (std::find(candidates.begin(), candidates.end(), plan_key(*use.subscription_product)) == candidates.end())
            continue;
        use.quota_window_state = state;
        use.quota_used_percent = chosen->used_percent;
        use.quota_resets_at = chosen->resets_at;
    }
    return uses;
}

}  // namespace krelo::service
