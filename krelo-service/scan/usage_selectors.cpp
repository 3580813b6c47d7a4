#include "krelo-service/scan/usage_selectors.h"

#include <array>
#include <cstdint>
#include <vector>
#include <span>

#include "protocol/json/writer.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

struct AliasRow {
    std::string_view key;
    std::span<const std::string_view> names;
};

constexpr std::array<std::string_view, 5> kServiceTier{"service_tier", "serviceTier", "service.tier",
                                                        "actual_service_tier", "tier"};
constexpr std::array<std::string_view, 3> kSpeed{"speed_mode", "speedMode", "speed"};
constexpr std::array<std::string_view, 3> kBatch{"batch_mode", "batchMode", "batch"};
constexpr std::array<std::string_view, 7> kRegion{"region_mode",   "regionMode",   "data_residency", "dataResidency",
                                                   "inference_geo", "inferenceGeo", "region"};
constexpr std::array<std::string_view, 5> kContext{"context_bucket", "contextBucket", "context.bucket",
                                                    "context_length_bucket", "contextLengthBucket"};
constexpr std::array<std::string_view, 5> kCacheTtl{"cache_ttl", "cacheTtl", "cache.ttl", "cache_write_ttl",
                                                     "cache_write_ttl_seconds"};
constexpr std::array<std::string_view, 14> kMode{
    "mode",       "service_mode", "serviceMode",   "performance_mode", "performanceMode",
    "codex_mode", "codexMode",    "fast_mode",     "fastMode",         "is_fast_mode",
    "isFastMode", "codex_fast_mode", "codexFastMode", "openai.fast_mode"};
constexpr std::array<std::string_view, 3> kGateway{"gateway_provider", "gatewayProvider", "api"};
constexpr std::array<std::string_view, 3> kModelProvider{"model_provider", "modelProvider", "provider"};
constexpr std::array<std::string_view, 2> kAuth{"auth_mode", "authMode"};
constexpr std::array<std::string_view, 2> kBilling{"billing_channel", "billingChannel"};
constexpr std::array<std::string_view, 4> kSubscription{"subscription_product", "subscriptionProduct", "plan_type",
                                                         "planType"};
constexpr std::array<std::string_view, 2> kPlanWindow{"plan_window_bucket", "planWindowBucket"};

const std::array<AliasRow, 13> kAliases{{
    {"service_tier", kServiceTier},
    {"speed_mode", kSpeed},
    {"batch_mode", kBatch},
    {"region_mode", kRegion},
    {"context_bucket", kContext},
    {"cache_ttl", kCacheTtl},
    {"mode", kMode},
    {"gateway_provider", kGateway},
    {"model_provider", kModelProvider},
    {"auth_mode", kAuth},
    {"billing_channel", kBilling},
    {"subscription_product", kSubscription},
    {"plan_window_bucket", kPlanWindow},
}};

// Every alias name with its row and its place in the row.
struct AliasIndex {
    std::size_t row = 0;
    std::size_t rank = 0;
};

struct AliasTable {
    NameTable names;
    std::vector<AliasIndex> places;
};

const AliasTable& alias_table() {
    static const AliasTable table = [] {
        std::vector<std::string_view> names;
        std::vector<AliasIndex> places;
        for (std::size_t row = 0; row < kAliases.size(); ++row)
            for (std::size_t rank = 0; rank < kAliases[row].names.size(); ++rank) {
                names.push_back(kAliases[row].names[rank]);
                places.push_back(AliasIndex{row, rank});
            }
        return AliasTable{NameTable(names), std::move(places)};
    }();
    return table;
}

const AliasIndex* find_alias(std::string_view name) {
    const auto& table = alias_table();
    const int place = table.names.find(name);
    return place < 0 ? nullptr : &table.places[static_cast<std::size_t>(place)];
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (v == w) return true;
    return false;
}

std::optional<std::string> raw_text(const JsonValue& value) {
    using protocol::json::Kind;
    switch (value.kind()) {
        case Kind::String: {
            auto t = protocol::text::trim(value.as_string());
            if (t.empty()) return std::nullopt;
            std::string s = protocol::text::ascii_lower(t);
            for (char& c : s)
                if (c == ' ' || c == '-') c = '_';
            return s;
        }
        case Kind::U64: return std::to_string(value.as_u64());
        case Kind::I64: return std::to_string(value.as_i64());
        case Kind::F64: {
            std::string s;
            protocol::json::append_double(s, value.as_f64());
            return s;
        }
        case Kind::Bool: return std::string(value.as_bool() ? "true" : "false");
        default: return std::nullopt;
    }
}

std::optional<std::string> map_for_key(std::string_view key, std::string text) {
    if (key == "mode") {
        if (one_of(text, {"true", "fast", "enabled", "1", "y", "on", "yes"})) return "fast";
        if (one_of(text, {"false", "default", "0", "n", "no", "off", "normal", "disabled", "base", "standard"}))
            return "standard";
        if (text == "priority" || text == "flex") return text;
        return std::nullopt;
    }
    if (key == "batch_mode") {
        if (one_of(text, {"true", "1", "y", "on", "yes", "enabled"})) return "true";
        if (one_of(text, {"false", "0", "n", "no", "off", "disabled"})) return "false";
        return std::nullopt;
    }
    if (key == "service_tier" || key == "speed_mode") {
        if (one_of(text, {"base", "default", "normal"})) return "standard";
        return text;
    }
    if (key == "region_mode") {
        if (one_of(text, {"us", "usa", "us_only", "united_states", "data_residency_us"})) return "us";
        if (one_of(text, {"eu", "eu_only", "european_union", "data_residency_eu"})) return "eu";
        return text;
    }
    return text;
}

std::string joined(std::string_view prefix, std::string_view name) {
    if (prefix.empty()) return std::string(name);
    std::string s(prefix);
    s += '.';
    s += name;
    return s;
}

}  // namespace

void SelectorCapture::insert(std::string key, std::string value, std::string source) {
    sources.insert_or_assign(key, std::move(source));
    values.insert_or_assign(std::move(key), std::move(value));
}

void SelectorCapture::merge(SelectorCapture other) {
    for (auto& [k, v] : other.values) values.insert_or_assign(k, std::move(v));
    for (auto& [k, v] : other.sources) sources.insert_or_assign(k, std::move(v));
}

void SelectorCapture::merge_copy(const SelectorCapture& other) {
    for (const auto& [k, v] : other.values) values.insert_or_assign(k, v);
    for (const auto& [k, v] : other.sources) sources.insert_or_assign(k, v);
}

void insert_selector_raw(SelectorCapture& capture, std::string_view key, std::string_view source,
                         const JsonValue& value) {
    auto text = raw_text(value);
    if (!text) return;
    auto mapped = map_for_key(key, std::move(*text));
    if (!mapped) return;
    bool derive_fast = key == "speed_mode" && *mapped == "fast";
    capture.insert(std::string(key), std::move(*mapped), std::string(source));
    if (derive_fast) capture.insert("service_tier", "fast", "derived_from_speed");
}

void insert_selector_at(SelectorCapture& capture, const JsonValue& root, std::string_view key,
                        std::initializer_list<std::string_view> path) {
    const JsonValue* v = value_at(root, path);
    if (v == nullptr) return;
    std::string source;
    for (auto name : path) {
        if (!source.empty()) source += '.';
        source += name;
    }
    insert_selector_raw(capture, key, source, *v);
}

bool is_selector_alias(std::string_view name) { return find_alias(name) != nullptr; }

namespace {

// Member names are short: their length and three of their bytes tell the
// names of one table apart well enough.
std::size_t name_hash(std::string_view name) {
    if (name.empty()) return 0;
    const auto at = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(name[i])); };
    return name.size() * 977 + at(0) * 131 + at(name.size() / 2) * 31 + at(name.size() - 1);
}

}  // namespace

NameTable::NameTable(std::initializer_list<std::string_view> names)
    : NameTable(std::span<const std::string_view>(names.begin(), names.size())) {}

NameTable::NameTable(std::span<const std::string_view> names) {
    int place = 0;
    for (auto name : names) {
        std::size_t slot = name_hash(name) % kSlots;
        while (!names_[slot].empty()) slot = (slot + 1) % kSlots;
        names_[slot] = name;
        places_[slot] = place++;
    }
}

int NameTable::find(std::string_view name) const {
    for (std::size_t slot = name_hash(name) % kSlots; !names_[slot].empty(); slot = (slot + 1) % kSlots)
        if (names_[slot] == name) return places_[slot];
    return -1;
}

SelectorCapture selector_from_object(const JsonValue& value, std::string_view prefix) {
    SelectorCapture capture;
    if (!value.is_object()) return capture;
    // One pass over the members instead of a lookup per alias: for each row
    // the member whose name comes first in the row, and of equal names the
    // last one, as JsonValue::find sees it.
    struct Found {
        std::size_t rank = SIZE_MAX;
        const std::string* name = nullptr;
        const JsonValue* value = nullptr;
    };
    std::array<Found, kAliases.size()> found{};
    const JsonValue* selector_context = nullptr;
    const JsonValue* selector = nullptr;
    for (const auto& [name, member] : value.as_object()) {
        if (name == "selector_context") {
            selector_context = &member;
            continue;
        }
        if (name == "selector") {
            selector = &member;
            continue;
        }
        const AliasIndex* alias = find_alias(name);
        if (alias == nullptr) continue;
        Found& f = found[alias->row];
        if (alias->rank <= f.rank) f = Found{alias->rank, &name, &member};
    }
    for (std::size_t row = 0; row < kAliases.size(); ++row)
        if (found[row].value != nullptr)
            insert_selector_raw(capture, kAliases[row].key, joined(prefix, *found[row].name), *found[row].value);
    if (selector_context != nullptr)
        capture.merge(selector_from_object(*selector_context, joined(prefix, "selector_context")));
    if (selector != nullptr) capture.merge(selector_from_object(*selector, joined(prefix, "selector")));
    return capture;
}

}  // namespace krelo::service
