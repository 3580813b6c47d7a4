// Text helpers shared by every library: Unicode White_Space trimming and
// splitting, ASCII-only case changes, lossy UTF-8 decoding, and counting by
// Unicode scalar values where a rule counts characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krelo::protocol::text {

bool is_white_space(char32_t c);

// Decodes the scalar at `pos` of valid-or-not UTF-8; on an invalid sequence
// gives U+FFFD and the length of its maximal invalid prefix (at least 1).
struct Decoded {
    char32_t scalar;
    std::size_t length;
    bool valid;
};
Decoded decode_at(std::string_view s, std::size_t pos);

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD, one for each maximal invalid prefix.
std::string lossy_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t scalar);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// s without its trailing "/" characters (the base of a URL).
std::string_view trim_trailing_slashes(std::string_view s);
// Pieces between runs of Unicode White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);
// The same pieces one at a time, without a list of them.
class WhiteSpaceWords {
public:
    explicit WhiteSpaceWords(std::string_view s) : s_(s) {}
    // The next piece; false after the last.
    bool next(std::string_view& word);

private:
    std::string_view s_;
    std::size_t at_ = 0;
};
// The words of s joined by single spaces.
std::string collapse_white_space(std::string_view s);
bool is_blank(std::string_view s);

std::string ascii_lower(std::string_view s);
// Unicode upper case of one scalar, which may be several (U+00DF gives "SS").
void append_upper(std::string& out, char32_t scalar);
// The first scalar in Unicode upper case, the rest unchanged.
std::string upper_first(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Number of Unicode scalar values (invalid bytes count one each prefix).
std::size_t scalar_count(std::string_view s);
// The first `n` scalar values.
std::string_view take_scalars(std::string_view s, std::size_t n);

// A text as error messages quote it: in double quotes, with \" \\ \n \r \t \0
// escaped and other control characters as \u{hex}.
std::string debug_quoted(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Decimal digits only (no sign, no space, no base prefix), read in base 10,
// and the value must fit T. Defined for the standard integer types.
template <class T>
std::optional<T> parse_decimal_digits(std::string_view text);

}  // namespace krelo::protocol::text
