// The definitions behind a record's codec: the field-table walk of the reader
// and the writer. Included only by the .cpp that owns a record's field table,
// which then defines the record's codec once with KRELO_RECORD_CODEC(T).
#pragma once

#include <bitset>
#include <tuple>

#include "protocol/codec.h"

namespace krelo::protocol {

// A type counts as a record when its Record specialisation has both a field table and a name; the
// name is used in error messages.
template <class R>
concept IsRecord = requires { Record<R>::fields; Record<R>::name; };

namespace detail {

// Chosen at compile time by what the member type offers. has_value() is tried first, so an
// optional holding an empty string is not empty. Numbers, flags and enums have neither function
// and are never empty.
template <class M>
bool is_empty_member(const M& m) {
    if constexpr (requires { m.has_value(); }) return !m.has_value();
    else if constexpr (requires { m.empty(); }) return m.empty();
    else return false;
}

template <class R, class M>
void write_field(json::Sink& sink, const R& record, const Field<R, M>& f) {
    const M& m = record.*f.member;
    // Both omit modes use the same test, so the member's type decides what is left out. A zero or
    // a false is written under either mode.
    if ((f.write == Write::OmitWhenAbsent || f.write == Write::OmitWhenEmpty) && is_empty_member(m)) return;
    sink.key(f.key);
    Codec<M>::write(sink, m);
}

// Reads straight into the record's member, so after a failure the record may be partly filled and
// should not be used.
template <class R, class M>
Status read_field(json::Source& src, R& record, const Field<R, M>& f) {
    return Codec<M>::read(src, record.*f.member);
}

}  // namespace detail

template <IsRecord R>
void write_record(json::Sink& sink, const R& record) {
    // The fold over the field table runs left to right, which makes table order the key order.
    sink.begin_object();
    std::apply([&](const auto&... f) { (detail::write_field(sink, record, f), ...); }, Record<R>::fields);
    sink.end_object();
}

// Reads the members of an object that is already open, up to its end.
template <IsRecord R>
Status read_record_members(json::Source& src, R& out) {
    constexpr auto& fields = Record<R>::fields;
    constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    // One bit for each field in the table, set once its key has been met; it serves both the
    // duplicate and the missing check.
    std::bitset<N == 0 ? 1 : N> seen;
    for (;;) {
        // An absent key marks the end of the object; a read error returns at once.
        KRELO_TRY(std::optional<std::string> key, src.next_key());
        if (!key) break;
        bool matched = false;
        Status status;
        std::size_t index = 0;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        // The index must advance before the early return, or the later fields
                        // would get the wrong bit.
                        std::size_t i = index++;
                        if (matched || f.key != *key) return;
                        matched = true;
                        // Tested before reading, so a repeated key fails the record and does not
                        // overwrite the first value.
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
        // The value of an unknown key has to be consumed to bring the source to the next key. This
        // also lets records with extra keys be read.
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
                    // Reports the first missing required field in table order. A collector object
                    // with just a valid status fails on last_uploaded_count, since the fields
                    // between are optional.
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
    // Built once for each record type, on first use, for example "struct PersonalMeterLocalDelta".
    static const std::string expected = "struct " + std::string(Record<R>::name);
    KRELO_TRY_VOID(src.begin_object(expected));
    return read_record_members(src, out);
}

// Reads a record from an object, or from an array holding every field in
// declaration order (optional fields included), as the backend may answer.
template <IsRecord R>
Status read_record_or_sequence(json::Source& src, R& out) {
    KRELO_TRY(json::Next next, src.peek());
    // Whatever is not an array goes to the object reader, which then also reports values of the
    // wrong kind.
    if (next != json::Next::Array) return read_record(src, out);
    static const std::string expected = "struct " + std::string(Record<R>::name);
    constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;
    auto wrong_length = [&](std::size_t length) {
        return std::unexpected(src.error_here("invalid length " + std::to_string(length) + ", expected " + expected +
                                              " with " + std::to_string(N) + " elements"));
    };
    KRELO_TRY_VOID(src.begin_array(expected));
    Status status;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    // A fold cannot be left early, so after a failure the remaining fields are
                    // passed over here and the first error is kept.
                    if (!status) return;
                    auto more = src.next_element();
                    if (!more) status = std::unexpected(std::move(more).error());
                    else if (!*more) status = wrong_length(index);
                    else {
                        // Advanced after an element is found, so it equals the number of elements
                        // met. For a record of four fields and an array of two, the third step
                        // finds the end and reports length 2, expected 4.
                        ++index;
                        status = detail::read_field(src, out, f);
                    }
                }(),
                ...);
        },
        Record<R>::fields);
    if (!status) return status;
    // Asks once more after the last field, to consume the end of the array or find a surplus. The
    // first surplus element ends the read, so an array of nine for four fields is reported as
    // length 5.
    KRELO_TRY(bool extra, src.next_element());
    if (extra) return wrong_length(N + 1);
    return {};
}

}  // namespace krelo::protocol

// maybe_unused: a record private to one .cpp may only ever be written or read.
#define KRELO_RECORD_CODEC_READ_BY(reader, ...)                                                      \
    [[maybe_unused]] void krelo::protocol::Codec<__VA_ARGS__>::write(krelo::protocol::json::Sink& sink, \
                                                                     const __VA_ARGS__& value) {      \
        krelo::protocol::write_record(sink, value);                                                  \
    }                                                                                                \
    [[maybe_unused]] krelo::protocol::Status krelo::protocol::Codec<__VA_ARGS__>::read(             \
        krelo::protocol::json::Source& src, __VA_ARGS__& out) {                                      \
        return krelo::protocol::reader(src, out);                                                    \
    }                                                                                                \
    static_assert(true)

// Variadic so that a type name containing commas arrives whole. The static_assert(true) at the end
// of the expansion takes the semicolon written after the macro.
#define KRELO_RECORD_CODEC(...) KRELO_RECORD_CODEC_READ_BY(read_record, __VA_ARGS__)
// A record read by read_record_or_sequence (the backend's answers).
#define KRELO_RECORD_CODEC_OR_SEQUENCE(...) KRELO_RECORD_CODEC_READ_BY(read_record_or_sequence, __VA_ARGS__)
