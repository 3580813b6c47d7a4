// Checks on JSON value trees that several suites make.
#pragma once

#include <cstddef>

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

}  // namespace krelo::testing
