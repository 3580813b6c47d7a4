// Usage selectors: named circumstances of spent tokens (service tier, speed,
// region, gateway...), normalised and captured with where they were read.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krelo-service/scan/snapshot_accessors.h"

namespace krelo::service {

// Text by selector key, in ascending byte order of the keys. A capture
// holds a few keys: the entries stay where they were made, in one vector,
// and a list of their places gives the order; a cleared map keeps the
// entries' storage for the next keys, so that a capture made again for
// every line of a log allocates nothing once it has grown.
class SelectorMap {
public:
    using value_type = std::pair<std::string, std::string>;

    template <class Item>
    class basic_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = SelectorMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = Item*;
        using reference = Item&;
        basic_iterator() = default;
        basic_iterator(Item* items, const std::uint16_t* at) : items_(items), at_(at) {}
        Item& operator*() const { return items_[*at_]; }
        Item* operator->() const { return &items_[*at_]; }
        basic_iterator& operator++() {
            ++at_;
            return *this;
        }
        basic_iterator operator++(int) {
            basic_iterator was = *this;
            ++at_;
            return was;
        }
        friend bool operator==(const basic_iterator& a, const basic_iterator& b) { return a.at_ == b.at_; }

    private:
        Item* items_ = nullptr;
        const std::uint16_t* at_ = nullptr;
    };
    using iterator = basic_iterator<value_type>;
    using const_iterator = basic_iterator<const value_type>;

    SelectorMap() = default;
    SelectorMap(const SelectorMap& o) : items_(o.items_.begin(), o.items_.begin() + static_cast<std::ptrdiff_t>(o.size())), order_(o.order_) {}
    SelectorMap(SelectorMap&& o) noexcept = default;
    SelectorMap& operator=(const SelectorMap& o);
    SelectorMap& operator=(SelectorMap&& o) noexcept = default;

    const_iterator begin() const { return {items_.data(), order_.data()}; }
    const_iterator end() const { return {items_.data(), order_.data() + order_.size()}; }
    iterator begin() { return {items_.data(), order_.data()}; }
    iterator end() { return {items_.data(), order_.data() + order_.size()}; }
    bool empty() const { return order_.empty(); }
    std::size_t size() const { return order_.size(); }
    const_iterator find(std::string_view key) const {
        const std::size_t at = lower(key);
        return at < order_.size() && items_[order_[at]].first == key ? const_iterator{items_.data(), order_.data() + at}
                                                                     : end();
    }
    bool contains(std::string_view key) const { return find(key) != end(); }
    // The text under the key; throws std::out_of_range when there is none.
    const std::string& at(std::string_view key) const;
    // The text under the key, made empty-or-stale when the key is new: the
    // caller assigns it.
    std::string& slot(std::string_view key);
    template <class V>
    void insert_or_assign(std::string_view key, V&& value) {
        slot(key) = std::forward<V>(value);
    }
    void clear() { order_.clear(); }
    friend bool operator==(const SelectorMap& a, const SelectorMap& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    // The first place in the order whose key is not below `key`.
    std::size_t lower(std::string_view key) const;

    std::vector<value_type> items_;      // the map's entries and spare ones
    std::vector<std::uint16_t> order_;  // the places of the map's entries, in key order
};

struct SelectorCapture {
    SelectorMap values;
    SelectorMap sources;

    void insert(std::string_view key, std::string_view value, std::string_view source);
    // The other capture wins key by key.
    void merge(SelectorCapture other);
    void merge_copy(const SelectorCapture& other);
    bool empty() const { return values.empty(); }
    void clear() {
        values.clear();
        sources.clear();
    }
    friend bool operator==(const SelectorCapture&, const SelectorCapture&) = default;
};

// These take a strict value tree or a line reader's kept value alike.
template <class Node>
void insert_selector_raw(SelectorCapture& capture, std::string_view key, std::string_view source, const Node& value);
// A text value, as insert_selector_raw takes a JSON string.
void insert_selector_text(SelectorCapture& capture, std::string_view key, std::string_view source,
                          std::string_view text);
template <class Node>
void insert_selector_at(SelectorCapture& capture, const Node& root, std::string_view key,
                        std::initializer_list<std::string_view> path);
template <class Node>
SelectorCapture selector_from_object(const Node& value, std::string_view prefix);
// The same extraction merged into `capture`, as capture.merge of its result.
template <class Node>
void merge_selector_from_object(SelectorCapture& capture, const Node& value, std::string_view prefix);
// Whether a member of this name is one of the selector aliases.
bool is_selector_alias(std::string_view name);
// What a member of this name is to selector_from_object: an alias, as its
// row times 16 plus its place in the row; kSelectorContextMember or
// kSelectorMember; or -1.
inline constexpr int kSelectorContextMember = -2;
inline constexpr int kSelectorMember = -3;
int selector_member_place(std::string_view name);
// Every alias of every row.
std::span<const std::string_view> selector_alias_names();

#define KRELO_SCAN_SELECTORS(Node)                                                                         \
    extern template void insert_selector_raw<Node>(SelectorCapture&, std::string_view, std::string_view,  \
                                                   const Node&);                                          \
    extern template void insert_selector_at<Node>(SelectorCapture&, const Node&, std::string_view,        \
                                                  std::initializer_list<std::string_view>);               \
    extern template SelectorCapture selector_from_object<Node>(const Node&, std::string_view);            \
    extern template void merge_selector_from_object<Node>(SelectorCapture&, const Node&, std::string_view);
KRELO_SCAN_SELECTORS(JsonValue)
KRELO_SCAN_SELECTORS(LineNode)
#undef KRELO_SCAN_SELECTORS

// A fixed set of member names with their places, looked up by one hash: the
// line readers test every member name of a line against such sets.
class NameTable {
public:
    NameTable(std::initializer_list<std::string_view> names);
    // At most 128 non-empty names; `names` must outlive the table.
    explicit NameTable(std::span<const std::string_view> names);
    // The name's place in the list it was built from, or -1.
    int find(std::string_view name) const {
        const Key key = key_of(name);
        for (std::size_t slot = key.hash(); slots_[slot].size != 0; slot = (slot + 1) % kSlots) {
            const Slot& s = slots_[slot];
            if (s.key.size == key.size && s.key.head == key.head && s.key.tail == key.tail &&
                (key.size <= 16 || middle_equal(s.data, name.data(), key.size)))
                return s.place;
        }
        return -1;
    }

private:
    static constexpr std::size_t kSlots = 256;
    // A name's first and last eight bytes (overlapping for shorter names)
    // and its size tell names of up to sixteen bytes apart without
    // comparing them again.
    struct Key {
        std::uint64_t head = 0, tail = 0, size = 0;
        std::size_t hash() const {
            const std::uint64_t h =
                (head * 0x9E3779B97F4A7C15ULL) ^ (tail * 0xC2B2AE3D27D4EB4FULL) ^ (size * 0x165667B19E3779F9ULL);
            return static_cast<std::size_t>(h >> 56);
        }
    };
    static Key key_of(std::string_view name) {
        const char* p = name.data();
        const std::size_t n = name.size();
        const auto load8 = [](const char* at) {
            std::uint64_t v;
            std::memcpy(&v, at, 8);
            return v;
        };
        const auto load4 = [](const char* at) {
            std::uint32_t v;
            std::memcpy(&v, at, 4);
            return static_cast<std::uint64_t>(v);
        };
        if (n >= 8) return Key{load8(p), load8(p + n - 8), n};
        std::uint64_t v = 0;
        if (n >= 4) {
            v = load4(p) | (load4(p + n - 4) << 32);
        } else if (n > 0) {
            const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
            v = byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16);
        }
        return Key{v, v, n};
    }
    // The bytes between the first and the last eight of two names of the
    // same size, above sixteen.
    static bool middle_equal(const char* a, const char* b, std::size_t n) {
        for (std::size_t i = 8; i + 8 < n; i += 8) {
            std::uint64_t x, y;
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y) return false;
        }
        return true;
    }
    struct Slot {
        Key key;
        std::uint32_t size = 0;  // 0: a free slot
        int place = -1;
        const char* data = nullptr;
    };
    std::array<Slot, kSlots> slots_{};
};

}  // namespace krelo::service
