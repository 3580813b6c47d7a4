/*
 * Reads JSON by pull: a caller peeks at the next value, reads it as the type it wants, and steps
 * through containers with begin_object and next_key or begin_array and next_element. Three sources
 * answer the same calls: one over raw text, one over an already built value tree, and one over an
 * object whose members are spans of text. Each keeps its own cursor, so calls must follow the
 * order of the document. Whole values are built or skipped by one shared loop, parse_any, and
 * number text kept in a tree goes back through the text reader, so both give the same results and
 * errors.
 */
#include "protocol/json/reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "protocol/json/writer.h"
#include "protocol/text.h"

namespace krelo::protocol::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A double in plain decimal notation, with ".0" when it has no fraction.
std::string fixed_decimal(double value) {
    // The shortest scientific form that reads back as the same double is at most 24 characters, so
    // the buffer cannot run out.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (s.front() == '-') {
        out.push_back('-');
        s.remove_prefix(1);
    }
    // A finite double always has an exponent in this format, and the lines below rely on finding
    // it.
    auto e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exp10 = 0;
    // from_chars does not accept a leading `+`, so it is stepped over; a `-` is left for it to
    // read.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp10);
    // Zero is tested after the sign was written, so negative zero comes out as `-0.0`.
    if (value == 0) return out + "0.0";
    int point = exp10 + 1;  // digits before the decimal point
    int n = static_cast<int>(digits.size());
    // Three places for the decimal point: before the digits, after them, or among them. 0.00025 is
    // `2.5e-04`: digits `25`, point -3, so three zeros go between `0.` and `25`. 1e21 has the
    // digit `1` and point 22, so 21 zeros and `.0` follow. 1.5 has digits `15` and point 1, so it
    // is split after the `1`.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

// A number's text read as the default reader reads it, errors carrying
// `position` when one is given.
Result<Number> read_number_text(std::string_view text, std::optional<std::string> position = std::nullopt) {
    if (!position) return TextSource(text).number("a number");
    return TextSource(text, std::move(*position)).number("a number");
}

}  // namespace

// Any kind other than U64 and I64 is described from `n.f`, so a number still held as text has to
// be read first, as describe_unexpected does.
std::string describe_number(const Number& n) {
    switch (n.kind) {
    case Kind::U64: return "integer `" + std::to_string(n.u) + "`";
    case Kind::I64: return "integer `" + std::to_string(n.i) + "`";
    default: return "floating point `" + fixed_decimal(n.f) + "`";
    }
}

// Gives the "found" half of an "invalid type" message. Only the kind of a container matters here,
// which is why TextSource::invalid_type can pass an empty array or object in place of the real
// one.
std::string describe_unexpected(const Value& value) {
    switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::U64: return describe_number({Kind::U64, value.as_u64(), 0, 0});
    case Kind::I64: return describe_number({Kind::I64, 0, value.as_i64(), 0});
    case Kind::F64: return describe_number({Kind::F64, 0, 0, value.as_f64()});
    case Kind::NumberText: {
        // Named as the default reader names the same text; one it cannot
        // read as it stands.
        const std::string_view text = value.as_number_text();
        if (auto n = read_number_text(text)) return describe_number(*n);
        // Reached when the default reader refuses the text, as with `1e400`, which is out of a
        // double's range. The text is then quoted unchanged, and counts as an integer if it has no
        // fraction or exponent.
        const bool integer = text.find_first_of(".eE") == std::string_view::npos;
        return (integer ? "integer `" : "floating point `") + std::string(text) + "`";
    }
    case Kind::String: return "string " + text::debug_quoted(value.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    }
    return "value";
}

std::string position_text(std::string_view text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    std::size_t line = 1;
    std::size_t start_of_line = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            start_of_line = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - start_of_line);
}

// ---- TextSource ----

Error TextSource::error_at(std::size_t offset, std::string message) const {
    // A fixed position replaces the computed one when this text is a fragment of something larger,
    // where an offset within the fragment would mislead the user.
    if (position_) return Error(ReadError::Invalid, message + *position_);
    std::string_view text(begin_, static_cast<std::size_t>(end_ - begin_));
    return Error(ReadError::Invalid, message + position_text(text, offset));
}

// Reports at the bytes consumed so far, so the column is that of the last byte read. This is why
// the parsing code steps over an offending byte before calling it.
Error TextSource::error_here(std::string message) const { return error_at(offset(), std::move(message)); }

// Reports at the byte about to be read, without consuming it: one more than the current offset,
// held to the text's size when the input has ended.
Error TextSource::peek_error(std::string message) const {
    std::size_t off = offset() + 1;
    std::size_t size = static_cast<std::size_t>(end_ - begin_);
    return error_at(off > size ? size : off, std::move(message));
}

// Consumes the colon that next_key left unread after a key. Every way of reading a value comes
// through here first, and the flag is cleared once the colon is passed, so peeking repeatedly does
// no harm.
Status TextSource::before_value() {
    if (!expect_colon_) return {};
    skip_ws();
    if (p_ == end_) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*p_ != ':') return std::unexpected(peek_error("expected `:`"));
    ++p_;
    expect_colon_ = false;
    return {};
}

// `rest` is the literal without its first letter, since the caller has already chosen by that one.
// What follows the literal is not looked at: in `nullx` the `x` is left for the next step to
// refuse.
Status TextSource::parse_literal(std::string_view rest) {
    // *p_ is the literal's first letter.
    ++p_;
    for (char c : rest) {
        if (p_ == end_) return std::unexpected(error_here("EOF while parsing a value"));
        if (*p_ != c) {
            // Step over the wrong byte so that the column names it: `nulx` fails at column 4.
            ++p_;
            return std::unexpected(error_here("expected ident"));
        }
        ++p_;
    }
    return {};
}

// Starts on the opening quote and on success ends just past the closing one. With a null `out` the
// text is only checked. On failure `out` keeps whatever was decoded before the error.
Status TextSource::parse_string_into(std::string* out) {
    // Skipping validates exactly as reading does, without keeping the text.
    auto append = [out](const char* from, const char* to) {
        if (out != nullptr) out->append(from, to);
    };
    auto push = [out](char c) {
        if (out != nullptr) out->push_back(c);
    };
    ++p_;  // opening quote
    for (;;) {
        // Plain text is copied in runs rather than byte by byte; a run ends at a quote, a
        // backslash, a control character or the end of input.
        const char* run = p_;
        while (p_ != end_) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"' || c == '\\' || c < 0x20) break;
            if (c >= 0x80) {
                // Bytes outside ASCII must be valid UTF-8, and a whole sequence is stepped over at
                // once. An invalid one is reported one byte past its start.
                auto d = text::decode_at(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
                std::size_t n = d.valid ? d.length : 0;
                if (n == 0) {
                    append(run, p_);
                    ++p_;
                    return std::unexpected(error_here("invalid unicode code point"));
                }
                p_ += n;
            } else {
                ++p_;
            }
        }
        append(run, p_);
        if (p_ == end_) return std::unexpected(error_here("EOF while parsing a string"));
        char c = *p_++;
        if (c == '"') return {};
        // The run stops only at a quote, a backslash or a byte below 0x20, so what is left here is
        // a control character.
        if (c != '\\') return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
        if (p_ == end_) return std::unexpected(error_here("EOF while parsing a string"));
        char e = *p_++;
        switch (e) {
        case '"': push('"'); break;
        case '\\': push('\\'); break;
        case '/': push('/'); break;
        case 'b': push('\b'); break;
        case 'f': push('\f'); break;
        case 'n': push('\n'); break;
        case 'r': push('\r'); break;
        case 't': push('\t'); break;
        case 'u': {
            // Reads exactly four hex digits, in either case, each shifted in as the low four bits.
            // It moves the shared cursor, so a bad digit has already been consumed when the error
            // is made.
            auto hex4 = [&]() -> Result<std::uint32_t> {
                std::uint32_t v = 0;
                for (int i = 0; i < 4; ++i) {
                    if (p_ == end_) return std::unexpected(error_here("EOF while parsing a string"));
                    char h = *p_++;
                    v <<= 4;
                    if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
                    else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
                    else return std::unexpected(error_here("invalid escape"));
                }
                return v;
            };
            KRELO_TRY(std::uint32_t n, hex4());
            // A trailing surrogate is tested first: it may only appear as the second half of a
            // pair, which the branch below consumes together with its leading half.
            if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(error_here("lone trailing surrogate in hex escape"));
            if (n >= 0xD800 && n <= 0xDBFF) {
                // A leading surrogate must be followed by a trailing one's escape.
                if (p_ == end_) return std::unexpected(error_here("EOF while parsing a string"));
                if (*p_ != '\\') {
                    ++p_;
                    return std::unexpected(error_here("lone leading surrogate in hex escape"));
                }
                ++p_;
                if (p_ == end_) return std::unexpected(error_here("EOF while parsing a string"));
                if (*p_ != 'u') {
                    ++p_;
                    return std::unexpected(error_here("lone leading surrogate in hex escape"));
                }
                ++p_;
                KRELO_TRY(std::uint32_t low, hex4());
                if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(error_here("lone leading surrogate in hex escape"));
                n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
            }
            if (out != nullptr) text::append_utf8(*out, n);
            break;
        }
        default: return std::unexpected(error_here("invalid escape"));
        }
    }
}

// Expects the cursor on a `-` or a digit and checks the JSON grammar by hand while gathering the
// integer part. Whole numbers that fit become U64, or I64 when negative; everything else becomes a
// double, or in Exact mode is marked NumberText with no value filled in, the caller holding the
// start of the token.
template <Numbers Mode>
Result<Number> TextSource::parse_number() {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
        negative = true;
        ++p_;
    }
    if (p_ == end_) return std::unexpected(error_here("EOF while parsing a value"));
    if (!is_digit(*p_)) {
        ++p_;
        return std::unexpected(error_here("invalid number"));
    }
    std::uint64_t mantissa = 0;
    bool overflow = false;
    // A leading zero must stand alone: `0` and `0.5` pass, while `01` fails at the `1`.
    if (*p_ == '0') {
        ++p_;
        if (p_ != end_ && is_digit(*p_)) {
            ++p_;
            return std::unexpected(error_here("invalid number"));
        }
    } else {
        while (p_ != end_ && is_digit(*p_)) {
            unsigned d = static_cast<unsigned>(*p_ - '0');
            // Tests before multiplying, so the mantissa never wraps. After 1844674407370955161, a
            // digit 5 still fits, giving the largest 64-bit value, but a digit 6 sets `overflow`.
            // From then on digits are only stepped over, and the number is treated as floating
            // point.
            if (!overflow && (mantissa > (UINT64_MAX - d) / 10)) overflow = true;
            if (!overflow) mantissa = mantissa * 10 + d;
            ++p_;
        }
    }
    bool is_float = overflow;
    if (p_ != end_ && *p_ == '.') {
        is_float = true;
        ++p_;
        if (p_ == end_) return std::unexpected(error_here("EOF while parsing a value"));
        if (!is_digit(*p_)) {
            ++p_;
            return std::unexpected(error_here("invalid number"));
        }
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        is_float = true;
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_) return std::unexpected(error_here("EOF while parsing a value"));
        if (!is_digit(*p_)) {
            ++p_;
            return std::unexpected(error_here("invalid number"));
        }
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    Number n;
    if (!is_float) {
        if (!negative) {
            n.kind = Kind::U64;
            n.u = mantissa;
            return n;
        }
        if (mantissa != 0 && mantissa <= (std::uint64_t{1} << 63)) {
            n.kind = Kind::I64;
            // The magnitude 2^63 has no positive int64 counterpart to negate, so
            // -9223372036854775808 is set directly.
            n.i = mantissa == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mantissa);
            return n;
        }
        // "-0" and integers below i64 are floating point, as a double can hold them.
    }
    if constexpr (Mode == Numbers::Exact) {
        // Unless its text is to be kept: the caller takes it from the token.
        n.kind = Kind::NumberText;
        // No range check is made in this mode, so `1e400` is kept as text here though the default
        // mode refuses it.
        return n;
    }
    n.kind = Kind::F64;
    // Parses from the token's start, sign included, so `-0` becomes negative zero.
    auto res = std::from_chars(start, p_, n.f);
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow, or a number that is not zero reading as zero.
        std::string token(start, p_);
        // strtod tells the two cases apart, as from_chars reports both with the same error:
        // `1e400` becomes infinity and is refused below, `1e-400` becomes zero and is accepted. It
        // needs a terminated string, hence the copy.
        n.f = std::strtod(token.c_str(), nullptr);
    }
    if (!std::isfinite(n.f)) return std::unexpected(error_here("number out of range"));
    return n;
}

// Names the next value by its first byte and leaves the cursor on that byte. The readers below
// depend on this: they look at `*p_` again, or step over it unread. The rest of the value is not
// checked yet, so `nope` peeks as Null and fails only when read.
Result<Next> TextSource::peek() {
    KRELO_TRY_VOID(before_value());
    skip_ws();
    if (p_ == end_) return std::unexpected(peek_error("EOF while parsing a value"));
    switch (*p_) {
    case 'n': return Next::Null;
    case 't':
    case 'f': return Next::Bool;
    case '"': return Next::String;
    case '[': return Next::Array;
    case '{': return Next::Object;
    default:
        if (*p_ == '-' || is_digit(*p_)) return Next::Number;
        return std::unexpected(peek_error("expected value"));
    }
}

// Returning false consumes nothing of the value, so the caller can go on to read it as another
// type.
Result<bool> TextSource::take_null() {
    KRELO_TRY(Next next, peek());
    if (next != Next::Null) return false;
    KRELO_TRY_VOID(parse_literal("ull"));
    return true;
}

// Builds the error for a value of the wrong type. A scalar is read through first, so the message
// can quote it and the position falls at its end; if it is malformed, its own syntax error is
// returned instead. A container is not entered, so the position stays just before its bracket.
Error TextSource::invalid_type(std::string_view expected) {
    auto next = peek();
    if (!next) return next.error();
    Value found;
    switch (*next) {
    case Next::Null: {
        if (auto s = parse_literal("ull"); !s) return s.error();
        break;
    }
    case Next::Bool: {
        bool t = *p_ == 't';
        if (auto s = parse_literal(t ? "rue" : "alse"); !s) return s.error();
        found = Value(t);
        break;
    }
    case Next::Number: {
        auto n = parse_number();
        if (!n) return n.error();
        return error_here("invalid type: " + describe_number(*n) + ", expected " + std::string(expected));
    }
    case Next::String: {
        std::string s;
        if (auto st = parse_string_into(s); !st) return st.error();
        found = Value(std::move(s));
        break;
    }
    case Next::Array: found = Value::array(); break;
    case Next::Object: found = Value::object(); break;
    }
    return error_here("invalid type: " + describe_unexpected(found) + ", expected " + std::string(expected));
}

Result<std::string> TextSource::string(std::string_view expected) {
    KRELO_TRY(Next next, peek());
    if (next != Next::String) return std::unexpected(invalid_type(expected));
    std::string out;
    KRELO_TRY_VOID(parse_string_into(out));
    return out;
}

// Returns the string as it stands in the source, quotes and escapes included, after checking it in
// full. The view points into the text being read, so it is valid only as long as that text is.
// decode_string_token turns it into the plain string later.
Result<std::string_view> TextSource::string_token(std::string_view expected) {
    KRELO_TRY(Next next, peek());
    if (next != Next::String) return std::unexpected(invalid_type(expected));
    const char* start = p_;
    KRELO_TRY_VOID(skip_string());
    return std::string_view(start, static_cast<std::size_t>(p_ - start));
}

// Adds to what `out` already holds rather than replacing it.
Status TextSource::append_string(std::string& out, std::string_view expected) {
    KRELO_TRY(Next next, peek());
    if (next != Next::String) return std::unexpected(invalid_type(expected));
    return parse_string_into(out);
}

// `token` must still have its quotes, as string_token returns it, because it is read again as a
// small JSON text of its own.
std::string decode_string_token(std::string_view token) {
    std::string out;
    // Escapes only ever shrink the text: the token's size is room enough.
    out.reserve(token.size());
    TextSource(token).append_string(out);
    return out;
}

Result<bool> TextSource::boolean() {
    KRELO_TRY(Next next, peek());
    if (next != Next::Bool) return std::unexpected(invalid_type("a boolean"));
    bool t = *p_ == 't';
    KRELO_TRY_VOID(parse_literal(t ? "rue" : "alse"));
    return t;
}

Result<Number> TextSource::number(std::string_view expected) {
    KRELO_TRY(Next next, peek());
    if (next != Next::Number) return std::unexpected(invalid_type(expected));
    return parse_number();
}

// Unlike string, a value of another type is refused at its first byte as a syntax error, without
// being read or described.
Result<std::string> TextSource::variant() {
    KRELO_TRY(Next next, peek());
    if (next != Next::String) return std::unexpected(peek_error("expected value"));
    std::string out;
    KRELO_TRY_VOID(parse_string_into(out));
    return out;
}

Status TextSource::begin_object(std::string_view expected) {
    KRELO_TRY(Next next, peek());
    if (next != Next::Object) return std::unexpected(invalid_type(expected));
    // The new container counts towards the limit, so at most kMaxDepth - 1 can be open: if the
    // limit were 4, the fourth would be refused. value and skip start from this same count, so
    // mixing them with stepwise reading does not allow deeper nesting.
    if (stack_.size() + 1 >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
    ++p_;
    stack_.push_back(true);
    first_ = true;
    return {};
}

// Returns the next key, or an empty optional once the closing brace is consumed. The value must be
// read or skipped before the next call: otherwise the cursor is still on the colon, and the call
// fails for want of a comma.
Result<std::optional<std::string>> TextSource::next_key() {
    skip_ws();
    if (p_ == end_) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*p_ == '}') {
        ++p_;
        stack_.pop_back();
        // One flag serves all levels. The object just closed was itself a value in whatever
        // encloses it, so the enclosing container is past its first item and now needs a comma.
        first_ = false;
        return std::optional<std::string>();
    }
    if (!first_) {
        if (*p_ != ',') return std::unexpected(peek_error("expected `,` or `}`"));
        ++p_;
        skip_ws();
        if (p_ == end_) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*p_ == '}') return std::unexpected(peek_error("trailing comma"));
    }
    if (*p_ != '"') return std::unexpected(peek_error("key must be a string"));
    first_ = false;
    std::string key;
    KRELO_TRY_VOID(parse_string_into(key));
    // The colon is left for before_value, so a missing one is reported when the value is asked
    // for.
    expect_colon_ = true;
    return std::optional<std::string>(std::move(key));
}

Status TextSource::begin_array(std::string_view expected) {
    KRELO_TRY(Next next, peek());
    if (next != Next::Array) return std::unexpected(invalid_type(expected));
    if (stack_.size() + 1 >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
    ++p_;
    stack_.push_back(false);
    first_ = true;
    return {};
}

// True means an element should follow, not that one was seen. After `[1,` at the end of input it
// returns true, and the read that follows reports the missing value.
Result<bool> TextSource::next_element() {
    skip_ws();
    if (p_ == end_) return std::unexpected(peek_error("EOF while parsing a list"));
    if (*p_ == ']') {
        ++p_;
        stack_.pop_back();
        first_ = false;
        return false;
    }
    if (!first_) {
        if (*p_ != ',') return std::unexpected(peek_error("expected `,` or `]`"));
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == ']') return std::unexpected(peek_error("trailing comma"));
    }
    first_ = false;
    return true;
}

namespace {

// Collects parsed tokens into a value tree, or drops them when skipping.
template <bool Build>
struct Collector;

// Builds the tree in place. `open` points from the root down to the innermost open container, each
// an element of the one before. The pointers stay valid because only the innermost container
// grows: its parent cannot gain an element, and so move its storage, until the child is closed.
template <>
struct Collector<true> {
    Value root;
    std::vector<Value*> open;
    Value* place(Value&& v) {
        if (open.empty()) {
            root = std::move(v);
            return &root;
        }
        Value& top = *open.back();
        if (top.is_array()) {
            top.as_array().push_back(std::move(v));
            return &top.as_array().back();
        }
        // In an object, key has already appended a member with a null value, which is filled here.
        // Keys are appended without a lookup, so duplicates are kept in the order they came.
        top.as_object().back().second = std::move(v);
        return &top.as_object().back().second;
    }
    void scalar(Value&& v) { place(std::move(v)); }
    void open_container(bool object) { open.push_back(place(object ? Value::object() : Value::array())); }
    void key(std::string k) { open.back()->as_object().emplace_back(std::move(k), Value()); }
    void close() { open.pop_back(); }
};

// Has the same calls with empty bodies, so parse_any needs no branches for skipping. `root` stays
// null and is what parse_any then returns.
template <>
struct Collector<false> {
    Value root;
    void scalar(Value&&) {}
    void open_container(bool) {}
    void key(std::string) {}
    void close() {}
};

}  // namespace

// One iterative parser for whole values, kept or skipped: containers nest
// only through the explicit stack, never through recursion. `Mode` says how
// the kept numbers are held (`number` reads them so).
template <bool Build, Numbers Mode = Numbers::Default>
static Result<Value> parse_any(const char*& p, const char* end, std::size_t outer_depth,
                               auto&& string_into, auto&& number, auto&& literal, auto&& peek_error) {
    Collector<Build> out;
    // Kept apart from the collector's own stack, which is absent when skipping. The two are pushed
    // and popped together.
    std::vector<bool> open;  // true for objects
    auto ws = [&] {
        while (p != end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
    };
    // Reads a key and its colon at once, so the main loop always resumes where a value is
    // expected.
    auto read_key = [&]() -> Status {
        std::string key;
        KRELO_TRY_VOID(string_into(key));
        ws();
        if (p == end) return std::unexpected(peek_error("EOF while parsing an object"));
        if (*p != ':') return std::unexpected(peek_error("expected `:`"));
        ++p;
        out.key(std::move(key));
        return {};
    };
    for (;;) {
        // A value is expected here.
        ws();
        if (p == end) return std::unexpected(peek_error("EOF while parsing a value"));
        char c = *p;
        if (c == '{' || c == '[') {
            // `outer_depth` counts the containers already opened by stepwise calls, so the limit
            // covers both kinds of nesting.
            if (outer_depth + open.size() + 1 >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
            bool object = c == '{';
            ++p;
            out.open_container(object);
            open.push_back(object);
            ws();
            // An empty container is complete at once, so it falls through to the code that follows
            // any value. Otherwise `continue` goes back to read the first element or member value.
            if (p != end && *p == (object ? '}' : ']')) {
                ++p;
                out.close();
                open.pop_back();
            } else if (object) {
                if (p == end) return std::unexpected(peek_error("EOF while parsing an object"));
                if (*p != '"') return std::unexpected(peek_error("key must be a string"));
                KRELO_TRY_VOID(read_key());
                continue;
            } else {
                continue;
            }
        } else if (c == '"') {
            std::string s;
            KRELO_TRY_VOID(string_into(s));
            out.scalar(Value(std::move(s)));
        } else if (c == '-' || is_digit(c)) {
            // `p` refers to the source's own cursor, which the callbacks move, so after number()
            // the token is exactly the text from here to `p`.
            [[maybe_unused]] const char* token = p;
            KRELO_TRY(Number n, number());
            if constexpr (Build) {
                if (Mode == Numbers::Exact && n.kind == Kind::NumberText) out.scalar(Value(NumberText(token, p)));
                else out.scalar(n.kind == Kind::U64 ? Value(n.u) : n.kind == Kind::I64 ? Value(n.i) : Value(n.f));
            }
        } else if (c == 't') {
            KRELO_TRY_VOID(literal("rue"));
            out.scalar(Value(true));
        } else if (c == 'f') {
            KRELO_TRY_VOID(literal("alse"));
            out.scalar(Value(false));
        } else if (c == 'n') {
            KRELO_TRY_VOID(literal("ull"));
            out.scalar(Value());
        } else {
            return std::unexpected(peek_error("expected value"));
        }
        // After a value: close containers or move to the next member.
        for (;;) {
            // The outermost value is complete. What follows it is left unread, since the value may
            // sit inside a container the caller is stepping through.
            if (open.empty()) return std::move(out.root);
            ws();
            bool object = open.back();
            if (p == end) return std::unexpected(peek_error(object ? "EOF while parsing an object" : "EOF while parsing a list"));
            if (*p == (object ? '}' : ']')) {
                ++p;
                out.close();
                open.pop_back();
                // The container just closed is itself a finished value, so its parent is looked at
                // next: `]]}` is unwound here without returning to the outer loop.
                continue;
            }
            if (*p != ',') return std::unexpected(peek_error(object ? "expected `,` or `}`" : "expected `,` or `]`"));
            ++p;
            ws();
            if (p != end && *p == (object ? '}' : ']')) return std::unexpected(peek_error("trailing comma"));
            if (object) {
                if (p == end) return std::unexpected(peek_error("EOF while parsing a value"));
                if (*p != '"') return std::unexpected(peek_error("key must be a string"));
                KRELO_TRY_VOID(read_key());
            }
            break;
        }
    }
}

// Skipped text is checked as strictly as text that is read: strings are validated and numbers must
// be in range, so `1e400` fails here too.
Status TextSource::skip() {
    KRELO_TRY_VOID(before_value());
    auto r = parse_any<false>(
        p_, end_, stack_.size(), [&](std::string&) { return skip_string(); }, [&] { return parse_number(); },
        [&](std::string_view rest) { return parse_literal(rest); }, [&](std::string m) { return peek_error(std::move(m)); });
    if (!r) return std::unexpected(std::move(r).error());
    return {};
}

Result<Value> TextSource::value() {
    // parse_any knows nothing of a colon left by next_key, so it has to be consumed first.
    KRELO_TRY_VOID(before_value());
    return parse_any<true>(
        p_, end_, stack_.size(), [&](std::string& s) { return parse_string_into(s); },
        [&] { return parse_number(); }, [&](std::string_view rest) { return parse_literal(rest); },
        [&](std::string m) { return peek_error(std::move(m)); });
}

Result<Value> TextSource::value(Numbers numbers) {
    if (numbers == Numbers::Default) return value();
    KRELO_TRY_VOID(before_value());
    return parse_any<true, Numbers::Exact>(
        p_, end_, stack_.size(), [&](std::string& s) { return parse_string_into(s); },
        [&] { return parse_number<Numbers::Exact>(); }, [&](std::string_view rest) { return parse_literal(rest); },
        [&](std::string m) { return peek_error(std::move(m)); });
}

// Allows only whitespace after the last value read. Without this call, parse would accept `1 2`
// and return 1.
Status TextSource::finish() {
    skip_ws();
    if (p_ != end_) return std::unexpected(peek_error("trailing characters"));
    return {};
}

Result<Value> parse(std::string_view text, Numbers numbers) {
    TextSource src(text);
    KRELO_TRY(Value v, src.value(numbers));
    KRELO_TRY_VOID(src.finish());
    return v;
}

// ---- ValueSource ----

Error ValueSource::error_here(std::string message) const { return Error(ReadError::Invalid, message + position_); }

// Hands over the current value and clears it, so a second read without a new key or element fails
// with "expected value" instead of returning the same value twice.
const Value* ValueSource::take() {
    const Value* v = next_;
    next_ = nullptr;
    return v;
}

Result<Next> ValueSource::peek() {
    if (next_ == nullptr) return std::unexpected(error_here("expected value"));
    switch (next_->kind()) {
    case Kind::Null: return Next::Null;
    case Kind::Bool: return Next::Bool;
    case Kind::String: return Next::String;
    case Kind::Array: return Next::Array;
    case Kind::Object: return Next::Object;
    // Covers the three binary number kinds and numbers kept as text.
    default: return Next::Number;
    }
}

Result<bool> ValueSource::take_null() {
    KRELO_TRY(Next next, peek());
    if (next != Next::Null) return false;
    take();
    return true;
}

// Consumes the value it describes, as a failed read of text would. The tree holds no offsets, so
// errors carry the fixed `position_`.
Error ValueSource::invalid_type(std::string_view expected) {
    if (next_ == nullptr) return error_here("expected value");
    const Value* v = take();
    // A number the default reader cannot read is refused as it refuses it.
    if (v->is_number_text()) {
        if (auto n = read_number_text(v->as_number_text(), position_); !n) return std::move(n).error();
    }
    return error_here("invalid type: " + describe_unexpected(*v) + ", expected " + std::string(expected));
}

Result<std::string> ValueSource::string(std::string_view expected) {
    KRELO_TRY(Next next, peek());
    if (next != Next::String) return std::unexpected(invalid_type(expected));
    return take()->as_string();
}

Result<bool> ValueSource::boolean() {
    KRELO_TRY(Next next, peek());
    if (next != Next::Bool) return std::unexpected(invalid_type("a boolean"));
    return take()->as_bool();
}

Result<Number> ValueSource::number(std::string_view expected) {
    KRELO_TRY(Next next, peek());
    if (next != Next::Number) return std::unexpected(invalid_type(expected));
    const Value* v = take();
    Number n;
    n.kind = v->kind();
    if (v->is_u64()) {
        n.u = v->as_u64();
    } else if (v->is_i64()) {
        n.i = v->as_i64();
    } else if (v->is_number_text()) {
        // Read as the default reader reads the same text.
        return read_number_text(v->as_number_text(), position_);
    } else {
        n.f = v->as_f64();
    }
    return n;
}

Result<std::string> ValueSource::variant() {
    KRELO_TRY(Next next, peek());
    if (next != Next::String) return std::unexpected(invalid_type("string or map"));
    return take()->as_string();
}

Status ValueSource::begin_object(std::string_view expected) {
    KRELO_TRY(Next next, peek());
    if (next != Next::Object) return std::unexpected(invalid_type(expected));
    // The frame keeps a pointer into the tree, not a copy, so the tree must stay alive and
    // unchanged while it is being read.
    frames_.push_back({take(), 0});
    return {};
}

// Steps the innermost frame and makes the member's value the next one to read. At the end the
// frame is popped, which makes the enclosing container current again. Keys come in stored order,
// duplicates included.
Result<std::optional<std::string>> ValueSource::next_key() {
    Frame& f = frames_.back();
    const auto& members = f.container->as_object();
    if (f.index == members.size()) {
        frames_.pop_back();
        return std::optional<std::string>();
    }
    const Member& m = members[f.index++];
    next_ = &m.second;
    return std::optional<std::string>(m.first);
}

Status ValueSource::begin_array(std::string_view expected) {
    KRELO_TRY(Next next, peek());
    if (next != Next::Array) return std::unexpected(invalid_type(expected));
    frames_.push_back({take(), 0});
    return {};
}

Result<bool> ValueSource::next_element() {
    Frame& f = frames_.back();
    const auto& elements = f.container->as_array();
    if (f.index == elements.size()) {
        frames_.pop_back();
        return false;
    }
    next_ = &elements[f.index++];
    return true;
}

Status ValueSource::skip() {
    KRELO_TRY(Next next, peek());
    (void)next;
    take();
    return {};
}

Result<Value> ValueSource::value() {
    KRELO_TRY(Next next, peek());
    (void)next;
    // Copies the whole subtree, leaving the source tree intact.
    return *take();
}

// ---- SpanObjectSource ----

Error SpanObjectSource::error_here(std::string message) const {
    return Error(ReadError::Invalid, message + position_);
}

// Gives the reader for the current member's value, creating it on first use from the member's span
// of the text. Later calls return the same reader, so its place within the value is kept. Before
// the first key there is neither a pending member nor a reader, and the call fails.
Result<TextSource*> SpanObjectSource::current() {
    if (pending_) {
        const SpanMember& m = members_[*pending_];
        value_.emplace(text_.substr(m.begin, m.end - m.begin), position_);
        pending_.reset();
    }
    if (!value_) return std::unexpected(error_here("expected value"));
    return &*value_;
}

Result<Next> SpanObjectSource::peek() {
    KRELO_TRY(TextSource * v, current());
    return v->peek();
}

Result<bool> SpanObjectSource::take_null() {
    KRELO_TRY(TextSource * v, current());
    return v->take_null();
}

Result<std::string> SpanObjectSource::string(std::string_view expected) {
    KRELO_TRY(TextSource * v, current());
    return v->string(expected);
}

Result<bool> SpanObjectSource::boolean() {
    KRELO_TRY(TextSource * v, current());
    return v->boolean();
}

Result<Number> SpanObjectSource::number(std::string_view expected) {
    KRELO_TRY(TextSource * v, current());
    return v->number(expected);
}

Result<std::string> SpanObjectSource::variant() {
    KRELO_TRY(TextSource * v, current());
    KRELO_TRY(Next next, v->peek());
    // As a value tree would refuse it, not as the text reader does.
    if (next != Next::String) return std::unexpected(v->invalid_type("string or map"));
    return v->variant();
}

// The first call opens the object that the spans describe and parses nothing, so it has to come
// before any read. Later calls open objects inside the current member's value, and `depth_` counts
// these together with arrays.
Status SpanObjectSource::begin_object(std::string_view expected) {
    if (!opened_) {
        opened_ = true;
        return {};
    }
    KRELO_TRY(TextSource * v, current());
    KRELO_TRY_VOID(v->begin_object(expected));
    ++depth_;
    return {};
}

Result<std::optional<std::string>> SpanObjectSource::next_key() {
    // Inside a member's value, keys come from its text reader, and its closing brace lowers the
    // depth. Only at depth zero does the call move on to the next member.
    if (depth_ > 0) {
        KRELO_TRY(std::optional<std::string> key, value_->next_key());
        if (!key) --depth_;
        return key;
    }
    // Drops the previous member's reader, even if its value was not read to the end.
    value_.reset();
    pending_.reset();
    if (next_ == members_.size()) return std::optional<std::string>();
    // Only the index is noted; the value's reader is made when something asks for it.
    pending_ = next_++;
    return std::optional<std::string>(std::string(keys_[members_[*pending_].key]));
}

Status SpanObjectSource::begin_array(std::string_view expected) {
    KRELO_TRY(TextSource * v, current());
    KRELO_TRY_VOID(v->begin_array(expected));
    ++depth_;
    return {};
}

Result<bool> SpanObjectSource::next_element() {
    // The reader is used directly, not through current(), because begin_array has already created
    // it.
    if (!value_) return std::unexpected(error_here("expected value"));
    KRELO_TRY(bool more, value_->next_element());
    if (!more) --depth_;
    return more;
}

Status SpanObjectSource::skip() {
    // A whole member nobody asked for: its text was validated already.
    if (depth_ == 0 && pending_) {
        pending_.reset();
        return {};
    }
    KRELO_TRY(TextSource * v, current());
    return v->skip();
}

Result<Value> SpanObjectSource::value() {
    KRELO_TRY(TextSource * v, current());
    return v->value();
}

Error SpanObjectSource::invalid_type(std::string_view expected) {
    auto v = current();
    if (!v) return v.error();
    return (*v)->invalid_type(expected);
}

}  // namespace krelo::protocol::json
