// The definitions behind a record's codec: the field-table walk of the reader
// and the writer. Included only by the .cpp that owns a record's field table,
// which then defines the record's codec once with KRELO_RECORD_CODEC(T).
#pragma once

#include <bitset>
#include <tuple>

#include "protocol/codec.h"

namespace krelo::protocol {

template <class R>
concept IsRecord = requires { Record<R>::fields; Record<R>::name; };

namespace detail {

template <class M>
bool is_empty_member(const M& m) {
    if constexpr (requires { m.has_value(); }) return !m.has_value();
    else if constexpr (requires { m.empty(); }) return m.empty();
    else return false;
}

template <class R, class M>
void write_field(json::Sink& sink, const R& record, const Field<R, M>& f) {
    const M& m = record.*f.member;
    if ((f.write == Write::OmitWhenAbsent || f.write == Write::OmitWhenEmpty) && is_empty_member(m)) return;
    sink.key(f.key);
    Codec<M>::write(sink, m);
}

template <class R, class M>
Status read_field(json::Source& src, R& record, const Field<R, M>& f) {
    return Codec<M>::read(src, record.*f.member);
}

}  // namespace detail

template <IsRecord R>
void write_record(json::Sink& sink, const R& record) {
    sink.begin_object();
    std::apply([&](const auto&... f) { (detail::write_field(sink, record, f), ...); }, Record<R>::fields);
    sink.end_object();
}

// Reads the members of an object that is already open, up to its end.
template <IsRecord R>
Status read_record_members(json::Source& src, R& out) {
    constexpr auto& fields = Record<R>::fields;
    constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    std::bitset<N == 0 ? 1 : N> seen;
    for (;;) {
        KRELO_TRY(std::optional<std::string> key, src.next_key());
        if (!key) break;
        bool matched = false;
        Status status;
        std::size_t index = 0;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        std::size_t i = index++;
                        if (matched || f.key != *key) return;
                        matched = true;
                        if (seen[i]) {
                            status = std::unexpected(src.error_here("duplicate field `" + std::string(f.key) + "`"));
                            return;
                        }
                        seen[i] = true;
                        status = detail::read_field(src, out, f);
                    }(),
                    ...);
            },
            fields);
        if (!matched) status = src.skip();
        if (!status) return status;
    }
    Status missing;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    std::size_t i = index++;
                    if (!missing || seen[i] || f.read != Read::Required) return;
                    missing = std::unexpected(src.error_here("missing field `" + std::string(f.key) + "`"));
                }(),
                ...);
        },
        fields);
    return missing;
}

template <IsRecord R>
Status read_record(json::Source& src, R& out) {
    static const std::string expected = "struct " + std::string(Record<R>::name);
    KRELO_TRY_VOID(src.begin_object(expected));
    return read_record_members(src, out);
}

}  // namespace krelo::protocol

// maybe_unused: a record private to one .cpp may only ever be written or read.
#define KRELO_RECORD_CODEC(...)                                                                      \
    [[maybe_unused]] void krelo::protocol::Codec<__VA_ARGS__>::write(krelo::protocol::json::Sink& sink, \
                                                                     const __VA_ARGS__& value) {      \
        krelo::protocol::write_record(sink, value);                                                  \
    }                                                                                                \
    [[maybe_unused]] krelo::protocol::Status krelo::protocol::Codec<__VA_ARGS__>::read(             \
        krelo::protocol::json::Source& src, __VA_ARGS__& out) {                                      \
        return krelo::protocol::read_record(src, out);                                               \
    }                                                                                                \
    static_assert(true)
