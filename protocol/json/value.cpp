#include "protocol/json/value.h"

namespace krelo::protocol::json {

// Every value pays for the largest alternative: the number text may cost
// no more than the string beside it.
static_assert(sizeof(Value) == sizeof(std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
                                                   std::string, Array, Object>));

const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    const auto& members = as_object();
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

Value* Value::find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

Value& Value::push(std::string key, Value value) {
    as_object().emplace_back(std::move(key), std::move(value));
    return *this;
}

Value& Value::set(std::string_view key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
    } else {
        as_object().emplace_back(std::string(key), std::move(value));
    }
    return *this;
}

}  // namespace krelo::protocol::json
