#include "krelo-service/scan/line_values.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "protocol/json/reader.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

using Kind = protocol::json::Kind;

std::atomic<std::uint64_t> schema_misses{0};

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

#if defined(__SSE2__)
// The stops among 16 bytes as bits: a quote, a backslash, and (by a signed
// comparison) a control character or a byte of a multi-byte character.
inline unsigned stops16(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                         _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    return static_cast<unsigned>(_mm_movemask_epi8(special));
}

#if defined(__x86_64__) && defined(__GNUC__)
// Long runs of text, 64 bytes a step, where the processor has AVX2.
__attribute__((target("avx2"))) const char* long_string_stop(const char* p, const char* end) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i space = _mm256_set1_epi8(0x20);
    while (end - p >= 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const __m256i sa = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, quote), _mm256_cmpeq_epi8(a, backslash)),
                                           _mm256_cmpgt_epi8(space, a));
        const __m256i sb = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(b, quote), _mm256_cmpeq_epi8(b, backslash)),
                                           _mm256_cmpgt_epi8(space, b));
        const std::uint64_t m = static_cast<std::uint32_t>(_mm256_movemask_epi8(sa)) |
                                (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(sb))) << 32);
        if (m != 0) return p + __builtin_ctzll(m);
        p += 64;
    }
    return p;
}

const bool kHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif
#endif

// The first byte at or after `p` that ends a run of plain string text: a
// quote, a backslash, a control character or the first byte of a
// multi-byte character; `end` when there is none.
inline const char* string_stop(const char* p, const char* end) {
#if defined(__SSE2__)
    // Most strings are names and short values: their end is in the first
    // sixteen or thirty-two bytes.
    for (int i = 0; i < 2 && end - p >= 16; ++i) {
        if (const unsigned m = stops16(p)) return p + __builtin_ctz(m);
        p += 16;
    }
#if defined(__x86_64__) && defined(__GNUC__)
    if (kHasAvx2 && end - p >= 64) p = long_string_stop(p, end);
#endif
    while (end - p >= 16) {
        if (const unsigned m = stops16(p)) return p + __builtin_ctz(m);
        p += 16;
    }
#endif
    for (; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    }
    return end;
}

// The length of the UTF-8 character at `p` (its first byte at or above
// 0x80), or 0 when it is not a valid one: the rules of the strict reader.
std::size_t utf8_length(const char* p, const char* end) {
    const auto c = static_cast<unsigned char>(*p);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) <= need) return 0;
    for (std::size_t i = 1; i <= need; ++i) {
        const auto b = static_cast<unsigned char>(p[i]);
        if (b < lo || b > hi) return 0;
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

bool hex4(const char* p, const char* end, std::uint32_t& out) {
    if (end - p < 4) return false;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const char h = p[i];
        v <<= 4;
        if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
        else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
        else return false;
    }
    out = v;
    return true;
}

// `p` is just after a backslash: the end of a valid escape, or null. A
// lone surrogate is refused, as the strict reader refuses it.
const char* escape_end(const char* p, const char* end) {
    if (p == end) return nullptr;
    switch (*p) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return p + 1;
        case 'u': break;
        default: return nullptr;
    }
    std::uint32_t n = 0;
    if (!hex4(p + 1, end, n)) return nullptr;
    p += 5;
    if (n >= 0xDC00 && n <= 0xDFFF) return nullptr;
    if (n < 0xD800 || n > 0xDBFF) return p;
    std::uint32_t low = 0;
    if (end - p < 2 || p[0] != '\\' || p[1] != 'u' || !hex4(p + 2, end, low)) return nullptr;
    if (low < 0xDC00 || low > 0xDFFF) return nullptr;
    return p + 6;
}

// `p` is just after the opening quote: moves it past the closing quote.
// False for a string the strict reader refuses.
inline __attribute__((always_inline)) bool string_body(const char*& p, const char* end, bool& escaped) {
    for (;;) {
        p = string_stop(p, end);
        if (p == end) return false;
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            ++p;
            return true;
        }
        if (c == '\\') {
            escaped = true;
            p = escape_end(p + 1, end);
            if (p == nullptr) return false;
            continue;
        }
        if (c < 0x80) return false;  // a control character
        const std::size_t n = utf8_length(p, end);
        if (n == 0) return false;
        p += n;
    }
}

// The escaped text between quotes, decoded as the strict reader decodes it
// (the text was checked when it was read).
void decode_escaped(std::string_view raw, std::string& out) {
    out.clear();
    out.reserve(raw.size());
    const char* p = raw.data();
    const char* end = p + raw.size();
    while (p != end) {
        const char* slash = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
        if (slash == nullptr) {
            out.append(p, end);
            return;
        }
        out.append(p, slash);
        p = slash + 1;
        const char e = *p++;
        switch (e) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                std::uint32_t n = 0;
                hex4(p, end, n);
                p += 4;
                if (n >= 0xD800 && n <= 0xDBFF) {
                    std::uint32_t low = 0;
                    hex4(p + 2, end, low);
                    p += 6;
                    n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
                }
                protocol::text::append_utf8(out, n);
                break;
            }
            default: out.push_back(e); break;  // '"', '\\' and '/'
        }
    }
}

// Whether a decimal integer of `n` digits (no leading zero) is at most `limit`
// (of the same number of digits).
bool at_most(const char* digits, std::size_t n, std::string_view limit) {
    if (n != limit.size()) return n < limit.size();
    return std::memcmp(digits, limit.data(), n) <= 0;
}

// The strict reader's conversion of a number token that is no integer of
// either kind; false when it is not finite.
bool token_double(const char* begin, const char* end, double& out) {
    out = 0;
    const auto res = std::from_chars(begin, end, out);
    if (res.ec == std::errc::result_out_of_range) out = std::strtod(std::string(begin, end).c_str(), nullptr);
    return std::isfinite(out);
}

// `p` is at a '-' or digit: the end of the number, or null for one the
// strict reader refuses; its kind as the strict reader gives it.
const char* number_end(const char* p, const char* end, Kind& kind) {
    const char* start = p;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    const char* digits = p;
    if (*p == '0') {
        ++p;
        if (p != end && is_digit(*p)) return nullptr;
    } else {
        while (p != end && is_digit(*p)) ++p;
    }
    const auto int_digits = static_cast<std::size_t>(p - digits);
    bool fraction = false;
    long exponent = 0;
    if (p != end && *p == '.') {
        fraction = true;
        ++p;
        if (p == end || !is_digit(*p)) return nullptr;
        while (p != end && is_digit(*p)) ++p;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        fraction = true;
        ++p;
        bool down = false;
        if (p != end && (*p == '+' || *p == '-')) down = *p++ == '-';
        if (p == end || !is_digit(*p)) return nullptr;
        for (; p != end && is_digit(*p); ++p)
            if (exponent < 1'000'000) exponent = exponent * 10 + (*p - '0');
        if (down) exponent = -exponent;
    }
    if (!fraction) {
        if (!negative && at_most(digits, int_digits, "18446744073709551615")) {
            kind = Kind::U64;
            return p;
        }
        // "-0" is floating point for the strict reader.
        if (negative && *digits != '0' && at_most(digits, int_digits, "9223372036854775808")) {
            kind = Kind::I64;
            return p;
        }
    }
    kind = Kind::F64;
    // Below 10^308 a number is finite; above, the conversion decides.
    double ignored = 0;
    if (static_cast<long>(int_digits) + exponent > 308 && !token_double(start, p, ignored)) return nullptr;
    return p;
}

bool literal(const char*& p, const char* end, std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return false;
    p += word.size();
    return true;
}

// ---- Text the reader has checked: walked without checks ----

#if defined(__x86_64__) && defined(__GNUC__)
// The first quote or backslash of a long run, 64 bytes a step, where the
// processor has AVX2; `p` where fewer than 64 bytes are left.
__attribute__((target("avx2"))) const char* long_quote_or_backslash(const char* p, const char* end) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    while (end - p >= 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const std::uint64_t m =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(a, quote), _mm256_cmpeq_epi8(a, backslash)))) |
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(
                 _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(b, quote), _mm256_cmpeq_epi8(b, backslash)))))
             << 32);
        if (m != 0) return p + __builtin_ctzll(m);
        p += 64;
    }
    return p;
}
#endif

// The first quote or backslash at or after `p`, or `end`.
inline const char* quote_or_backslash(const char* p, const char* end) {
#if defined(__x86_64__) && defined(__GNUC__) && defined(__SSE2__)
    if (kHasAvx2 && end - p >= 64) {
        // Most runs between stops are short: look at the first 16 bytes first.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned m = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
        if (m != 0) return p + __builtin_ctz(m);
        p = long_quote_or_backslash(p + 16, end);
    }
#endif
#if defined(__SSE2__)
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned m = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
        if (m != 0) return p + __builtin_ctz(m);
        p += 16;
    }
#endif
    for (; p != end; ++p)
        if (*p == '"' || *p == '\\') return p;
    return end;
}

// `p` is just after a string's opening quote: just after its closing one.
const char* checked_string_end(const char* p, const char* end) {
    for (;;) {
        p = quote_or_backslash(p, end);
        if (p == end) return end;
        if (*p == '"') return p + 1;
        p += 2;  // the escaped character; the digits of \u hold neither stop
    }
}

// The first quote, brace or bracket at or after `p`, or `end`.
inline const char* structure_stop(const char* p, const char* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // '[' and ']' are '{' and '}' without the bit 0x20, and no other byte
        // becomes either with it.
        const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
        const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                         _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')),
                                                      _mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))));
        if (const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit))) return p + __builtin_ctz(m);
        p += 16;
    }
#endif
    for (; p != end; ++p)
        if (*p == '"' || *p == '{' || *p == '}' || *p == '[' || *p == ']') return p;
    return end;
}

// `p` is at a checked value: the end of it, and its kind.
const char* checked_value_end(const char* p, const char* end, Kind& kind) {
    switch (*p) {
        case '"': kind = Kind::String; return checked_string_end(p + 1, end);
        case 't': kind = Kind::Bool; return p + 4;
        case 'f': kind = Kind::Bool; return p + 5;
        case 'n': kind = Kind::Null; return p + 4;
        case '{': case '[': {
            kind = *p == '{' ? Kind::Object : Kind::Array;
            std::size_t depth = 0;
            for (;;) {
                // A stop often comes next, or after a comma ("[[],[]]"): those
                // bytes are looked at before a run is searched.
                if (p != end && *p == ',') ++p;
                if (p == end) return end;
                char c = *p;
                if (c != '"' && c != '{' && c != '}' && c != '[' && c != ']') {
                    p = structure_stop(p, end);
                    if (p == end) return end;
                    c = *p;
                }
                if (c == '"') {
                    p = checked_string_end(p + 1, end);
                } else if (c == '{' || c == '[') {
                    ++depth;
                    ++p;
                } else {
                    ++p;
                    if (--depth == 0) return p;
                }
            }
        }
        default: {
            const char* after = number_end(p, end, kind);
            return after != nullptr ? after : end;
        }
    }
}

std::uint64_t digits_u64(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + static_cast<std::uint64_t>(p[i] - '0');
    return v;
}

std::int64_t negative_i64(const char* p, std::size_t n) {
    const std::uint64_t magnitude = digits_u64(p + 1, n - 1);
    return magnitude == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

// Whether `from` is `target` or reaches it through its members' schemas.
bool reaches(const LineSchema* from, const LineSchema* target) {
    if (from == nullptr) return false;
    if (from == target) return true;
    for (std::size_t i = 0; i < from->size(); ++i)
        if (reaches(from->value(i), target)) return true;
    return false;
}

}  // namespace

std::uint64_t line_schema_misses() { return schema_misses.load(std::memory_order_relaxed); }
void note_line_schema_miss() { schema_misses.fetch_add(1, std::memory_order_relaxed); }

std::optional<JsonValue> read_line_value_strict(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || !protocol::text::is_valid_utf8(line) || protocol::text::is_blank(line)) return std::nullopt;
    auto value = protocol::json::parse(line);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// ---- LineSchema ----

LineSchema& LineSchema::member(std::string_view name, const LineSchema* value) {
    // What a line costs rests on these: names short enough that an escaped
    // name is compared only when it could match, and no schema met again
    // below itself (a line's kept members then never outgrow the schemas).
    // A schema is built once, at start.
    if (name.empty() || name.size() > kLongestKeptName || reaches(value, this)) std::abort();
    if (const int at = slot(name); at >= 0) {
        if (value != nullptr) values_[static_cast<std::size_t>(at)] = value;
        return *this;
    }
    // The name table holds 128 names.
    if (names_.size() == 128) std::abort();
    names_.push_back(name);
    values_.push_back(value);
    selector_places_.push_back(selector_member_place(name));
    table_ = NameTable(std::span<const std::string_view>(names_));
    return *this;
}

LineSchema& LineSchema::selector_members(const LineSchema* nested) {
    for (std::string_view name : selector_alias_names()) member(name);
    member("selector", nested);
    member("selector_context", nested);
    selectors_ = true;
    return *this;
}

const LineSchema& selector_line_schema() {
    static const LineSchema& schema = [] () -> const LineSchema& {
        static LineSchema s;
        s.selector_members(nullptr);
        return s;
    }();
    return schema;
}

// ---- LineText ----

std::uint64_t LineText::as_u64() const { return digits_u64(text_.data(), text_.size()); }
std::int64_t LineText::as_i64() const { return negative_i64(text_.data(), text_.size()); }

double LineText::as_f64() const {
    double out = 0;
    token_double(text_.data(), text_.data() + text_.size(), out);
    return out;
}

std::string_view LineText::as_string(std::string& scratch) const {
    if (kind_ != Kind::String) return {};
    const std::string_view inner = text_.substr(1, text_.size() - 2);
    if (std::memchr(inner.data(), '\\', inner.size()) == nullptr) return inner;
    decode_escaped(inner, scratch);
    return scratch;
}

std::string LineText::as_string() const {
    std::string scratch;
    return std::string(as_string(scratch));
}

LineTextWalk::LineTextWalk(const LineText& value)
    : p_(value.text_.data()), end_(value.text_.data() + value.text_.size()) {}

void LineTextWalk::ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
}

LineText::Kind LineTextWalk::kind() const {
    if (p_ == end_) return Kind::Null;
    switch (*p_) {
        case '"': return Kind::String;
        case '{': return Kind::Object;
        case '[': return Kind::Array;
        case 't': case 'f': return Kind::Bool;
        case 'n': return Kind::Null;
        default: {
            Kind kind = Kind::Null;
            number_end(p_, end_, kind);
            return kind;
        }
    }
}

LineText LineTextWalk::take() {
    if (p_ == end_) return LineText();
    const char* begin = p_;
    Kind kind = Kind::Null;
    p_ = checked_value_end(p_, end_, kind);
    return LineText(kind, std::string_view(begin, static_cast<std::size_t>(p_ - begin)));
}

void LineTextWalk::enter() {
    if (p_ == end_ || (*p_ != '{' && *p_ != '[') || depth_ == 128) return;
    const std::uint64_t bit = std::uint64_t{1} << (depth_ & 63);
    if (*p_ == '{') objects_[depth_ >> 6] |= bit;
    else objects_[depth_ >> 6] &= ~bit;
    started_[depth_ >> 6] &= ~bit;
    ++depth_;
    ++p_;
}

bool LineTextWalk::more() {
    if (depth_ == 0) return false;
    const std::size_t at = depth_ - 1;
    const std::uint64_t bit = std::uint64_t{1} << (at & 63);
    ws();
    if (p_ == end_ || *p_ == '}' || *p_ == ']') {
        if (p_ != end_) ++p_;
        --depth_;
        return false;
    }
    if (started_[at >> 6] & bit) {
        ++p_;  // the comma
        ws();
    }
    started_[at >> 6] |= bit;
    if (objects_[at >> 6] & bit) {
        const char* begin = p_ + 1;
        p_ = checked_string_end(begin, end_);
        name_ = std::string_view(begin, static_cast<std::size_t>(p_ - 1 - begin));
        if (std::memchr(name_.data(), '\\', name_.size()) != nullptr && name_.size() <= 6 * kLongestKeptName) {
            decode_escaped(name_, name_buffer_);
            name_ = name_buffer_;
        }
        ws();
        ++p_;  // the colon
        ws();
    }
    return true;
}

// ---- LineNode ----

std::uint64_t LineNode::as_u64() const { return digits_u64(data_, size_); }
std::int64_t LineNode::as_i64() const { return negative_i64(data_, size_); }

double LineNode::as_f64() const {
    double out = 0;
    token_double(data_, data_ + size_, out);
    return out;
}

std::string_view LineNode::as_string() const {
    if (escaped_) {
        std::string& text = reader_->decoded_.emplace_back();
        decode_escaped(std::string_view(data_, size_), text);
        // Decoded once: later reads see the text itself.
        data_ = text.data();
        size_ = static_cast<std::uint32_t>(text.size());
        escaped_ = false;
    }
    return std::string_view(data_, size_);
}

LineText LineNode::as_text() const {
    if (!is_kept_whole()) {
        note_line_schema_miss();
        return LineText();
    }
    return LineText(kind_, std::string_view(data_, size_));
}

// ---- LineReader ----

class LineReader::Scan {
public:
    Scan(LineReader& reader, std::string_view line)
        : r_(reader), p_(line.data()), end_(line.data() + line.size()) {}

    bool run() {
        ws();
        if (p_ == end_) return false;
        const std::uint32_t root = r_.new_node();
        if (!value(root, &r_.schema_) || !drain(0)) return false;
        ws();
        return p_ == end_;
    }

private:
    void ws() {
        while (p_ != end_ && is_ws(*p_)) ++p_;
    }

    // Reads members of the open objects until only `depth` remain open.
    bool drain(std::size_t depth) {
        while (r_.frames_.size() > depth) {
            Frame& frame = r_.frames_.back();
            ws();
            if (p_ == end_) return false;
            if (frame.started) {
                if (*p_ == '}') {
                    ++p_;
                    if (!close()) return false;
                    continue;
                }
                if (*p_ != ',') return false;
                ++p_;
                ws();
                if (p_ == end_ || *p_ == '}') return false;  // a trailing comma
            } else {
                frame.started = true;
                if (*p_ == '}') {
                    ++p_;
                    if (!close()) return false;
                    continue;
                }
            }
            const LineSchema& schema = *r_.nodes_[frame.node].schema_;
            int slot = -1;
            if (!key(schema, slot)) return false;
            if (slot < 0 ? !skip() : !member(schema.value(static_cast<std::size_t>(slot)), static_cast<std::uint16_t>(slot)))
                return false;
        }
        return true;
    }

    // A member name and its colon; `slot` is its place in the schema, or -1.
    __attribute__((always_inline)) bool key(const LineSchema& schema, int& slot) {
        if (*p_ != '"') return false;
        const char* begin = ++p_;
        bool escaped = false;
        if (!string_body(p_, end_, escaped)) return false;
        std::string_view name(begin, static_cast<std::size_t>(p_ - 1 - begin));
        if (!escaped) {
            slot = schema.slot(name);
        } else if (name.size() <= 6 * kLongestKeptName) {
            decode_escaped(name, r_.key_);
            slot = schema.slot(r_.key_);
        } else {
            slot = -1;
        }
        ws();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        return true;
    }

    // The member ahead, in this place of the open object's schema, read as
    // `schema`. Given again, it is checked and its place noted; the last
    // one is read when the object ends, so that no value a later one
    // replaces is kept.
    __attribute__((always_inline)) bool member(const LineSchema* schema, std::uint16_t slot) {
        ws();
        if (p_ == end_) return false;
        Frame& frame = r_.frames_.back();
        const std::uint32_t object = frame.node;
        if (r_.slots_[r_.nodes_[object].slots_ + slot] != 0) {
            note_repeat(object, slot);
            return skip();
        }
        const std::uint32_t index = r_.new_node();
        r_.nodes_[index].slot_ = slot;
        LineNode& parent = r_.nodes_[object];
        if (frame.last == 0) parent.first_ = index;
        else r_.nodes_[frame.last].next_ = index;
        frame.last = index;
        r_.slots_[parent.slots_ + slot] = index;
        return value(index, schema);
    }

    void note_repeat(std::uint32_t object, std::uint16_t slot) {
        // The open object's repeats are the last ones noted.
        for (auto it = r_.repeats_.rbegin(); it != r_.repeats_.rend() && it->object == object; ++it)
            if (it->slot == slot) {
                it->at = p_;
                return;
            }
        r_.repeats_.push_back(Repeat{object, slot, p_});
    }

    // The open object ends: its repeated members are read again from their
    // last values, into their nodes.
    bool close() {
        const std::uint32_t object = r_.frames_.back().node;
        while (!r_.repeats_.empty() && r_.repeats_.back().object == object) {
            const Repeat repeat = r_.repeats_.back();
            r_.repeats_.pop_back();
            const char* resume = p_;
            p_ = repeat.at;
            const LineNode& o = r_.nodes_[object];
            const std::uint32_t index = r_.slots_[o.slots_ + repeat.slot];
            const LineSchema* schema = o.schema_->value(repeat.slot);
            LineNode& n = r_.nodes_[index];
            n.schema_ = nullptr;
            n.data_ = nullptr;
            n.size_ = 0;
            n.first_ = 0;
            n.slots_ = 0;
            n.kind_ = Kind::Null;
            n.escaped_ = false;
            const std::size_t depth = r_.frames_.size();
            if (!value(index, schema) || !drain(depth)) return false;
            p_ = resume;
        }
        r_.frames_.pop_back();
        return true;
    }

    // Reads the value ahead into node `index`, as `schema`: an object whose
    // schema keeps members is opened; any other object or array is checked
    // and kept whole, as its text.
    __attribute__((always_inline)) bool value(std::uint32_t index, const LineSchema* schema) {
        const char c = *p_;
        if (c == '{' || c == '[') {
            const bool descend = c == '{' && schema != nullptr && schema->keeps_members();
            if (!descend) {
                const char* begin = p_;
                if (!skip()) return false;
                LineNode& n = r_.nodes_[index];
                n.kind_ = c == '{' ? Kind::Object : Kind::Array;
                n.schema_ = schema;
                n.data_ = begin;
                n.size_ = static_cast<std::uint32_t>(p_ - begin);
                return true;
            }
            if (r_.frames_.size() + 1 >= protocol::json::kMaxDepth) return false;
            ++p_;
            const std::uint32_t slots = r_.new_slots(schema->size());
            LineNode& n = r_.nodes_[index];
            n.kind_ = Kind::Object;
            n.schema_ = schema;
            n.slots_ = slots;
            r_.frames_.push_back(Frame{index});
            return true;
        }
        return scalar(r_.nodes_[index]);
    }

    bool scalar(LineNode& n) {
        const char* begin = p_;
        switch (*p_) {
            case '"': {
                ++p_;
                bool escaped = false;
                if (!string_body(p_, end_, escaped)) return false;
                n.kind_ = Kind::String;
                n.escaped_ = escaped;
                n.data_ = begin + 1;
                n.size_ = static_cast<std::uint32_t>(p_ - 1 - n.data_);
                return true;
            }
            case 't': n.kind_ = Kind::Bool; if (!literal(p_, end_, "true")) return false; break;
            case 'f': n.kind_ = Kind::Bool; if (!literal(p_, end_, "false")) return false; break;
            case 'n': n.kind_ = Kind::Null; if (!literal(p_, end_, "null")) return false; break;
            default: {
                if (*p_ != '-' && !is_digit(*p_)) return false;
                p_ = number_end(p_, end_, n.kind_);
                if (p_ == nullptr) return false;
            }
        }
        n.data_ = begin;
        n.size_ = static_cast<std::uint32_t>(p_ - begin);
        return true;
    }

    // Checks the value ahead, keeping nothing of it: the strict grammar
    // with the containers open around it counted against the depth limit.
    bool skip() {
        const std::size_t outer = r_.frames_.size();
        // One bit per open container, set for an object.
        std::uint64_t open[2] = {0, 0};
        std::size_t depth = 0;
        auto is_object = [&] { return (open[(depth - 1) >> 6] >> ((depth - 1) & 63)) & 1u; };
        for (;;) {
            ws();
            if (p_ == end_) return false;
            const char c = *p_;
            if (c == '{' || c == '[') {
                if (outer + depth + 1 >= protocol::json::kMaxDepth) return false;
                const std::uint64_t bit = std::uint64_t{1} << (depth & 63);
                if (c == '{') open[depth >> 6] |= bit;
                else open[depth >> 6] &= ~bit;
                ++depth;
                ++p_;
                ws();
                if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
                    ++p_;
                    --depth;
                } else if (c == '{') {
                    if (!member_name()) return false;
                    continue;
                } else {
                    continue;
                }
            } else if (c == '"') {
                ++p_;
                bool escaped = false;
                if (!string_body(p_, end_, escaped)) return false;
            } else if (c == '-' || is_digit(c)) {
                Kind kind;
                p_ = number_end(p_, end_, kind);
                if (p_ == nullptr) return false;
            } else if (c == 't') {
                if (!literal(p_, end_, "true")) return false;
            } else if (c == 'f') {
                if (!literal(p_, end_, "false")) return false;
            } else if (c == 'n') {
                if (!literal(p_, end_, "null")) return false;
            } else {
                return false;
            }
            // After a value: close containers or go on to the next member.
            for (;;) {
                if (depth == 0) return true;
                ws();
                if (p_ == end_) return false;
                const bool object = is_object();
                const char close = object ? '}' : ']';
                if (*p_ == close) {
                    ++p_;
                    --depth;
                    continue;
                }
                if (*p_ != ',') return false;
                ++p_;
                ws();
                if (p_ == end_ || *p_ == close) return false;
                if (object && !member_name()) return false;
                break;
            }
        }
    }

    // A member name of an object that is not kept, and its colon.
    bool member_name() {
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        bool escaped = false;
        if (!string_body(p_, end_, escaped)) return false;
        ws();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        return true;
    }

    LineReader& r_;
    const char* p_;
    const char* end_;
};

LineReader::LineReader(const LineSchema& schema) : schema_(schema) {}

std::uint32_t LineReader::new_node() {
    if (nodes_used_ == nodes_.size()) nodes_.resize(std::max<std::size_t>(64, 2 * nodes_.size()));
    const auto index = static_cast<std::uint32_t>(nodes_used_++);
    LineNode& n = nodes_[index];
    n = LineNode();
    n.reader_ = this;
    return index;
}

std::uint32_t LineReader::new_slots(std::size_t count) {
    const std::size_t base = slots_used_;
    slots_used_ += count;
    if (slots_used_ > slots_.size()) slots_.resize(std::max<std::size_t>(1024, 2 * slots_used_));
    std::memset(slots_.data() + base, 0, count * sizeof(std::uint32_t));
    return static_cast<std::uint32_t>(base);
}

std::size_t LineReader::held_bytes() const {
    std::size_t decoded = 0;
    for (const auto& d : decoded_) decoded += d.capacity();
    return nodes_.capacity() * sizeof(LineNode) + slots_.capacity() * sizeof(std::uint32_t) +
           frames_.capacity() * sizeof(Frame) + repeats_.capacity() * sizeof(Repeat) + key_.capacity() + decoded;
}

const LineNode* LineReader::read(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // What an unusual line needed is given back before the next is read.
    constexpr std::size_t kKeptNodes = 1024, kKeptSlots = 8192, kKeptKey = 4096;
    if (nodes_.capacity() > kKeptNodes) std::vector<LineNode>().swap(nodes_);
    if (slots_.capacity() > kKeptSlots) std::vector<std::uint32_t>().swap(slots_);
    if (key_.capacity() > kKeptKey) std::string().swap(key_);
    nodes_used_ = 0;
    slots_used_ = 0;
    frames_.clear();
    repeats_.clear();
    decoded_.clear();
    if (line.empty() || line.size() > UINT32_MAX) return nullptr;
    new_node();  // index 0 stands for none
    Scan scan(*this, line);
    if (!scan.run()) return nullptr;
    return &nodes_[1];
}

}  // namespace krelo::service
