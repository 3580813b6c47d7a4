// Record codecs. Each record has one declarative field table; the table
// drives the reader (required / optional / defaulted, a known key twice,
// missing keys in declaration order, unknown keys skipped) and the writers
// (always / null when absent / omitted when absent / omitted when empty) in
// all three forms: pretty, compact and the value tree.
//
//   foo.h:   struct Foo { std::string id; std::optional<std::uint64_t> n; };
//            KRELO_RECORD(Foo);
//   foo.cpp: #include "protocol/record_codec.h"
//            template <> struct krelo::protocol::Record<Foo> {
//                static constexpr std::string_view name = "Foo";
//                static constexpr auto fields = std::tuple{
//                    field("id", &Foo::id, Write::Always, Read::Required),
//                    field("n", &Foo::n, Write::OmitWhenAbsent, Read::Optional)};
//            };
//            KRELO_RECORD_CODEC(Foo);
//
// Enumerations list their wire texts in declaration order:
//   template <> struct krelo::protocol::Enum<Color> {
//       static constexpr std::array<std::string_view, 2> wire{"red", "blue"};
//   };
// A type with its own JSON shape specialises Codec<T> instead.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "protocol/json/reader.h"
#include "protocol/json/value.h"
#include "protocol/json/writer.h"
#include "protocol/result.h"

namespace krelo::protocol {

enum class Write { Always, NullWhenAbsent, OmitWhenAbsent, OmitWhenEmpty };
enum class Read { Required, Optional, Defaulted };

template <class R, class M>
struct Field {
    std::string_view key;
    M R::*member;
    Write write;
    Read read;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Write write, Read read) {
    return {key, member, write, read};
}

template <class R>
struct Record;  // specialised per record: name, fields

template <class E>
struct Enum;  // specialised per enumeration: wire (and optionally names)

template <class T, class = void>
struct Codec;  // how one type is written and read


template <class E>
concept IsEnum = std::is_enum_v<E> && requires { Enum<E>::wire; };

// ---- enumerations ----

template <IsEnum E>
constexpr std::string_view wire_name(E value) {
    return Enum<E>::wire[static_cast<std::size_t>(value)];
}

template <IsEnum E>
constexpr std::optional<E> from_wire(std::string_view text) {
    for (std::size_t i = 0; i < Enum<E>::wire.size(); ++i)
        if (Enum<E>::wire[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

template <IsEnum E>
constexpr auto all_values() {
    std::array<E, Enum<E>::wire.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
    return out;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_one_of(const std::string_view* names, std::size_t count);

template <IsEnum E>
std::string unknown_variant_message(std::string_view text) {
    return "unknown variant `" + std::string(text) + "`, expected " +
           expected_one_of(Enum<E>::wire.data(), Enum<E>::wire.size());
}

template <IsEnum E>
struct Codec<E> {
    static void write(json::Sink& sink, E value) { sink.string(wire_name(value)); }
    static Status read(json::Source& src, E& out) {
        KRELO_TRY(std::string text, src.variant());
        auto v = from_wire<E>(text);
        if (!v) return std::unexpected(src.error_here(unknown_variant_message<E>(text)));
        out = *v;
        return {};
    }
};

// ---- scalars ----

template <>
struct Codec<std::string> {
    static void write(json::Sink& sink, const std::string& v) { sink.string(v); }
    static Status read(json::Source& src, std::string& out) {
        KRELO_TRY(out, src.string());
        return {};
    }
};

template <>
struct Codec<bool> {
    static void write(json::Sink& sink, bool v) { sink.boolean(v); }
    static Status read(json::Source& src, bool& out) {
        KRELO_TRY(out, src.boolean());
        return {};
    }
};

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

// Reads an integer of T's width and sign: "invalid value: integer `N`,
// expected u8" when out of range, "invalid type" for a fraction.
template <class T>
Status read_integer(json::Source& src, T& out) {
    constexpr std::string_view name = integer_name<T>();
    KRELO_TRY(json::Number n, src.number(name));
    if (n.kind == json::Kind::U64) {
        if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            out = static_cast<T>(n.u);
            return {};
        }
    } else if (n.kind == json::Kind::I64) {
        if constexpr (std::is_signed_v<T>) {
            if (n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
                out = static_cast<T>(n.i);
                return {};
            }
        }
    } else {
        return std::unexpected(
            src.error_here("invalid type: " + json::describe_number(n) + ", expected " + std::string(name)));
    }
    return std::unexpected(
        src.error_here("invalid value: " + json::describe_number(n) + ", expected " + std::string(name)));
}

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
    static void write(json::Sink& sink, T v) {
        if constexpr (std::is_signed_v<T>) sink.i64(v); else sink.u64(v);
    }
    static Status read(json::Source& src, T& out) { return read_integer(src, out); }
};

template <>
struct Codec<double> {
    static void write(json::Sink& sink, double v) { sink.f64(v); }
    static Status read(json::Source& src, double& out) {
        KRELO_TRY(json::Number n, src.number("f64"));
        out = n.kind == json::Kind::U64 ? static_cast<double>(n.u)
              : n.kind == json::Kind::I64 ? static_cast<double>(n.i)
                                          : n.f;
        return {};
    }
};

template <>
struct Codec<json::Value> {
    static void write(json::Sink& sink, const json::Value& v) { sink.value(v); }
    static Status read(json::Source& src, json::Value& out) {
        KRELO_TRY(out, src.value());
        return {};
    }
};

// ---- containers ----

template <class T>
struct Codec<std::optional<T>> {
    static void write(json::Sink& sink, const std::optional<T>& v) {
        if (v) Codec<T>::write(sink, *v); else sink.null();
    }
    static Status read(json::Source& src, std::optional<T>& out) {
        KRELO_TRY(bool was_null, src.take_null());
        if (was_null) {
            out.reset();
            return {};
        }
        T value{};
        KRELO_TRY_VOID(Codec<T>::read(src, value));
        out = std::move(value);
        return {};
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static void write(json::Sink& sink, const std::vector<T>& v) {
        sink.begin_array();
        for (const auto& e : v) Codec<T>::write(sink, e);
        sink.end_array();
    }
    static Status read(json::Source& src, std::vector<T>& out) {
        out.clear();
        KRELO_TRY_VOID(src.begin_array("a sequence"));
        for (;;) {
            KRELO_TRY(bool more, src.next_element());
            if (!more) return {};
            T value{};
            KRELO_TRY_VOID(Codec<T>::read(src, value));
            out.push_back(std::move(value));
        }
    }
};

// Maps of text are ordered by key in every form.
template <class T>
struct Codec<std::map<std::string, T>> {
    static void write(json::Sink& sink, const std::map<std::string, T>& m) {
        sink.begin_object();
        for (const auto& [k, v] : m) {
            sink.key(k);
            Codec<T>::write(sink, v);
        }
        sink.end_object();
    }
    static Status read(json::Source& src, std::map<std::string, T>& out) {
        out.clear();
        KRELO_TRY_VOID(src.begin_object("a map"));
        for (;;) {
            KRELO_TRY(std::optional<std::string> key, src.next_key());
            if (!key) return {};
            T value{};
            KRELO_TRY_VOID(Codec<T>::read(src, value));
            out.insert_or_assign(std::move(*key), std::move(value));
        }
    }
};

// ---- records ----

// A record's header declares its codec with KRELO_RECORD(T), at global scope
// after the record; its .cpp holds the field table (Record<T>) and defines the
// codec once with KRELO_RECORD_CODEC(T) from protocol/record_codec.h. So
// including a record header costs declarations only: no field table, no
// template walk over it.
#define KRELO_RECORD(...)                                                                     \
    template <>                                                                               \
    struct krelo::protocol::Codec<__VA_ARGS__> {                                              \
        static void write(krelo::protocol::json::Sink& sink, const __VA_ARGS__& value);       \
        static krelo::protocol::Status read(krelo::protocol::json::Source& src, __VA_ARGS__& out); \
    }

// ---- whole documents ----

template <class T>
std::string to_pretty_json(const T& value) {
    std::string out;
    json::TextWriter w(out, json::Style::Pretty);
    Codec<T>::write(w, value);
    return out;
}

template <class T>
std::string to_compact_json(const T& value) {
    std::string out;
    json::TextWriter w(out, json::Style::Compact);
    Codec<T>::write(w, value);
    return out;
}

// The value form: the tree written with sorted keys (json::to_sorted).
template <class T>
json::Value to_value(const T& value) {
    json::TreeBuilder b;
    Codec<T>::write(b, value);
    return b.take();
}

template <class T>
Result<T> read_json(json::Source& src) {
    T value{};
    KRELO_TRY_VOID(Codec<T>::read(src, value));
    return value;
}

// Reads a whole document (text or bytes alike): one value, then only whitespace.
template <class T>
Result<T> from_json(std::string_view text) {
    json::TextSource src(text);
    T value{};
    KRELO_TRY_VOID(Codec<T>::read(src, value));
    KRELO_TRY_VOID(src.finish());
    return value;
}

// Reads a record from a value tree; errors carry `position`.
template <class T>
Result<T> from_value(const json::Value& value, std::string position = "") {
    json::ValueSource src(value, std::move(position));
    T out{};
    KRELO_TRY_VOID(Codec<T>::read(src, out));
    return out;
}

}  // namespace krelo::protocol
