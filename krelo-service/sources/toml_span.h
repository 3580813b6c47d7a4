// Finds where one root item of a TOML document stands in its text, so that
// the item can be replaced by editing bytes instead of re-rendering the
// document: every byte outside the item's pieces stays as the user wrote it
// (comments, order, quoting, line ends). The scanner reads the structure
// only (keys, headers, where each value ends); it is run on documents the
// TOML parser has accepted, and refuses any shape it does not know rather
// than guess.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace krelo::service {

struct TomlSpan {
    std::size_t begin = 0;
    std::size_t end = 0;  // whole lines: after the last line's end, or the end of the text
    friend bool operator==(const TomlSpan&, const TomlSpan&) = default;
};

struct TomlRootItem {
    // Every piece of the item, in document order: key/value lines of the
    // root table whose first key is the item's name (`otel.x = …`,
    // `otel = { … }`), and the tables whose header's first key is the name
    // (`[otel]`, `[otel.exporter]`, `[[otel.list]]`) from the header to
    // their last key/value line. Comments and blank lines after a table's
    // last key belong to what follows.
    std::vector<TomlSpan> pieces;
    // The first piece is a key/value line of the root table, where root keys
    // may replace it.
    bool first_piece_in_root = false;
    // Where lines of the root table can be added: after its last key/value
    // line, else at the start of the text (after a byte-order mark).
    std::size_t root_insert_at = 0;
};

// The pieces of the root item `name`; an error text when the document is in
// a shape the scanner does not know.
std::expected<TomlRootItem, std::string> locate_toml_root_item(std::string_view text, std::string_view name);

// The insides of every multi-line string of the document, in order: from
// just after the opening delimiter to the start of the closing one. Only
// there can a whole line be text instead of structure. An error text when
// the document is in a shape the scanner does not know.
std::expected<std::vector<TomlSpan>, std::string> toml_multiline_string_spans(std::string_view text);

// `text` with every piece of `item` cut out and `lines` (each ended by
// `newline`) put where root keys belong: in place of the first piece when it
// is a root key/value line, else at root_insert_at. A first piece that ended
// the text without a line end gets no line end after the last line; with no
// lines, every byte outside the pieces stays as it was.
std::string replace_toml_root_item(std::string_view text, const TomlRootItem& item,
                                   const std::vector<std::string>& lines, std::string_view newline);

}  // namespace krelo::service
