/*
 * Finds the byte ranges of one root item in a TOML text and splices new lines into their place,
 * without building a document tree. One cursor moves forward through the text: locate loops over
 * lines, key reads headers and key names, and value steps over what follows the equals sign,
 * noting multi-line strings on the way when asked. The offsets then go to replace_toml_root_item,
 * so they hold only for the very text that was scanned. Input the readers reject ends the walk
 * with an error naming a byte offset.
 */
#include "krelo-service/sources/toml_span.h"

#include "protocol/text.h"

namespace krelo::service {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// Deeper nesting than any parser we run accepts.
constexpr int kMaxDepth = 512;

// Works on a borrowed view, so the text must outlive it. Nothing sets the cursor back: one Scanner
// serves one locate call, and after a reader returns false the cursor stands wherever reading
// stopped, so the scan has to end there.
class Scanner {
public:
    explicit Scanner(std::string_view text) : t_(text) {}

    std::expected<TomlRootItem, std::string> locate(std::string_view name);

    // Where multi-line strings are recorded while scanning, when wanted.
    std::vector<TomlSpan>* multiline_strings = nullptr;

private:
    bool at(std::size_t i, char c) const { return i < t_.size() && t_[i] == c; }
    bool here(char c) const { return at(p_, c); }
    // substr throws when the cursor lies past the end, so a reader that can overshoot has to
    // return false before this runs again, as multiline does after a trailing backslash.
    bool here(std::string_view s) const { return t_.substr(p_).starts_with(s); }
    bool done() const { return p_ >= t_.size(); }

    void skip_ws() {
        while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t')) ++p_;
    }
    // A newline at the cursor, consumed.
    bool take_newline() {
        if (here('\n')) return ++p_, true;
        if (here("\r\n")) return p_ += 2, true;
        return false;
    }
    void skip_comment() {
        while (p_ < t_.size() && t_[p_] != '\n' && !here("\r\n")) ++p_;
    }
    // Whitespace, then an optional comment, then the end of the line.
    bool finish_line() {
        skip_ws();
        if (here('#')) skip_comment();
        return done() || take_newline();
    }
    // Inside arrays (and tolerated inside inline tables).
    void skip_blank_space() {
        for (;;) {
            skip_ws();
            if (here('#')) skip_comment();
            if (!take_newline()) return;
        }
    }

    bool key(std::vector<std::string>& parts);
    bool simple_key(std::string& out);
    bool basic_string(std::string* out);
    bool literal_string(std::string* out);
    bool multiline(std::string_view quotes, bool escapes);
    bool value(int depth);
    bool scalar();
    std::unexpected<std::string> fail(std::string why) const {
        return std::unexpected(why + " at byte " + std::to_string(p_));
    }

    std::string_view t_;
    std::size_t p_ = 0;
};

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends the decoded parts of a dotted key: `a . "b.c"` gives the two parts a and b.c. On true
// there is at least one part, which is what lets locate call parts.front().
bool Scanner::key(std::vector<std::string>& parts) {
    for (;;) {
        skip_ws();
        std::string part;
        if (!simple_key(part)) return false;
        parts.push_back(std::move(part));
        skip_ws();
        if (!here('.')) return true;
        ++p_;
    }
}

bool Scanner::simple_key(std::string& out) {
    // Triple quotes are refused because a multi-line string cannot be a key; without the check
    // they would pass as an empty key with a quote left over.
    if (here('"')) return !here("\"\"\"") && basic_string(&out);
    if (here('\'')) return !here("'''") && literal_string(&out);
    std::size_t start = p_;
    while (p_ < t_.size() && is_bare_key_char(t_[p_])) ++p_;
    if (p_ == start) return false;
    out.assign(t_.substr(start, p_ - start));
    return true;
}

// A one-line basic string at the cursor; decoded into `out` when given.
bool Scanner::basic_string(std::string* out) {
    ++p_;
    while (p_ < t_.size()) {
        char c = t_[p_];
        if (c == '"') return ++p_, true;
        if (c == '\n' || c == '\r') return false;
        if (c != '\\') {
            if (out) *out += c;
            ++p_;
            continue;
        }
        if (p_ + 1 >= t_.size()) return false;
        char e = t_[p_ + 1];
        p_ += 2;
        // Without `out` the escape is stepped over unchecked, which is enough to keep an escaped
        // quote from ending the string.
        if (!out) continue;
        switch (e) {
        case 'b': *out += '\b'; break;
        case 't': *out += '\t'; break;
        case 'n': *out += '\n'; break;
        case 'f': *out += '\f'; break;
        case 'r': *out += '\r'; break;
        case 'e': *out += '\x1b'; break;
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case 'x':
        case 'u':
        case 'U': {
            std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            if (p_ + n > t_.size()) return false;
            char32_t scalar = 0;
            for (std::size_t i = 0; i < n; ++i) {
                int h = hex_value(t_[p_ + i]);
                if (h < 0) return false;
                scalar = scalar * 16 + static_cast<char32_t>(h);
            }
            p_ += n;
            if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return false;
            protocol::text::append_utf8(*out, scalar);
            break;
        }
        default: return false;
        }
    }
    return false;
}

bool Scanner::literal_string(std::string* out) {
    ++p_;
    std::size_t start = p_;
    while (p_ < t_.size() && t_[p_] != '\'') {
        if (t_[p_] == '\n' || t_[p_] == '\r') return false;
        ++p_;
    }
    if (done()) return false;
    if (out) out->assign(t_.substr(start, p_ - start));
    ++p_;
    return true;
}

// A multi-line string from its opening delimiter. Up to two quotes next to
// the closing delimiter belong to the content, so a run of three to five
// quotes ends it.
bool Scanner::multiline(std::string_view quotes, bool escapes) {
    p_ += 3;
    const std::size_t content = p_;
    char q = quotes.front();
    while (p_ < t_.size()) {
        char c = t_[p_];
        if (escapes && c == '\\') {
            p_ += 2;
            continue;
        }
        if (c == q && here(quotes)) {
            // A run of one or two quotes never gets here and stays content. With five, the first
            // two are content and the last three close the string, so the recorded span ends at p_
            // + 5 - 3.
            std::size_t run = 0;
            while (at(p_ + run, q)) ++run;
            if (run > 5) return false;
            if (multiline_strings != nullptr) multiline_strings->push_back({content, p_ + run - 3});
            p_ += run;
            return true;
        }
        ++p_;
    }
    return false;
}

// Numbers, booleans and dates: up to the next delimiter.
bool Scanner::scalar() {
    std::size_t start = p_;
    while (p_ < t_.size()) {
        char c = t_[p_];
        // A blank is no delimiter, so `1979-05-27 07:32:00` is read as one value. An opening
        // bracket, a quote or an equals sign ends the scan too, and the text left over then makes
        // the caller fail.
        if (c == ',' || c == ']' || c == '}' || c == '#' || c == '\n' || c == '\r' || c == '[' || c == '{' ||
            c == '"' || c == '\'' || c == '=')
            break;
        ++p_;
    }
    return p_ > start;
}

// Steps over one value without decoding it. Arrays and inline tables recurse with depth + 1, so
// the limit bounds the stack: the outermost value has depth 0, and depth 513 is refused.
bool Scanner::value(int depth) {
    if (depth > kMaxDepth || done()) return false;
    if (here("\"\"\"")) return multiline("\"\"\"", true);
    if (here("'''")) return multiline("'''", false);
    if (here('"')) return basic_string(nullptr);
    if (here('\'')) return literal_string(nullptr);
    if (here('[')) {
        ++p_;
        for (;;) {
            skip_blank_space();
            // Tested before each element, so an empty array and a trailing comma as in `[1, ]`
            // both end here.
            if (here(']')) return ++p_, true;
            if (!value(depth + 1)) return false;
            skip_blank_space();
            if (here(',')) {
                ++p_;
                continue;
            }
            skip_blank_space();
            if (here(']')) return ++p_, true;
            return false;
        }
    }
    if (here('{')) {
        ++p_;
        for (;;) {
            skip_blank_space();
            if (here('}')) return ++p_, true;
            // Keys in an inline table are read only to get past them: an otel nested here is not
            // the root item.
            std::vector<std::string> parts;
            if (!key(parts)) return false;
            skip_ws();
            if (!here('=')) return false;
            ++p_;
            skip_ws();
            if (!value(depth + 1)) return false;
            skip_blank_space();
            if (here(',')) {
                ++p_;
                continue;
            }
            if (here('}')) return ++p_, true;
            return false;
        }
    }
    return scalar();
}

std::expected<TomlRootItem, std::string> Scanner::locate(std::string_view name) {
    TomlRootItem item;
    if (t_.starts_with(kUtf8Bom)) p_ = kUtf8Bom.size();
    item.root_insert_at = p_;

    bool in_root = true;
    bool section_owned = false;
    TomlSpan section;
    // A table's piece can be stored only once its last key line is known, so this runs at the next
    // header and again at the end of the text.
    auto close_section = [&] {
        if (section_owned) item.pieces.push_back(section);
        section_owned = false;
    };

    while (!done()) {
        std::size_t line_start = p_;
        skip_ws();
        if (take_newline() || done()) continue;
        if (here('#')) {
            skip_comment();
            if (!done() && !take_newline()) return fail("unexpected text after a comment");
            continue;
        }
        if (here('[')) {
            close_section();
            bool array = here("[[");
            p_ += array ? 2 : 1;
            std::vector<std::string> parts;
            if (!key(parts)) return fail("unreadable table header");
            skip_ws();
            if (array ? !here("]]") : !here(']')) return fail("unclosed table header");
            p_ += array ? 2 : 1;
            if (!finish_line()) return fail("unexpected text after a table header");
            in_root = false;
            section_owned = parts.front() == name;
            // Starts at the indentation, not the bracket; each later key line moves the end on. A
            // 7-byte header line at 0 and a 4-byte key line give {0, 7}, then {0, 11}.
            section = {line_start, p_};
            continue;
        }
        std::vector<std::string> parts;
        if (!key(parts)) return fail("unreadable key");
        skip_ws();
        if (!here('=')) return fail("expected \"=\" after a key");
        ++p_;
        skip_ws();
        if (!value(0)) return fail("unreadable value");
        if (!finish_line()) return fail("unexpected text after a value");
        if (in_root) {
            if (parts.front() == name) {
                if (item.pieces.empty()) item.first_piece_in_root = true;
                item.pieces.push_back({line_start, p_});
            }
            item.root_insert_at = p_;
        } else {
            section.end = p_;
        }
    }
    close_section();
    return item;
}

}  // namespace

std::expected<TomlRootItem, std::string> locate_toml_root_item(std::string_view text, std::string_view name) {
    return Scanner(text).locate(name);
}

std::expected<std::vector<TomlSpan>, std::string> toml_multiline_string_spans(std::string_view text) {
    std::vector<TomlSpan> spans;
    Scanner scanner(text);
    scanner.multiline_strings = &spans;
    // Any name: the walk over the whole document is what records the strings.
    if (auto walked = scanner.locate("otel"); !walked) return std::unexpected(std::move(walked).error());
    return spans;
}

std::string replace_toml_root_item(std::string_view text, const TomlRootItem& item,
                                   const std::vector<std::string>& lines, std::string_view newline) {
    std::string block;
    for (const auto& line : lines) {
        block += line;
        block += newline;
    }
    std::size_t insert_at = item.root_insert_at;
    // Root lines precede all tables, so in both cases the position lies at or before the first
    // piece and never inside a range being cut.
    if (item.first_piece_in_root && !item.pieces.empty()) insert_at = item.pieces.front().begin;

    std::string out;
    out.reserve(text.size() + block.size());
    std::size_t pos = 0;
    bool inserted = false;
    // Equal to out.size() after the last append only when no text followed the block. The test on
    // insert_at below lets the block keep its line end when the text was empty.
    std::size_t block_end = 0;
    // Runs before each cut and once at the end of the text, where the block is due at the latest.
    // With lines `a=1`, `otel.x=2` and `b=3` of 4, 9 and 4 bytes the piece is {4, 13}: bytes 0 to
    // 4 and the block go out, then pos jumps to 13 and b=3 follows.
    auto insert_if_due = [&](std::size_t upto) {
        if (!inserted && insert_at <= upto) {
            out.append(text.substr(pos, insert_at - pos));
            out += block;
            block_end = out.size();
            pos = insert_at;
            inserted = true;
        }
    };
    for (const auto& piece : item.pieces) {
        insert_if_due(piece.begin);
        out.append(text.substr(pos, piece.begin - pos));
        pos = piece.end;
    }
    insert_if_due(text.size());
    out.append(text.substr(pos));
    // Nothing of the text follows the block and the text ended without a
    // line end: neither does the result. With no block (the item only cut
    // out) the bytes before it keep their own line end.
    if (!block.empty() && out.size() == block_end && !text.ends_with('\n') && text.size() > insert_at &&
        out.ends_with(newline))
        out.resize(out.size() - newline.size());
    return out;
}

}  // namespace krelo::service
