// Usage selectors: named circumstances of spent tokens (service tier, speed,
// region, gateway...), normalised and captured with where they were read.
#pragma once

#include <array>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "krelo-service/scan/snapshot_accessors.h"

namespace krelo::service {

struct SelectorCapture {
    std::map<std::string, std::string, std::less<>> values;
    std::map<std::string, std::string, std::less<>> sources;

    void insert(std::string key, std::string value, std::string source);
    // The other capture wins key by key.
    void merge(SelectorCapture other);
    void merge_copy(const SelectorCapture& other);
    bool empty() const { return values.empty(); }
    friend bool operator==(const SelectorCapture&, const SelectorCapture&) = default;
};

void insert_selector_raw(SelectorCapture& capture, std::string_view key, std::string_view source,
                         const JsonValue& value);
void insert_selector_at(SelectorCapture& capture, const JsonValue& root, std::string_view key,
                        std::initializer_list<std::string_view> path);
SelectorCapture selector_from_object(const JsonValue& value, std::string_view prefix);
// Whether a member of this name is one of the selector aliases.
bool is_selector_alias(std::string_view name);

// A fixed set of member names with their places, looked up by one hash: the
// line readers test every member name of a line against such sets.
class NameTable {
public:
    NameTable(std::initializer_list<std::string_view> names);
    // At most 128 names; `names` must outlive the table.
    explicit NameTable(std::span<const std::string_view> names);
    // The name's place in the list it was built from, or -1.
    int find(std::string_view name) const;

private:
    static constexpr std::size_t kSlots = 256;
    std::array<std::string_view, kSlots> names_{};
    std::array<int, kSlots> places_{};
};

}  // namespace krelo::service
