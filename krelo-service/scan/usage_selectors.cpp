/*
 * Collects selector values from the members of JSON objects and stores each under a fixed key,
 * with the dotted name it was read from. A member name is looked up in the alias table, which
 * gives its row and rank; the extraction keeps one member per row, and insert_mapped then
 * normalises its value through raw_text or string_text and map_for_key. Nested "selector_context"
 * and "selector" objects are applied after the object's own members, so what they hold replaces
 * earlier values. SelectorCapture holds two SelectorMaps, values and sources, which are written
 * together under the same key.
 */
#include "krelo-service/scan/usage_selectors.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <type_traits>
#include <vector>
#include <span>
#include <stdexcept>

#include "krelo-service/scan/line_values.h"
#include "protocol/json/writer.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

// One selector key and the member names that can supply it. The order of the names is their
// precedence: when an object has several, the one nearest the front is used.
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
// A row can hold at most 16 names, because selector_member_place packs the rank into the values 0
// to 15 below the row number.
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

// The row order is also the order of writing. "service_tier" must stand before "speed_mode", since
// a speed of "fast" then overwrites the tier just written.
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

// places[i] belongs to the i-th name given to `names`, so both must be filled in the same order.
struct AliasTable {
    NameTable names;
    std::vector<AliasIndex> places;
};

// Built on the first call and kept for the rest of the program. The local vector of views may go
// away after the build, because the NameTable keeps pointers to the bytes of the literals, not to
// the views.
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

// Compares exactly, so the text must already be in the lower-case, underscored form that
// string_text makes.
bool one_of(std::string_view v, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (v == w) return true;
    return false;
}

// Brings spellings together before any word list sees them: " US-Only " becomes "us_only". Text
// that is empty after trimming counts as no value.
std::optional<std::string> string_text(std::string_view text) {
    auto t = trimmed(text);
    if (t.empty()) return std::nullopt;
    std::string s = protocol::text::ascii_lower(t);
    for (char& c : s)
        if (c == ' ' || c == '-') c = '_';
    return s;
}

// Numbers and booleans become text too, so that a flag given as 1, true or "yes" meets the same
// word lists in map_for_key. Null, arrays and objects give no value.
template <class Node>
std::optional<std::string> raw_text(const Node& value) {
    using protocol::json::Kind;
    switch (value.kind()) {
        case Kind::String: return string_text(value.as_string());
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

// Reduces the synonyms of a key to one word; nullopt means the value is dropped. "mode" and
// "batch_mode" accept listed words only, while the other keys let unknown text through unchanged.
// For example, the member "fastMode": true arrives as "true" under "mode" and becomes "fast", but
// "turbo" under "mode" is dropped.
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

const std::string& SelectorMap::at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("no selector " + std::string(key));
    return it->second;
}

SelectorMap& SelectorMap::operator=(const SelectorMap& o) {
    // Copying in place from itself could overwrite entries still to be read: with the order {1,
    // 0}, the first step would write entry 1 over entry 0.
    if (this == &o) return *this;
    // The entries are copied in key order into this map's storage.
    const std::size_t n = o.size();
    // The vector only grows here. Entries beyond n stay as spare ones whose strings slot() can
    // reuse.
    if (items_.size() < n) items_.resize(n);
    order_.resize(n);
    std::size_t i = 0;
    for (const auto& [k, v] : o) {
        items_[i].first = k;
        items_[i].second = v;
        // The copies were made in key order, so the new order is simply 0, 1, 2 and so on,
        // whatever the order in `o` was.
        order_[i] = static_cast<std::uint16_t>(i);
        ++i;
    }
    return *this;
}

std::size_t SelectorMap::lower(std::string_view key) const {
    // A few keys: one pass, the last key first (keys often come in order).
    const std::size_t n = order_.size();
    // A key above the last one goes straight to the end, without the scan below.
    if (n == 0 || items_[order_[n - 1]].first < key) return n;
    std::size_t at = 0;
    while (at < n && items_[order_[at]].first < key) ++at;
    return at;
}

// The map's entries always fill the first order_.size() places of items_: clear() drops them all
// at once and copying renumbers them. The next free place is therefore order_.size(). With "a" at
// place 0 and "c" at place 1, adding "b" uses place 2 and makes the order {0, 2, 1}. The returned
// reference holds only until another new key is added, as items_ may then move.
std::string& SelectorMap::slot(std::string_view key) {
    const std::size_t at = lower(key);
    if (at < order_.size() && items_[order_[at]].first == key) return items_[order_[at]].second;
    // A new key takes a spare entry (or a new one) after the map's entries.
    std::size_t place = order_.size();
    if (place == items_.size()) items_.emplace_back();
    order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint16_t>(place));
    items_[place].first.assign(key);
    return items_[place].second;
}

// Stores the value as given, without the normalisation of insert_mapped, and replaces what the key
// held.
void SelectorCapture::insert(std::string_view key, std::string_view value, std::string_view source) {
    sources.slot(key).assign(source);
    values.slot(key).assign(value);
}

void SelectorCapture::merge(SelectorCapture other) {
    // With nothing to combine, the other capture's maps are taken over whole instead of key by
    // key.
    if (values.empty() && sources.empty()) {
        *this = std::move(other);
        return;
    }
    for (auto& [k, v] : other.values) values.slot(k) = std::move(v);
    for (auto& [k, v] : other.sources) sources.slot(k) = std::move(v);
}

// Leaves `other` intact and writes into this capture's existing strings where it can. Keys that
// `other` lacks keep their value and source.
void SelectorCapture::merge_copy(const SelectorCapture& other) {
    for (const auto& [k, v] : other.values) values.slot(k) = v;
    for (const auto& [k, v] : other.sources) sources.slot(k) = v;
}

namespace {

// The value, normalised for the key, under the key with the source written
// as `prefix` and `name` joined by a dot (or `name` alone).
void insert_mapped(SelectorCapture& capture, std::string_view key, std::string_view prefix, std::string_view name,
                   std::optional<std::string> text) {
    // A value that cannot be used leaves the capture untouched, so an earlier value of the key
    // survives.
    if (!text) return;
    auto mapped = map_for_key(key, std::move(*text));
    if (!mapped) return;
    // Must be worked out before *mapped is moved into the values below.
    const bool derive_fast = key == "speed_mode" && *mapped == "fast";
    // This reference must be finished with before the insert at the end, which may add a key to
    // the sources and move their storage.
    std::string& source = capture.sources.slot(key);
    source.assign(prefix);
    if (!prefix.empty()) source += '.';
    source += name;
    capture.values.slot(key) = std::move(*mapped);
    // A fast speed sets the tier as well, over one written before. {"service_tier": "default",
    // "speed": "fast"} first gives the tier "standard" and ends with "fast", whose source is
    // "derived_from_speed".
    if (derive_fast) capture.insert("service_tier", "fast", "derived_from_speed");
}

}  // namespace

// With an empty prefix, `source` is recorded exactly as the caller wrote it.
template <class Node>
void insert_selector_raw(SelectorCapture& capture, std::string_view key, std::string_view source, const Node& value) {
    insert_mapped(capture, key, {}, source, raw_text(value));
}

void insert_selector_text(SelectorCapture& capture, std::string_view key, std::string_view source,
                          std::string_view text) {
    insert_mapped(capture, key, {}, source, string_text(text));
}

// The caller chooses the key; the alias table is not asked. The path {"usage", "tier"} is recorded
// as the source "usage.tier", and a path that leads to no value changes nothing.
template <class Node>
void insert_selector_at(SelectorCapture& capture, const Node& root, std::string_view key,
                        std::initializer_list<std::string_view> path) {
    const Node* v = value_at(root, path);
    if (v == nullptr) return;
    std::string source;
    for (auto name : path) {
        if (!source.empty()) source += '.';
        source += name;
    }
    insert_selector_raw(capture, key, source, *v);
}

bool is_selector_alias(std::string_view name) { return find_alias(name) != nullptr; }

// Results from 0 up are aliases and split again by / 16 and % 16: "speedMode" is row 1, rank 1, so
// 17. The three other results are negative and cannot collide with them.
int selector_member_place(std::string_view name) {
    if (name == "selector_context") return kSelectorContextMember;
    if (name == "selector") return kSelectorMember;
    const AliasIndex* alias = find_alias(name);
    return alias == nullptr ? -1 : static_cast<int>(alias->row * 16 + alias->rank);
}

std::span<const std::string_view> selector_alias_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> all;
        for (const auto& row : kAliases) all.insert(all.end(), row.names.begin(), row.names.end());
        return all;
    }();
    return names;
}

// The list's array may end with the constructor call, since only the pointers to the names' bytes
// are kept.
NameTable::NameTable(std::initializer_list<std::string_view> names)
    : NameTable(std::span<const std::string_view>(names.begin(), names.size())) {}

// Open addressing with linear probing. A size of 0 marks a free slot, which is why empty names
// cannot be stored, and the limit of 128 names in 256 slots leaves free slots for find() to stop
// at. If a name is given twice, find() meets the first copy first and returns its place.
NameTable::NameTable(std::span<const std::string_view> names) {
    int place = 0;
    for (auto name : names) {
        const Key key = key_of(name);
        // The hash is the top eight bits of a 64-bit product, so it is already within the 256
        // slots.
        std::size_t slot = key.hash();
        while (slots_[slot].size != 0) slot = (slot + 1) % kSlots;
        slots_[slot] = Slot{key, static_cast<std::uint32_t>(name.size()), place++, name.data()};
    }
}

namespace {

// merge_selector_from_object over an object's text, for the nested
// selector objects the line reader keeps whole: the same choices (per row
// the alias first in the row, of equal names the last), written in the same
// order. Nested selector objects are read where they stand, each into a
// capture of its own that the last of its name merges afterwards: what a
// nested extraction writes never depends on what the capture held.
void merge_selector_from_text(SelectorCapture& capture, LineTextWalk& walk, std::string_view prefix) {
    if (walk.kind() != protocol::json::Kind::Object) {
        // The value must be consumed even when it is of no use, or the caller's walk would not get
        // past it.
        walk.take();
        return;
    }
    // An element means something only when its row's bit is set in `rows`.
    std::array<std::pair<std::size_t, LineText>, kAliases.size()> found;  // rank and value per row
    std::uint32_t rows = 0;
    std::optional<SelectorCapture> selector_context, selector;
    walk.enter();
    while (walk.more()) {
        const int place = selector_member_place(walk.name());
        if (place == kSelectorContextMember || place == kSelectorMember) {
            const bool context = place == kSelectorContextMember;
            // Starting empty makes a repeated "selector" replace the earlier one as a whole, not
            // merge with it.
            SelectorCapture nested;
            merge_selector_from_text(nested, walk, joined(prefix, context ? "selector_context" : "selector"));
            (context ? selector_context : selector) = std::move(nested);
            continue;
        }
        if (place == -1) {
            walk.take();
            continue;
        }
        const auto row = static_cast<std::size_t>(place / 16), rank = static_cast<std::size_t>(place % 16);
        const LineText value = walk.take();
        // The bit is tested first, so an unset rank is never compared. An equal rank is the same
        // name again, and the later one wins. After "tier" (rank 4), "serviceTier" (rank 1) and
        // "tier" again, the value of "serviceTier" stands.
        if (!(rows >> row & 1u) || rank <= found[row].first) found[row] = {rank, value};
        rows |= 1u << row;
    }
    // Ends once no bit is left at or above `row`. The choice was made by name alone: if the chosen
    // member is null, the row writes nothing and no lower alias steps in.
    for (std::size_t row = 0; rows >> row != 0; ++row)
        if (rows >> row & 1u)
            insert_mapped(capture, kAliases[row].key, prefix, kAliases[row].names[found[row].first],
                          raw_text(found[row].second));
    // The order decides who wins: "selector" over "selector_context", and both over the object's
    // own aliases.
    if (selector_context) capture.merge(std::move(*selector_context));
    if (selector) capture.merge(std::move(*selector));
}

}  // namespace

template <class Node>
void merge_selector_from_object(SelectorCapture& capture, const Node& value, std::string_view prefix) {
    if constexpr (std::is_same_v<Node, LineNode>) {
        // Such a node is walked as text, and the member loop below is not used for it.
        if (value.is_kept_whole()) {
            LineTextWalk walk(value.as_text());
            merge_selector_from_text(capture, walk, prefix);
            return;
        }
    }
    if (!value.is_object()) return;
    // One pass over the members instead of a lookup per alias: for each row
    // the member whose name comes first in the row, and of equal names the
    // last one, as JsonValue::find sees it. Writing into `capture` in the
    // order of the extraction leaves what merging its result would: the
    // later write of a key wins either way.
    struct Found {
        std::size_t rank;
        std::string_view name;
        // Points into `value`, which outlives the call, so nothing is copied before the choice is
        // final.
        const Node* value;
    };
    // Left uninitialised; the bits in `rows` tell which elements may be read.
    std::array<Found, kAliases.size()> found;
    std::uint32_t rows = 0;  // the rows found so far, one bit each
    const Node* selector_context = nullptr;
    const Node* selector = nullptr;
    for (const auto& [name, member] : value.as_object()) {
        int place;
        // A line node gives the place for its member directly, in the same numbering as
        // selector_member_place, which saves the name lookup.
        if constexpr (std::is_same_v<Node, LineNode>) place = value.member_place(member);
        else place = selector_member_place(name);
        if (place == -1) continue;
        if (place == kSelectorContextMember) {
            selector_context = &member;
            continue;
        }
        if (place == kSelectorMember) {
            selector = &member;
            continue;
        }
        const auto row = static_cast<std::size_t>(place / 16), rank = static_cast<std::size_t>(place % 16);
        if (!(rows >> row & 1u) || rank <= found[row].rank) found[row] = Found{rank, name, &member};
        rows |= 1u << row;
    }
    // Goes by row and not by the order of the members, so the result does not depend on whether
    // the speed or the tier came first in the object.
    for (std::size_t row = 0; rows >> row != 0; ++row)
        if (rows >> row & 1u)
            insert_mapped(capture, kAliases[row].key, prefix, found[row].name, raw_text(*found[row].value));
    // The longer prefix records the nesting: a "tier" inside it gets the source
    // "selector_context.tier" when the outer prefix is empty.
    if (selector_context != nullptr)
        merge_selector_from_object(capture, *selector_context, joined(prefix, "selector_context"));
    if (selector != nullptr) merge_selector_from_object(capture, *selector, joined(prefix, "selector"));
}

template <class Node>
SelectorCapture selector_from_object(const Node& value, std::string_view prefix) {
    SelectorCapture capture;
    merge_selector_from_object(capture, value, prefix);
    return capture;
}

// The template bodies are in this source file only, so each node type needs its instantiation
// here, matching the extern declarations in the header.
#define KRELO_SCAN_SELECTORS(Node)                                                                           \
    template void insert_selector_raw<Node>(SelectorCapture&, std::string_view, std::string_view, const Node&); \
    template void insert_selector_at<Node>(SelectorCapture&, const Node&, std::string_view,                \
                                           std::initializer_list<std::string_view>);                       \
    template SelectorCapture selector_from_object<Node>(const Node&, std::string_view);                    \
    template void merge_selector_from_object<Node>(SelectorCapture&, const Node&, std::string_view);
KRELO_SCAN_SELECTORS(JsonValue)
KRELO_SCAN_SELECTORS(LineNode)
#undef KRELO_SCAN_SELECTORS

}  // namespace krelo::service
