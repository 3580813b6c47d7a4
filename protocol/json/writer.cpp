/*
 * Turns JSON values into text, from a Value tree or a caller's run of calls, and builds such trees
 * from a similar run. TextWriter appends straight to its output string; a stack of flags, one per
 * open container, decides where commas and line breaks go, so each begin needs its end and a key
 * comes just before its value. TreeBuilder hangs each value in the container opened last. One
 * escape table serves plain strings and already-encoded string tokens, so both come out in the
 * same spelling.
 */
#include "protocol/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numeric>

namespace krelo::protocol::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: written as is; otherwise the letter after the backslash ('u' for \u00XX).
constexpr auto kEscape = [] {
    // Entries not set here stay 0, among them the bytes from 0x80 up, so UTF-8 passes through
    // unchanged. The loop must come first: it marks each control 'u', and the lines after it give
    // five of them their short form.
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

}  // namespace

// Copies stretches that need no escape in one append and stops only at bytes the table marks; the
// last stretch is flushed after the loop.
void append_escaped(std::string& out, std::string_view text) {
    out.push_back('"');
    const char* p = text.data();
    const char* end = p + text.size();
    const char* run = p;
    for (; p != end; ++p) {
        char esc = kEscape[static_cast<unsigned char>(*p)];
        if (esc == 0) continue;
        out.append(run, p);
        out.push_back('\\');
        out.push_back(esc);
        if (esc == 'u') {
            unsigned char c = static_cast<unsigned char>(*p);
            out.append("00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
        run = p + 1;
    }
    out.append(run, end);
    out.push_back('"');
}

// Must count exactly what append_escaped writes: the letter a, a newline and the byte 0x01 give 2
// + 1 + 2 + 6 = 11, the first 2 being the quotation marks.
std::size_t escaped_size(std::string_view text) {
    std::size_t size = 2;
    for (char c : text) {
        const char esc = kEscape[static_cast<unsigned char>(c)];
        size += esc == 0 ? 1 : esc == 'u' ? 6 : 2;
    }
    return size;
}

namespace {

// Output targets of the token writer: counting, into a buffer, onto a string.
struct CountBytes {
    std::size_t size = 0;
    void put(const char*, std::size_t n) { size += n; }
    void put(char) { ++size; }
};
// Has no bounds check, so the buffer must already have room for the whole result; CountBytes run
// over the same token gives that size.
struct IntoBuffer {
    char* at;
    void put(const char* p, std::size_t n) {
        std::memcpy(at, p, n);
        at += n;
    }
    void put(char c) { *at++ = c; }
};
struct OntoString {
    std::string& out;
    void put(const char* p, std::size_t n) { out.append(p, n); }
    void put(char c) { out.push_back(c); }
};

// Needs four valid hex digits and checks none. The | 0x20 folds A-F onto a-f, so 00E9 and 00e9
// both give 0xE9.
std::uint32_t hex4(const char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const char h = p[i];
        v = (v << 4) | static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    return v;
}

// The token is valid: runs between escapes hold neither a quotation mark, a
// backslash nor a control, so they are written as they stand; each escape is
// decoded and written again as append_escaped writes its character.
template <class Out>
void put_string_token(Out& out, std::string_view token) {
    const char* p = token.data() + 1;
    const char* end = token.data() + token.size() - 1;
    out.put('"');
    while (p < end) {
        const void* found = std::memchr(p, '\\', static_cast<std::size_t>(end - p));
        const char* slash = found != nullptr ? static_cast<const char*>(found) : end;
        out.put(p, static_cast<std::size_t>(slash - p));
        if (slash == end) break;
        const char e = slash[1];
        p = slash + 2;
        if (e != 'u') {
            // \/ is the one two-letter escape append_escaped does not write.
            if (e == '/') out.put('/');
            else out.put(slash, 2);
            continue;
        }
        std::uint32_t cp = hex4(p);
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(p + 2) - 0xDC00);
            p += 6;
        }
        if (cp < 0x80) {
            const char c = static_cast<char>(cp);
            const char esc = kEscape[static_cast<unsigned char>(c)];
            if (esc == 0) {
                out.put(c);
            } else if (esc != 'u') {
                out.put('\\');
                out.put(esc);
            } else {
                const char u[6] = {'\\', 'u', '0', '0', kHex[cp >> 4], kHex[cp & 0xF]};
                out.put(u, sizeof u);
            }
            continue;
        }
        // From 0x80 up the character is written raw as UTF-8, its low six bits in the last byte:
        // 0xE9 gives C3 A9.
        char utf8[4];
        std::size_t n = 0;
        if (cp < 0x800) {
            utf8[n++] = static_cast<char>(0xC0 | (cp >> 6));
        } else if (cp < 0x10000) {
            utf8[n++] = static_cast<char>(0xE0 | (cp >> 12));
            utf8[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        } else {
            utf8[n++] = static_cast<char>(0xF0 | (cp >> 18));
            utf8[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            utf8[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        }
        utf8[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        out.put(utf8, n);
    }
    out.put('"');
}

}  // namespace

void append_string_token(std::string& out, std::string_view token) {
    OntoString onto{out};
    put_string_token(onto, token);
}

// Returns the position just past the closing quotation mark and adds no terminating zero.
char* write_string_token(char* out, std::string_view token) {
    IntoBuffer into{out};
    put_string_token(into, token);
    return into.at;
}

// Runs the same code that writes, so the size cannot drift from the output. It is never more than
// token.size(), since no escape grows when rewritten.
std::size_t string_token_size(std::string_view token) {
    CountBytes count;
    put_string_token(count, token);
    return count.size;
}

// Gives every finite value a decimal point or an exponent, so 1500.0 differs from the integer
// 1500. JSON has no NaN or infinity; they become null.
void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    if (value == 0) {
        out.append(std::signbit(value) ? "-0.0" : "0.0");
        return;
    }
    // Shortest round-trip digits, then laid out as fixed or exponent form.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exp10 = 0;
    // from_chars takes a minus but not a plus, so a plus is stepped over.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp10);
    // value = 0.digits x 10^kk
    int length = static_cast<int>(digits.size());
    int kk = exp10 + 1;
    if (negative) out.push_back('-');
    // A whole number: 1500 has digits 15 and kk 4, so two zeros and .0 follow. 1e15 is the last
    // power of ten written out; 1e16 takes the exponent form.
    if (length <= kk && kk <= 16) {
        out.append(digits);
        out.append(static_cast<std::size_t>(kk - length), '0');
        out.append(".0");
    } else if (0 < kk && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        // 0.00015 has digits 15 and kk -3, so three zeros come before them.
        out.append("0.");
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits);
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        char eb[16];
        // The point now stands after the first digit instead of before it, hence kk - 1.
        auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
        out.append(eb, er.ptr);
    }
}

// ---- TextWriter ----

void TextWriter::newline_indent(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
}

// Writes the separator due before a value or key. A value after a key gets none, because the key
// already took the comma and the indent; neither does a top-level value.
void TextWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_member_.empty()) return;
    if (has_member_.back()) out_.push_back(',');
    has_member_.back() = true;
    if (pretty_) newline_indent(has_member_.size());
}

void TextWriter::open(char bracket) {
    before_value();
    out_.push_back(bracket);
    has_member_.push_back(false);
}

// Needs an open container. The flag is popped before indenting, so the bracket lines up with the
// line that opened it; an empty container stays {} or [] even in pretty style.
void TextWriter::close(char bracket) {
    bool had = has_member_.back();
    has_member_.pop_back();
    if (pretty_ && had) newline_indent(has_member_.size());
    out_.push_back(bracket);
}

void TextWriter::key(std::string_view key) {
    // Must run before after_key_ is set, or the key would be taken for a value and lose its comma.
    before_value();
    append_escaped(out_, key);
    out_.append(pretty_ ? ": " : ":");
    after_key_ = true;
}

void TextWriter::string(std::string_view text) {
    before_value();
    append_escaped(out_, text);
}

void TextWriter::u64(std::uint64_t value) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
}

void TextWriter::i64(std::int64_t value) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
}

void TextWriter::f64(double value) {
    before_value();
    append_double(out_, value);
}

void TextWriter::boolean(bool value) {
    before_value();
    out_.append(value ? "true" : "false");
}

void TextWriter::null() {
    before_value();
    out_.append("null");
}

void TextWriter::value(const Value& v) {
    switch (v.kind()) {
    case Kind::Null: null(); return;
    case Kind::Bool: boolean(v.as_bool()); return;
    case Kind::U64: u64(v.as_u64()); return;
    case Kind::I64: i64(v.as_i64()); return;
    case Kind::F64: f64(v.as_f64()); return;
    case Kind::NumberText:
        // The text goes out unquoted and byte for byte, so it must already be a valid JSON number.
        before_value();
        out_.append(v.as_number_text());
        return;
    case Kind::String: string(v.as_string()); return;
    case Kind::Array:
        begin_array();
        for (const auto& e : v.as_array()) value(e);
        end_array();
        return;
    case Kind::Object: {
        const auto& members = v.as_object();
        begin_object();
        if (!sort_keys_) {
            for (const auto& [k, e] : members) {
                key(k);
                value(e);
            }
        } else {
            // Sorts indices, leaving the members in place. Keys b, a, b give the order 1, 0, 2;
            // index 0 is passed over because the next key equals it, so a and the second b are
            // written.
            std::vector<std::size_t> order(members.size());
            std::iota(order.begin(), order.end(), 0);
            // Ties keep document order, so the last of equal keys is the one written.
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                int c = members[a].first.compare(members[b].first);
                return c < 0 || (c == 0 && a < b);
            });
            for (std::size_t i = 0; i < order.size(); ++i) {
                // An ordered map keeps the last of equal keys.
                if (i + 1 < order.size() && members[order[i]].first == members[order[i + 1]].first) continue;
                key(members[order[i]].first);
                value(members[order[i]].second);
            }
        }
        end_object();
        return;
    }
    }
}

// ---- TreeBuilder ----

void TreeBuilder::put(Value v) {
    if (stack_.empty()) {
        root_ = std::move(v);
        return;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
        top.as_array().push_back(std::move(v));
    } else {
        // Appends without looking for an equal key, so duplicates stay. A moved-from string has no
        // promised content, hence the clear.
        top.as_object().emplace_back(std::move(pending_key_), std::move(v));
        pending_key_.clear();
    }
}

// The empty container is put in place first, then its address is taken where it landed. Such
// pointers stay valid because a container grows only while it is on top of the stack, when nothing
// inside it is open.
void TreeBuilder::begin_object() {
    put(Value::object());
    Value* added = stack_.empty() ? &root_
                   : stack_.back()->is_array() ? &stack_.back()->as_array().back()
                                               : &stack_.back()->as_object().back().second;
    stack_.push_back(added);
}

void TreeBuilder::begin_array() {
    put(Value::array());
    Value* added = stack_.empty() ? &root_
                   : stack_.back()->is_array() ? &stack_.back()->as_array().back()
                                               : &stack_.back()->as_object().back().second;
    stack_.push_back(added);
}

// Only the pointer goes: the container was filled where it stands in the tree.
void TreeBuilder::end_object() { stack_.pop_back(); }
void TreeBuilder::end_array() { stack_.pop_back(); }
void TreeBuilder::key(std::string_view key) { pending_key_.assign(key); }

// ---- whole-value helpers ----

std::string to_compact(const Value& value) {
    std::string out;
    TextWriter(out, Style::Compact).value(value);
    return out;
}

std::string to_pretty(const Value& value) {
    std::string out;
    TextWriter(out, Style::Pretty).value(value);
    return out;
}

// Sorts objects at every depth, so trees that differ only in the order of distinct keys give the
// same text.
std::string to_sorted(const Value& value) {
    std::string out;
    TextWriter(out, Style::Compact, true).value(value);
    return out;
}

std::string to_sorted_pretty(const Value& value) {
    std::string out;
    TextWriter(out, Style::Pretty, true).value(value);
    return out;
}

}  // namespace krelo::protocol::json
