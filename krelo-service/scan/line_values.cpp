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
    if (const int at = slot(name); at >= 0) {
        if (value != nullptr) values_[static_cast<std::size_t>(at)] = value;
        return *this;
    }
    // The name table holds 128 names; a schema is built once, at start.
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

LineSchema& LineSchema::elements(unsigned element_kinds, const LineSchema* value) {
    element_kinds_ = element_kinds;
    element_ = value;
    return *this;
}

const LineSchema& selector_line_schema() {
    static const LineSchema& schema = [] () -> const LineSchema& {
        static LineSchema s;
        s.selector_members(&s);
        return s;
    }();
    return schema;
}

// ---- LineNode ----

std::uint64_t LineNode::as_u64() const {
    std::uint64_t v = 0;
    for (std::uint32_t i = 0; i < size_; ++i) v = v * 10 + static_cast<std::uint64_t>(data_[i] - '0');
    return v;
}

std::int64_t LineNode::as_i64() const {
    std::uint64_t magnitude = 0;
    for (std::uint32_t i = 1; i < size_; ++i) magnitude = magnitude * 10 + static_cast<std::uint64_t>(data_[i] - '0');
    return magnitude == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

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

// ---- LineReader ----

class LineReader::Scan {
public:
    Scan(LineReader& reader, std::string_view line)
        : r_(reader), p_(line.data()), end_(line.data() + line.size()) {}

    bool run() {
        if (!keep(&r_.schema_, 0)) return false;
        while (!r_.frames_.empty()) {
            const std::uint32_t container = r_.frames_.back().node;
            const bool object = r_.nodes_[container].kind_ == Kind::Object;
            const LineSchema* schema = r_.nodes_[container].schema_;
            const char close = object ? '}' : ']';
            ws();
            if (p_ == end_) return false;
            if (r_.frames_.back().started) {
                if (*p_ == close) {
                    ++p_;
                    r_.frames_.pop_back();
                    continue;
                }
                if (*p_ != ',') return false;
                ++p_;
                ws();
                if (p_ == end_ || *p_ == close) return false;  // a trailing comma
            } else {
                r_.frames_.back().started = true;
                if (*p_ == close) {
                    ++p_;
                    r_.frames_.pop_back();
                    continue;
                }
            }
            if (object) {
                int slot = -1;
                if (!key(*schema, slot)) return false;
                if (slot < 0 ? !skip() : !keep(schema->value(static_cast<std::size_t>(slot)), static_cast<std::uint16_t>(slot)))
                    return false;
            } else {
                const std::optional<Kind> next = peek_kind();
                if (!next) return false;
                if (schema->keeps_element(*next) ? !keep(schema->element(), 0) : !skip()) return false;
            }
        }
        ws();
        return p_ == end_;
    }

private:
    void ws() {
        while (p_ != end_ && is_ws(*p_)) ++p_;
    }

    // Strings and numbers of either integer kind are told apart later.
    std::optional<Kind> peek_kind() const {
        switch (*p_) {
            case '{': return Kind::Object;
            case '[': return Kind::Array;
            case '"': return Kind::String;
            case 't': case 'f': return Kind::Bool;
            case 'n': return Kind::Null;
            default: return *p_ == '-' || is_digit(*p_) ? std::optional(Kind::U64) : std::nullopt;
        }
    }

    // A member name and its colon; `slot` is its place in the schema, or -1.
    bool key(const LineSchema& schema, int& slot) {
        if (*p_ != '"') return false;
        const char* begin = ++p_;
        bool escaped = false;
        if (!string_body(p_, end_, escaped)) return false;
        std::string_view name(begin, static_cast<std::size_t>(p_ - 1 - begin));
        if (escaped) {
            decode_escaped(name, r_.key_);
            name = r_.key_;
        }
        slot = schema.slot(name);
        ws();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        return true;
    }

    // Keeps the value ahead as a node read by `schema`, linked to the open
    // container; a container whose schema keeps nothing is only checked.
    bool keep(const LineSchema* schema, std::uint16_t slot) {
        ws();
        if (p_ == end_) return false;
        const auto index = static_cast<std::uint32_t>(r_.nodes_used_);
        LineNode& n = r_.new_node();
        n.slot_ = slot;
        if (!r_.frames_.empty()) {
            Frame& parent = r_.frames_.back();
            LineNode& p = r_.nodes_[parent.node];
            if (parent.last == 0) p.first_ = index;
            else r_.nodes_[parent.last].next_ = index;
            parent.last = index;
            if (p.kind_ == Kind::Object) r_.slots_[p.slots_ + slot] = index;
        }
        const char c = *p_;
        if (c == '{' || c == '[') {
            n.kind_ = c == '{' ? Kind::Object : Kind::Array;
            n.schema_ = schema;
            const bool descend = schema != nullptr && (c == '{' ? schema->keeps_members() : schema->keeps_elements());
            if (!descend) {
                const char* begin = p_;
                if (!skip()) return false;
                n.data_ = begin;
                n.size_ = static_cast<std::uint32_t>(p_ - begin);
                return true;
            }
            if (r_.frames_.size() + 1 >= protocol::json::kMaxDepth) return false;
            ++p_;
            if (c == '{') n.slots_ = r_.new_slots(schema->size());
            r_.frames_.push_back(Frame{index});
            return true;
        }
        return scalar(n);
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

LineNode& LineReader::new_node() {
    if (nodes_used_ == nodes_.size()) nodes_.resize(std::max<std::size_t>(64, 2 * nodes_.size()));
    LineNode& n = nodes_[nodes_used_++];
    n = LineNode();
    n.reader_ = this;
    return n;
}

std::uint32_t LineReader::new_slots(std::size_t count) {
    const std::size_t base = slots_used_;
    slots_used_ += count;
    if (slots_used_ > slots_.size()) slots_.resize(std::max<std::size_t>(1024, 2 * slots_used_));
    std::memset(slots_.data() + base, 0, count * sizeof(std::uint32_t));
    return static_cast<std::uint32_t>(base);
}

const LineNode* LineReader::read(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    nodes_used_ = 0;
    slots_used_ = 0;
    frames_.clear();
    decoded_.clear();
    if (line.empty() || line.size() > UINT32_MAX) return nullptr;
    new_node();  // index 0 stands for none
    Scan scan(*this, line);
    if (!scan.run()) return nullptr;
    return &nodes_[1];
}

}  // namespace krelo::service
