/*
 * Handles text as UTF-8 held in plain bytes. decode_at is the base: it reads one scalar and
 * reports its length, or for a bad sequence the length of the part to skip. That length is at
 * least 1, so the loops built on it always move forward. Validation, repair, counting, trimming
 * and word splitting rely on it, while case folding, quoting and number parsing work byte by byte.
 * Functions that return views give parts of their argument, so the caller's text has to outlive
 * the result.
 */
#include "protocol/text.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace krelo::protocol::text {

bool is_white_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        // The range 0x2000 to 0x200A is tested here instead of being listed. The zero width space
        // 0x200B is not white space.
        return c >= 0x2000 && c <= 0x200A;
    }
}

// pos must be below s.size(), as the first byte is read without a check. The lead byte gives the
// number of continuation bytes and the top bits: E2 82 AC starts with 2, becomes 0x82, then
// 0x20AC, with length 3.
Decoded decode_at(std::string_view s, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = byte(pos);
    if (c < 0x80) return {c, 1, true};
    std::size_t need;
    // Bounds for the next continuation byte. Some lead bytes narrow them for the second byte only:
    // E0 and F0 to refuse overlong forms, ED to refuse surrogates, F4 to refuse values above
    // 0x10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5
        // upward cannot begin a scalar, so one byte is skipped.
        return {0xFFFD, 1, false};
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= s.size()) return {0xFFFD, i, false};
        unsigned char b = byte(pos + i);
        // Reports the bytes accepted so far and leaves the offending one to be decoded afresh: E2
        // 82 41 gives length 2, and the 'A' is kept.
        if (b < lo || b > hi) return {0xFFFD, i, false};
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // Runs of ASCII, eight bytes at a time: tool output is mostly ASCII.
        std::uint64_t word;
        if (i + sizeof word <= s.size()) {
            // memcpy reads the word without any demand on alignment. The mask tests the top bit of
            // each of the eight bytes, so byte order does not matter.
            std::memcpy(&word, s.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += sizeof word;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        Decoded d = decode_at(s, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

// Picks the shortest form by range: 0x20AC lies below 0x10000 and becomes E2 82 AC. cp is expected
// to be a Unicode scalar value; the function does not test for it.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Start of the bytes not yet copied. For 61 FF 62 the bad byte at 1 flushes "a", adds the
    // replacement character and sets run to 2; the last append copies "b".
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        Decoded d = decode_at(s, i);
        if (!d.valid) {
            out.append(s.substr(run, i - run));
            out.append("\xEF\xBF\xBD");
            run = i + d.length;
        }
        i += d.length;
    }
    out.append(s.substr(run));
    return out;
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        Decoded d = decode_at(s, i);
        // An invalid sequence counts as text, so trimming stops there and the bytes are kept.
        if (!d.valid || !is_white_space(d.scalar)) break;
        i += d.length;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // Step back to the start of the last scalar.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        Decoded d = decode_at(s, start);
        // The decoded scalar has to end exactly at end. For a space followed by a stray 0x80 the
        // step back lands on the space, whose length 1 does not reach end, so nothing is cut.
        if (!d.valid || start + d.length != end || !is_white_space(d.scalar)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

// Takes off every slash at the end, so "a//" becomes "a" and "/" becomes empty.
std::string_view trim_trailing_slashes(std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
}

// Each call resumes at at_. For "a  b" the first call returns "a" and steps over one space, the
// second skips the other and returns "b", and the third returns false with word unchanged. Invalid
// bytes belong to words.
bool WhiteSpaceWords::next(std::string_view& word) {
    std::size_t start = std::string_view::npos;
    while (at_ < s_.size()) {
        const Decoded d = decode_at(s_, at_);
        const bool ws = d.valid && is_white_space(d.scalar);
        if (ws && start != std::string_view::npos) {
            word = s_.substr(start, at_ - start);
            at_ += d.length;
            return true;
        }
        if (!ws && start == std::string_view::npos) start = at_;
        at_ += d.length;
    }
    if (start == std::string_view::npos) return false;
    // The last word ends with the text, not with white space; at_ is already at the end, so the
    // next call finds nothing.
    word = s_.substr(start);
    return true;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> out;
    WhiteSpaceWords words(s);
    for (std::string_view word; words.next(word);) out.push_back(word);
    return out;
}

std::string collapse_white_space(std::string_view s) {
    std::string out;
    for (std::string_view word : split_white_space(s)) {
        // Words are never empty, so an empty out means the first word, and no space leads or
        // trails the result.
        if (!out.empty()) out.push_back(' ');
        out.append(word);
    }
    return out;
}

// Bytes outside A to Z pass through, so multi-byte sequences stay intact and no locale plays a
// part.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Folding ASCII case never changes the length, so different sizes settle the answer early.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// An invalid part counts as one, the same as the single replacement character lossy_utf8 would put
// there.
std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += decode_at(s, i).length;
    return n;
}

// Cuts only between decoded units, never inside a valid sequence. When n exceeds the count, the
// whole text is returned.
std::string_view take_scalars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) i += decode_at(s, i).length;
    return s.substr(0, i);
}

std::string debug_quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    // unsigned char keeps bytes from 0x80 up positive, so they miss the control test and are
    // copied as they are.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u{";
                if (c >= 0x10) out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
                out += "}";
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out += "\"";
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

template <class T>
std::optional<T> parse_decimal_digits(std::string_view text) {
    // Checked first because from_chars would accept a leading minus for signed types. Leading
    // zeros are fine: "007" gives 7.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Catches overflow: "65536" as unsigned short gives no value, not a wrapped 0.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The template body is in this file, so a type used from elsewhere needs its own line here. long
// and long long are distinct types even where they have the same width, hence both.
template std::optional<int> parse_decimal_digits<int>(std::string_view);
template std::optional<long> parse_decimal_digits<long>(std::string_view);
template std::optional<long long> parse_decimal_digits<long long>(std::string_view);
template std::optional<unsigned short> parse_decimal_digits<unsigned short>(std::string_view);
template std::optional<unsigned> parse_decimal_digits<unsigned>(std::string_view);
template std::optional<unsigned long> parse_decimal_digits<unsigned long>(std::string_view);
template std::optional<unsigned long long> parse_decimal_digits<unsigned long long>(std::string_view);

}  // namespace krelo::protocol::text
