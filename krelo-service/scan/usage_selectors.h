// Usage selectors: named circumstances of spent tokens (service tier, speed,
// region, gateway...), normalised and captured with where they were read.
#pragma once

#include <initializer_list>
#include <map>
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

}  // namespace krelo::service
