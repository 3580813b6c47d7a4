// A JSON value that keeps what the text said: objects keep document order and
// duplicate keys, numbers keep whether they were unsigned, negative or
// fractional (or, read for a file that is written back, their text). The
// sorted writer gives the ordered-by-key view.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace krelo::protocol::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

// A number held as the text it was written with, so that it is written back
// byte for byte. Only a reader asked to keep numbers as written makes one
// (json::Numbers::Exact): of every number but an integer that U64 or I64
// holds, whose text is the one the writer gives it anyway. A string type of
// its own, not a struct around a string: the variant tells it from a String,
// and still knows that a Value is never valueless, which spares every move
// and destruction of every Value a check.
struct NumberTextTraits : std::char_traits<char> {};
using NumberText = std::basic_string<char, NumberTextTraits>;

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object, NumberText };

class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(std::uint64_t u) : v_(u) {}
    Value(unsigned u) : v_(std::uint64_t{u}) {}
    // Signed integers that are not negative are unsigned on the wire.
    Value(std::int64_t i) {
        if (i >= 0) v_ = static_cast<std::uint64_t>(i); else v_ = i;
    }
    Value(int i) : Value(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}
    Value(NumberText t) : v_(std::move(t)) {}

    static Value object() { return Value(Object{}); }
    static Value array() { return Value(Array{}); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }
    // The three kinds the record codecs read; a NumberText is not one.
    bool is_number() const { return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64; }
    bool is_u64() const { return kind() == Kind::U64; }
    bool is_i64() const { return kind() == Kind::I64; }
    bool is_f64() const { return kind() == Kind::F64; }
    bool is_number_text() const { return kind() == Kind::NumberText; }

    bool as_bool() const { return std::get<bool>(v_); }
    std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
    std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
    double as_f64() const { return std::get<double>(v_); }
    std::string_view as_number_text() const {
        const auto& t = std::get<NumberText>(v_);
        return {t.data(), t.size()};
    }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    // The last member with this key (as an ordered map would keep), or null.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Object building: appends a member (no replacement).
    Value& push(std::string key, Value value);
    // Object building: replaces the member with this key, or appends it.
    Value& set(std::string_view key, Value value);

    friend bool operator==(const Value&, const Value&) = default;

private:
    // In the order of Kind.
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object, NumberText> v_;
};

}  // namespace krelo::protocol::json
