// Checks on JSON value trees that several suites make.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "protocol/json/reader.h"
#include "protocol/json/value.h"

namespace krelo::testing {

// True when every object in the tree has its keys in ascending byte order.
inline bool keys_sorted(const protocol::json::Value& v) {
    if (v.is_array()) {
        for (const auto& e : v.as_array())
            if (!keys_sorted(e)) return false;
        return true;
    }
    if (!v.is_object()) return true;
    const auto& members = v.as_object();
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0 && !(members[i - 1].first < members[i].first)) return false;
        if (!keys_sorted(members[i].second)) return false;
    }
    return true;
}

// The member names of a JSON object's text, in their order.
inline std::vector<std::string> keys_of(const std::string& object_text) {
    auto v = protocol::json::parse(object_text);
    std::vector<std::string> out;
    for (const auto& [k, _] : v->as_object()) out.push_back(k);
    return out;
}

}  // namespace krelo::testing
