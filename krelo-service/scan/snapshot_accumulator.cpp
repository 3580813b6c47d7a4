/*
 * Sums the token usage of one log into hourly buckets and turns the result into at most one
 * snapshot item. Each usage record is assigned to a bucket by its time and to a row in it by
 * model, identity fields and selector variant. Records without a time borrow the session's last or
 * first noted one, so note_time has to run before they are added. into_items consumes the
 * accumulator, merges the rows of the buckets into session rows and totals, and computes the
 * fingerprint last. apply_upload_policy then works on finished items and renews the fingerprint of
 * those it changes.
 */
#include "krelo-service/scan/snapshot_accumulator.h"

#include <algorithm>
#include <array>

#include "krelo-core/calendar.h"
#include "krelo-service/scan/snapshot_accessors.h"
#include "protocol/json/writer.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

// What a selector key is to a row: one of its identity fields (0 to 5, in
// the order of RowKey), one of its selectors (6), or nothing (-1).
int row_place(std::string_view k) {
    // Order matters: the first six names must match the identity array in add_usage_with_selector,
    // and the names from "service_tier" on are selectors.
    static const NameTable table{"auth_mode",        "billing_channel", "billing_provider", "gateway_provider",
                                 "model_provider",   "subscription_product", "service_tier", "speed_mode",
                                 "batch_mode",       "cache_ttl",       "region_mode",      "platform",
                                 "context_bucket",   "mode"};
    const int place = table.find(k);
    // Folds the selectors into one place: "model_provider" stays 4, while "cache_ttl", at index 9,
    // becomes 6.
    return place < 0 ? -1 : std::min(place, 6);
}

// Every entry of the union of two maps ordered by key, in that order; of
// equal keys the one of `top`.
template <class Map, class F>
void for_each_merged(const Map& top, const Map& base, F&& f) {
    auto a = top.begin(), b = base.begin();
    while (a != top.end() || b != base.end()) {
        if (b == base.end() || (a != top.end() && a->first <= b->first)) {
            // On equal keys the base entry is skipped before the top one is reported. With top
            // {b:1} and base {a:2, b:3} the calls are a:2, then b:1.
            if (b != base.end() && a->first == b->first) ++b;
            f(a->first, a->second);
            ++a;
        } else {
            f(b->first, b->second);
            ++b;
        }
    }
}

// The text that is hashed into selector_variant. Keys come in map order and no white space is
// written, so equal contexts give equal text; a change of layout would change the variant of every
// row with selectors.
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

// Saturating sums: a counter that would overflow stays at UINT64_MAX instead of wrapping to a
// small number.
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

namespace {

// Reads two characters without a bounds check, so the caller must know that at + 1 lies inside the
// text.
bool two_digits(std::string_view s, std::size_t at, int& out) {
    if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
    out = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
}

// The same texts, for a time written in UTC with "Z" and a valid date and
// clock time of the common form: the time is already in UTC and the texts
// are cut from it. False for every other text, which then takes the
// calendar's parser.
bool write_utc_activity_bucket(std::string_view s, std::string& bucket_start, std::string& activity) {
    int year_hi, year_lo, mon, day, hh, mm, ss;
    // The length test stands first because the reads after it go up to index 18, and index 19 is
    // read below.
    if (s.size() < 20 || !two_digits(s, 0, year_hi) || !two_digits(s, 2, year_lo) || s[4] != '-' ||
        !two_digits(s, 5, mon) || s[7] != '-' || !two_digits(s, 8, day) || (s[10] != 'T' && s[10] != 't') ||
        !two_digits(s, 11, hh) || s[13] != ':' || !two_digits(s, 14, mm) || s[16] != ':' || !two_digits(s, 17, ss))
        return false;
    const int year = year_hi * 100 + year_lo;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A leap second, ":60", is declined here and left to the calendar's parser.
    if (mon < 1 || mon > 12 || day < 1 || hh > 23 || mm > 59 || ss > 59) return false;
    // Gregorian rule: 2000 and 2024 have a 29 February, 1900 does not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDays[mon - 1] + (mon == 2 && leap ? 1 : 0)) return false;
    std::size_t p = 19;
    std::string_view fraction;
    if (s[p] == '.') {
        const std::size_t start = ++p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
        // A point must be followed by at least one digit.
        if (p == start) return false;
        // Nine digits count; trailing zeros are not written.
        fraction = s.substr(start, std::min<std::size_t>(p - start, 9));
        while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    }
    // The "Z" must be the last character; a time with an offset such as "+02:00" goes to the
    // calendar's parser, which can convert it to UTC.
    if (p + 1 != s.size() || (s[p] != 'Z' && s[p] != 'z')) return false;
    // The buffers are written after the last check, so a declined text leaves them untouched.
    // "2024-05-01t14:07:09.250z" gives the bucket "2024-05-01T14:00:00Z" and the activity
    // "2024-05-01T14:07:09.25Z".
    bucket_start.assign(s.substr(0, 13));
    bucket_start[10] = 'T';
    bucket_start += ":00:00Z";
    activity.assign(s.substr(0, 19));
    activity[10] = 'T';
    if (!fraction.empty()) {
        activity += '.';
        activity += fraction;
    }
    activity += 'Z';
    return true;
}

// The hour bucket's start and the activity time of an RFC 3339 timestamp,
// written into the caller's buffers; false for a text that is not one or
// falls outside the years 0000-9999.
bool write_activity_bucket(std::string_view s, std::string& bucket_start, std::string& activity) {
    if (write_utc_activity_bucket(s, bucket_start, activity)) return true;
    auto instant = core::parse_rfc3339(s);
    if (!instant) return false;
    // The year is tested in UTC, after any offset is applied. Four-digit years keep bucket starts
    // at one width, so their text order is their time order.
    if (const std::int64_t year = core::utc_year(*instant); year < 0 || year > 9999) return false;
    std::int64_t into_hour = instant->seconds % 3600;
    // The remainder is negative before 1970. For second -1 it is -1 and becomes 3599, so the
    // bucket starts at -3600, the hour that contains it; without this step it would start at 0,
    // the next hour.
    if (into_hour < 0) into_hour += 3600;
    bucket_start.clear();
    core::append_rfc3339(bucket_start, core::Instant{instant->seconds - into_hour, 0, 0});
    activity.clear();
    core::append_rfc3339(activity, *instant, {.fraction = core::Rfc3339Fraction::Trimmed});
    return true;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> activity_bucket_from_timestamp(std::string_view s) {
    std::pair<std::string, std::string> out;
    if (!write_activity_bucket(s, out.first, out.second)) return std::nullopt;
    return out;
}

void SnapshotAccumulator::add_usage_with_selector(std::optional<std::string> model, const UsageCounts& counts,
                                                  const SelectorCapture& selector,
                                                  const std::optional<std::string>& timestamp) {
    // Leaves before anything is changed: such a record does not set the current model, and its
    // request count is not added either.
    if (counts.no_tokens()) return;
    // The record's own model, else the one used last, else "unknown". The choice becomes the
    // current model even if the record is dropped below for want of a usable time.
    std::string chosen = model ? std::move(*model) : current_model ? *current_model : std::string("unknown");
    current_model = chosen;
    // The record's own time, else the session's last, else its first. An own time that does not
    // parse is not replaced by a fallback: the record is dropped.
    const std::string* ts = timestamp ? &*timestamp
                            : last_activity_at ? &*last_activity_at
                            : first_activity_at ? &*first_activity_at
                                                : nullptr;
    // Without a time there is no hour to count the usage in.
    if (ts == nullptr) return;
    // Written into reused buffers: most records fall into a bucket that
    // exists already.
    if (!write_activity_bucket(*ts, scratch_.bucket_start, scratch_.activity)) return;
    const std::string& bucket_start = scratch_.bucket_start;
    const std::string& activity = scratch_.activity;

    // The session selectors with the call's on top (`selectors` stays as it
    // is), walked once in key order; the row's selectors are kept as views
    // and copied only into a new row.
    RowKey key;
    // The move comes after current_model took its copy, as `chosen` holds nothing dependable from
    // here on.
    key.model = std::move(chosen);
    // Indexed by row_place, so the order must be that of the first six names in its table.
    std::optional<std::string>* identity[] = {&key.auth_mode,        &key.billing_channel, &key.billing_provider,
                                              &key.gateway_provider, &key.model_provider,  &key.subscription_product};
    auto& context = scratch_.context;
    auto& sources = scratch_.sources;
    // The buffers outlive the call; without clearing them, the last record's selectors would leak
    // into this row.
    context.clear();
    sources.clear();
    // The call's value hides the session's even when it is empty. An empty identity value then
    // leaves its field unset, while an empty selector value is kept as part of the context.
    for_each_merged(selector.values, selectors.values, [&](const std::string& k, const std::string& v) {
        const int place = row_place(k);
        if (place >= 0 && place < 6 && !v.empty()) *identity[place] = v;
        if (place == 6) context.emplace_back(k, v);
    });
    // Sources are merged on their own and kept for selectors alone, not for identity fields.
    for_each_merged(selector.sources, selectors.sources, [&](const std::string& k, const std::string& v) {
        if (row_place(k) == 6) sources.emplace_back(k, v);
    });
    // Consecutive records of a log mostly share their selectors: the digest
    // of the last context is kept.
    if (context.empty()) {
        // A fixed name for rows without selectors; no digest is computed for them.
        key.selector_variant = "base";
    } else {
        // The four-iterator form compares lengths as well, so a context that merely begins like
        // the last one does not match.
        if (!std::equal(context.begin(), context.end(), variant_memo.first.begin(), variant_memo.first.end(),
                        [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; })) {
            variant_memo.first = std::map<std::string, std::string>(context.begin(), context.end());
            // Rendered from the map just stored, so context and digest in the memo always belong
            // together. The first 16 hex digits are kept, 64 bits of the hash.
            variant_memo.second = sha256_hex(render_selector_context(variant_memo.first)).substr(0, 16);
        }
        key.selector_variant = variant_memo.second;
    }

    // Looked up first, so that a bucket state is built just when the hour is new.
    auto found = buckets.find(bucket_start);
    if (found == buckets.end()) found = buckets.emplace(bucket_start, UsageBucketState{}).first;
    UsageBucketState& bucket = found->second;
    // The bucket's first record sets both ends; later ones move an end if they lie outside the
    // range.
    if (!bucket.first_activity_at || activity < *bucket.first_activity_at) bucket.first_activity_at = activity;
    if (!bucket.last_activity_at || activity > *bucket.last_activity_at) bucket.last_activity_at = activity;
    auto it = bucket.rows.find(key);
    if (it != bucket.rows.end()) {
        // The row's selector_context needs no update: selector_variant, part of the key, is
        // derived from it.
        it->second.counts.add(counts);
        auto& row_sources = it->second.selector_sources;
        // Mostly the row's sources are these already.
        const bool same = row_sources.size() == sources.size() &&
                          std::equal(sources.begin(), sources.end(), row_sources.begin(),
                                     [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; });
        if (!same) {
            // A later record's source replaces the row's for the same selector, and sources this
            // record does not name stay.
            for (const auto& [k, v] : sources) {
                std::string name(k);  // the selector keys are short: no allocation
                auto at = row_sources.find(name);
                if (at == row_sources.end()) row_sources.emplace(std::move(name), std::string(v));
                else if (at->second != v) at->second.assign(v);
            }
        }
    } else {
        // The scratch lists hold views into the caller's and the session's maps, so a row that
        // outlives the call needs its own copies.
        bucket.rows.emplace(std::move(key),
                            BucketRowAccumulator{counts, std::map<std::string, std::string>(context.begin(), context.end()),
                                                 std::map<std::string, std::string>(sources.begin(), sources.end())});
    }
}

// Widens the session's time range. The texts are compared as they come, without parsing, so their
// order is the time order just for timestamps of one layout and zone.
void SnapshotAccumulator::note_time(const std::optional<std::string>& ts) {
    if (!ts) return;
    if (!first_activity_at || *ts < *first_activity_at) first_activity_at = *ts;
    if (!last_activity_at || *ts > *last_activity_at) last_activity_at = *ts;
}

void SnapshotAccumulator::set_workspace_hash(const std::optional<std::string>& dir) {
    // The first directory wins, and its hash is stored rather than the path.
    if (workspace_hash || !dir) return;
    workspace_hash = sha256_hex(*dir);
}

// Joins the two halves of a row: the counters, context and sources come from its value, the model
// and identity fields from its key. selector_variant is not carried over; the full
// selector_context is.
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
    // The id comes from the log's content if it gave one, then for Codex from the UUID at the end
    // of the file name, and last from the name without its extension: "/logs/run.jsonl" gives
    // "run".
    std::optional<std::string> id = session_id;
    if (!id && snapshot_source == SnapshotSource::Codex) id = codex_session_id_from_path(path);
    if (!id) {
        auto slash = path.find_last_of('/');
        std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        auto dot = name.find_last_of('.');
        std::string_view stem = (dot != std::string_view::npos && dot != 0) ? name.substr(0, dot) : name;
        if (!stem.empty() && protocol::text::is_valid_utf8(stem)) id = std::string(stem);
    }
    // Without an id there is nothing to name the session by, so its usage yields no item.
    if (!id) return {};

    SnapshotItem item;
    std::map<RowKey, BucketRowAccumulator> session_rows;
    for (auto& [start, bucket] : buckets) {
        if (bucket.rows.empty()) continue;
        SnapshotUsageBucket out;
        out.bucket_start = start;
        for (const auto& [key, row] : bucket.rows) {
            out.model_usage.push_back(model_usage_from_row(key, row));
            // The same key can occur in many hours; here those rows become one per session. With
            // 100 input tokens at 14:00 and 50 at 15:00, the buckets keep 100 and 50, and the
            // session row has 150.
            auto it = session_rows.find(key);
            if (it == session_rows.end()) {
                session_rows.emplace(key, row);
            } else {
                it->second.counts.add(row.counts);
                // If buckets disagree about a selector's source, the one visited later wins.
                for (const auto& [k, v] : row.selector_sources) it->second.selector_sources.insert_or_assign(k, v);
            }
        }
        out.first_activity_at = bucket.first_activity_at;
        out.last_activity_at = bucket.last_activity_at;
        item.usage_buckets.push_back(std::move(out));
    }
    // A session without usage rows gives no item, even if it has a title or artifacts.
    if (session_rows.empty()) return {};
    UsageCounts totals;
    for (const auto& [key, row] : session_rows) {
        // The totals are summed from the session rows, so they agree with item.model_usage.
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
    // Guards the division, and leaves both fields unset when nothing was measured instead of
    // reporting 0. The average is rounded down: 1001 ms over 2 calls gives 500.
    if (duration_count != 0) {
        item.avg_duration_ms = duration_sum_ms / duration_count;
        item.max_duration_ms = duration_max_ms;
    }
    if (ttft_count != 0) {
        item.avg_time_to_first_token_ms = ttft_sum_ms / ttft_count;
        item.max_time_to_first_token_ms = ttft_max_ms;
    }
    // From here on members are moved out, so the accumulator must not be used after this call.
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
                         // By kind, then value, so the order in which artifacts were found does
                         // not affect the result.
                         return a.kind != b.kind ? a.kind < b.kind : a.value < b.value;
                     });
    item.provenance.collector = std::string(collector_name(snapshot_source));
    item.provenance.source_file_count = 1;
    item.provenance.input_token_scope = snapshot_source == SnapshotSource::Codex ? "inclusive_cached" : "uncached";
    if (!origin.empty()) item.origin = std::move(origin);
    // Has to follow all the assignments above: a field set later would not be reflected in the
    // fingerprint.
    item.snapshot_fingerprint = snapshot_fingerprint(snapshot_source, item);
    std::vector<SnapshotItem> out;
    // Moved in, as an initializer list would copy the whole item.
    out.push_back(std::move(item));
    return out;
}

// Strips what the switches disallow from finished items, in place. A name and its source are
// cleared together, so no source remains for a name that is gone.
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
        // Recomputed once per item, after all removals, so that the fingerprint describes what is
        // left. An item that had nothing to remove keeps the one it has.
        if (changed) item.snapshot_fingerprint = snapshot_fingerprint(source, item);
    }
}

}  // namespace krelo::service
