#include "krelo-service/scan/snapshot_accumulator.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "krelo-core/rfc3339.h"
#include "krelo-service/scan/snapshot_accessors.h"
#include "protocol/json/writer.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

constexpr std::array<std::string_view, 6> kRowIdentityKeys{"auth_mode",        "billing_channel", "billing_provider",
                                                            "gateway_provider", "model_provider",  "subscription_product"};
constexpr std::array<std::string_view, 8> kRowSelectorKeys{"service_tier", "speed_mode", "batch_mode", "cache_ttl",
                                                            "region_mode",  "platform",   "context_bucket", "mode"};

using core::civil_from_days;
using core::days_from_civil;

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::string render_selector_context(const std::map<std::string, std::string>& m) {
    std::string s = "{";
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) s += ',';
        first = false;
        protocol::json::append_escaped(s, k);
        s += ':';
        protocol::json::append_escaped(s, v);
    }
    s += '}';
    return s;
}

}  // namespace

void UsageCounts::add(const UsageCounts& o) {
    input_tokens = saturating_add(input_tokens, o.input_tokens);
    output_tokens = saturating_add(output_tokens, o.output_tokens);
    cache_read_tokens = saturating_add(cache_read_tokens, o.cache_read_tokens);
    cache_creation_5m_tokens = saturating_add(cache_creation_5m_tokens, o.cache_creation_5m_tokens);
    cache_creation_1h_tokens = saturating_add(cache_creation_1h_tokens, o.cache_creation_1h_tokens);
    reasoning_output_tokens = saturating_add(reasoning_output_tokens, o.reasoning_output_tokens);
    unattributed_total_tokens = saturating_add(unattributed_total_tokens, o.unattributed_total_tokens);
    request_count = saturating_add(request_count, o.request_count);
}

std::optional<std::pair<std::string, std::string>> activity_bucket_from_timestamp(std::string_view s) {
    int year, mon, day, hh, mm, ss;
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mon) || s[7] != '-' ||
        !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hh) || s[13] != ':' ||
        !digits(s, 14, 2, mm) || s[16] != ':' || !digits(s, 17, 2, ss))
        return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mon < 1 || mon > 12 || day < 1) return std::nullopt;
    int dim = kDays[mon - 1] + (mon == 2 && leap(year) ? 1 : 0);
    if (day > dim || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    std::size_t p = 19;
    std::uint32_t nanos = 0;
    if (p < s.size() && s[p] == '.') {
        ++p;
        std::size_t start = p;
        int n = 0;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
            if (n < 9) {
                nanos = nanos * 10 + static_cast<std::uint32_t>(s[p] - '0');
                ++n;
            }
            ++p;
        }
        if (p == start) return std::nullopt;
        for (; n < 9; ++n) nanos *= 10;
    }
    if (p >= s.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (s[p] == 'Z' || s[p] == 'z') {
        ++p;
    } else if (s[p] == '+' || s[p] == '-') {
        int oh, om;
        if (!digits(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' || !digits(s, p + 4, 2, om) || oh > 23 ||
            om > 59)
            return std::nullopt;
        offset = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
        p += 6;
    } else {
        return std::nullopt;
    }
    if (p != s.size()) return std::nullopt;
    if (ss == 60) ss = 59;  // a leap second folds onto the last second of the minute
    std::int64_t secs = days_from_civil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 +
                        hh * 3600 + mm * 60 + ss - offset;
    std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    std::int64_t sod = secs - days * 86400;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    if (y < 0 || y > 9999) return std::nullopt;
    char start[96];
    std::snprintf(start, sizeof start, "%04lld-%02u-%02uT%02lld:00:00Z", static_cast<long long>(y), m, d,
                  static_cast<long long>(sod / 3600));
    char at[96];
    int len = std::snprintf(at, sizeof at, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                            static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                            static_cast<long long>(sod % 60));
    std::string activity(at, static_cast<std::size_t>(len));
    if (nanos != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, "%09u", nanos);
        std::string f(frac);
        while (!f.empty() && f.back() == '0') f.pop_back();
        activity += '.';
        activity += f;
    }
    activity += 'Z';
    return std::pair{std::string(start), std::move(activity)};
}

void SnapshotAccumulator::add_usage_with_selector(std::optional<std::string> model, const UsageCounts& counts,
                                                  const SelectorCapture& selector,
                                                  const std::optional<std::string>& timestamp) {
    if (counts.no_tokens()) return;
    std::string chosen = model ? std::move(*model) : current_model ? *current_model : std::string("unknown");
    current_model = chosen;
    const std::string* ts = timestamp ? &*timestamp
                            : last_activity_at ? &*last_activity_at
                            : first_activity_at ? &*first_activity_at
                                                : nullptr;
    if (ts == nullptr) return;
    auto bucket_time = activity_bucket_from_timestamp(*ts);
    if (!bucket_time) return;

    // The session selectors with the call's on top; `selectors` stays as it is.
    auto lookup = [&](std::string_view key) -> const std::string* {
        if (auto it = selector.values.find(key); it != selector.values.end()) return &it->second;
        if (auto it = selectors.values.find(key); it != selectors.values.end()) return &it->second;
        return nullptr;
    };
    auto lookup_source = [&](std::string_view key) -> const std::string* {
        if (auto it = selector.sources.find(key); it != selector.sources.end()) return &it->second;
        if (auto it = selectors.sources.find(key); it != selectors.sources.end()) return &it->second;
        return nullptr;
    };
    RowKey key;
    key.model = std::move(chosen);
    std::optional<std::string>* identity[] = {&key.auth_mode,        &key.billing_channel, &key.billing_provider,
                                              &key.gateway_provider, &key.model_provider,  &key.subscription_product};
    for (std::size_t i = 0; i < kRowIdentityKeys.size(); ++i) {
        const std::string* v = lookup(kRowIdentityKeys[i]);
        if (v != nullptr && !v->empty()) *identity[i] = *v;
    }
    std::map<std::string, std::string> context, sources;
    for (auto k : kRowSelectorKeys) {
        if (const std::string* v = lookup(k)) context.emplace(std::string(k), *v);
        if (const std::string* src = lookup_source(k)) sources.emplace(std::string(k), *src);
    }
    key.selector_variant =
        context.empty() ? std::string("base") : sha256_hex(render_selector_context(context)).substr(0, 16);

    auto& [bucket_start, activity] = *bucket_time;
    UsageBucketState& bucket = buckets[bucket_start];
    if (!bucket.first_activity_at || activity < *bucket.first_activity_at) bucket.first_activity_at = activity;
    if (!bucket.last_activity_at || activity > *bucket.last_activity_at) bucket.last_activity_at = activity;
    auto it = bucket.rows.find(key);
    if (it != bucket.rows.end()) {
        it->second.counts.add(counts);
        for (auto& [k, v] : sources) it->second.selector_sources.insert_or_assign(k, std::move(v));
    } else {
        bucket.rows.emplace(std::move(key), BucketRowAccumulator{counts, std::move(context), std::move(sources)});
    }
}

void SnapshotAccumulator::note_time(const std::optional<std::string>& ts) {
    if (!ts) return;
    if (!first_activity_at || *ts < *first_activity_at) first_activity_at = *ts;
    if (!last_activity_at || *ts > *last_activity_at) last_activity_at = *ts;
}

void SnapshotAccumulator::set_workspace_hash(const std::optional<std::string>& dir) {
    if (workspace_hash || !dir) return;
    workspace_hash = sha256_hex(*dir);
}

SnapshotModelUsage model_usage_from_row(const RowKey& key, const BucketRowAccumulator& row) {
    SnapshotModelUsage u;
    u.model = key.model;
    u.input_tokens = row.counts.input_tokens;
    u.output_tokens = row.counts.output_tokens;
    u.cache_read_tokens = row.counts.cache_read_tokens;
    u.cache_creation_5m_tokens = row.counts.cache_creation_5m_tokens;
    u.cache_creation_1h_tokens = row.counts.cache_creation_1h_tokens;
    u.reasoning_output_tokens = row.counts.reasoning_output_tokens;
    u.unattributed_total_tokens = row.counts.unattributed_total_tokens;
    u.request_count = row.counts.request_count;
    u.selector_context = row.selector_context;
    u.selector_sources = row.selector_sources;
    u.auth_mode = key.auth_mode;
    u.billing_channel = key.billing_channel;
    u.billing_provider = key.billing_provider;
    u.gateway_provider = key.gateway_provider;
    u.model_provider = key.model_provider;
    u.subscription_product = key.subscription_product;
    return u;
}

std::vector<SnapshotItem> SnapshotAccumulator::into_items(std::string_view path, const std::string& collected_at,
                                                          std::string source_file_fingerprint) && {
    std::optional<std::string> id = session_id;
    if (!id && snapshot_source == SnapshotSource::Codex) id = codex_session_id_from_path(path);
    if (!id) {
        auto slash = path.find_last_of('/');
        std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        auto dot = name.find_last_of('.');
        std::string_view stem = (dot != std::string_view::npos && dot != 0) ? name.substr(0, dot) : name;
        if (!stem.empty() && protocol::text::is_valid_utf8(stem)) id = std::string(stem);
    }
    if (!id) return {};

    SnapshotItem item;
    std::map<RowKey, BucketRowAccumulator> session_rows;
    for (auto& [start, bucket] : buckets) {
        if (bucket.rows.empty()) continue;
        SnapshotUsageBucket out;
        out.bucket_start = start;
        for (const auto& [key, row] : bucket.rows) {
            out.model_usage.push_back(model_usage_from_row(key, row));
            auto it = session_rows.find(key);
            if (it == session_rows.end()) {
                session_rows.emplace(key, row);
            } else {
                it->second.counts.add(row.counts);
                for (const auto& [k, v] : row.selector_sources) it->second.selector_sources.insert_or_assign(k, v);
            }
        }
        out.first_activity_at = bucket.first_activity_at;
        out.last_activity_at = bucket.last_activity_at;
        item.usage_buckets.push_back(std::move(out));
    }
    if (session_rows.empty()) return {};
    UsageCounts totals;
    for (const auto& [key, row] : session_rows) {
        totals.add(row.counts);
        item.model_usage.push_back(model_usage_from_row(key, row));
    }
    item.source_session_id = std::move(*id);
    item.input_tokens = totals.input_tokens;
    item.output_tokens = totals.output_tokens;
    item.cache_read_tokens = totals.cache_read_tokens;
    item.cache_creation_5m_tokens = totals.cache_creation_5m_tokens;
    item.cache_creation_1h_tokens = totals.cache_creation_1h_tokens;
    item.reasoning_output_tokens = totals.reasoning_output_tokens;
    item.unattributed_total_tokens = totals.unattributed_total_tokens;
    item.request_count = totals.request_count;
    if (duration_count != 0) {
        item.avg_duration_ms = duration_sum_ms / duration_count;
        item.max_duration_ms = duration_max_ms;
    }
    if (ttft_count != 0) {
        item.avg_time_to_first_token_ms = ttft_sum_ms / ttft_count;
        item.max_time_to_first_token_ms = ttft_max_ms;
    }
    item.session_display_name = std::move(title);
    item.session_display_name_source = std::move(title_source);
    item.source_started_at = std::move(first_activity_at);
    item.source_last_activity_at = std::move(last_activity_at);
    item.collected_at = collected_at;
    item.workspace_hash = std::move(workspace_hash);
    item.source_file_fingerprint = std::move(source_file_fingerprint);
    item.session_artifacts = std::move(artifacts);
    // Artifacts are unique, so equal keys never occur and a plain sort is stable.
    std::sort(item.session_artifacts.begin(), item.session_artifacts.end(),
                     [](const SessionArtifact& a, const SessionArtifact& b) {
                         return a.kind != b.kind ? a.kind < b.kind : a.value < b.value;
                     });
    item.provenance.collector = std::string(collector_name(snapshot_source));
    item.provenance.source_file_count = 1;
    item.provenance.input_token_scope = snapshot_source == SnapshotSource::Codex ? "inclusive_cached" : "uncached";
    if (!origin.empty()) item.origin = std::move(origin);
    item.snapshot_fingerprint = snapshot_fingerprint(snapshot_source, item);
    std::vector<SnapshotItem> out;
    out.push_back(std::move(item));
    return out;
}

void apply_upload_policy(SnapshotSource source, std::vector<SnapshotItem>& items, bool titles_allowed,
                         bool workspace_labels_allowed, bool artifacts_allowed) {
    for (auto& item : items) {
        bool changed = false;
        if (!titles_allowed && (item.session_display_name || item.session_display_name_source)) {
            item.session_display_name.reset();
            item.session_display_name_source.reset();
            changed = true;
        }
        if (!workspace_labels_allowed && (item.workspace_display_label || item.workspace_label_source)) {
            item.workspace_display_label.reset();
            item.workspace_label_source.reset();
            changed = true;
        }
        if (!artifacts_allowed && !item.session_artifacts.empty()) {
            item.session_artifacts.clear();
            changed = true;
        }
        if (changed) item.snapshot_fingerprint = snapshot_fingerprint(source, item);
    }
}

}  // namespace krelo::service
