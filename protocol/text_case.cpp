// Unicode upper case: the simple mappings come from the C library's UTF-8
// character tables; the mappings that expand to several scalars (Unicode's
// unconditional special casing) are listed here.
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>

#include "protocol/text.h"

namespace krelo::protocol::text {
namespace {

// One scalar whose upper case is two or three scalars. append_upper finds rows by binary search on
// `from`, so a new row must go in at its sorted place or lookups can miss.
struct Expansion {
    char32_t from;
    std::array<char32_t, 3> to;  // zero-terminated when shorter
};

// Sorted by `from`.
constexpr Expansion kExpansions[] = {
    {0x00DF, {0x0053, 0x0053}},         {0x0149, {0x02BC, 0x004E}},         {0x01F0, {0x004A, 0x030C}},
    {0x0390, {0x0399, 0x0308, 0x0301}}, {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552}},
    {0x1E96, {0x0048, 0x0331}},         {0x1E97, {0x0054, 0x0308}},         {0x1E98, {0x0057, 0x030A}},
    {0x1E99, {0x0059, 0x030A}},         {0x1E9A, {0x0041, 0x02BE}},         {0x1F50, {0x03A5, 0x0313}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}}, {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1FB2, {0x1FBA, 0x0399}},         {0x1FB3, {0x0391, 0x0399}},         {0x1FB4, {0x0386, 0x0399}},
    {0x1FB6, {0x0391, 0x0342}},         {0x1FB7, {0x0391, 0x0342, 0x0399}}, {0x1FBC, {0x0391, 0x0399}},
    {0x1FC2, {0x1FCA, 0x0399}},         {0x1FC3, {0x0397, 0x0399}},         {0x1FC4, {0x0389, 0x0399}},
    {0x1FC6, {0x0397, 0x0342}},         {0x1FC7, {0x0397, 0x0342, 0x0399}}, {0x1FCC, {0x0397, 0x0399}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}}, {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}}, {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313}},         {0x1FE6, {0x03A5, 0x0342}},         {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399}},         {0x1FF3, {0x03A9, 0x0399}},         {0x1FF4, {0x038F, 0x0399}},
    {0x1FF6, {0x03A9, 0x0342}},         {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399}},
    {0xFB00, {0x0046, 0x0046}},         {0xFB01, {0x0046, 0x0049}},         {0xFB02, {0x0046, 0x004C}},
    {0xFB03, {0x0046, 0x0046, 0x0049}}, {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054}},
    {0xFB06, {0x0053, 0x0054}},         {0xFB13, {0x0544, 0x0546}},         {0xFB14, {0x0544, 0x0535}},
    {0xFB15, {0x0544, 0x053B}},         {0xFB16, {0x054E, 0x0546}},         {0xFB17, {0x0544, 0x053D}},
};

// The Greek letters with a subscript iota (U+1F80-U+1FAF) become the capital
// letter of their row followed by a capital iota.
bool append_iota_subscript(std::string& out, char32_t c) {
    if (c < 0x1F80 || c > 0x1FAF) return false;
    static constexpr char32_t kBases[] = {0x1F08, 0x1F28, 0x1F68};
    // Each group of 16 has eight small letters, then their eight capital forms, and both halves
    // give the same base letter: U+1F95 is in group 1, so U+1F28 + 5 = U+1F2D, and U+1F9D gives
    // U+1F2D too.
    append_utf8(out, kBases[(c - 0x1F80) / 16] + (c & 7));
    append_utf8(out, 0x0399);
    return true;
}

locale_t utf8_ctype() {
    // Made on the first call and kept for the life of the process, so callers must not free it.
    // The global locale is left alone. newlocale gives null on failure, which append_upper has to
    // check.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

void append_upper(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        return;
    }
    auto it = std::lower_bound(std::begin(kExpansions), std::end(kExpansions), c,
                               [](const Expansion& e, char32_t v) { return e.from < v; });
    // The search gives the first row not below c, which may be a later row or the end: U+00E0
    // lands on the row for U+0149, so equality is tested too.
    if (it != std::end(kExpansions) && it->from == c) {
        for (char32_t t : it->to)
            if (t != 0) append_utf8(out, t);
        return;
    }
    // Must come before towupper_l, which can give back just one scalar and so could not add the
    // iota.
    if (append_iota_subscript(out, c)) return;
    locale_t loc = utf8_ctype();
    // Without the locale, a scalar that reaches this point is kept as it is.
    append_utf8(out, loc != static_cast<locale_t>(nullptr) ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc))
                                                           : c);
}

std::string upper_first(std::string_view s) {
    if (s.empty()) return {};
    auto d = decode_at(s, 0);
    // A text that starts with an invalid sequence comes back byte for byte, with no U+FFFD put in.
    if (!d.valid) return std::string(s);
    std::string out;
    append_upper(out, d.scalar);
    // Skips the length of the scalar as read, not of its upper case: U+00DF before "a" has length
    // 2, and the result is "SSa".
    out.append(s.substr(d.length));
    return out;
}

}  // namespace krelo::protocol::text
