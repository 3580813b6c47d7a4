// The JSON value of one session log line as the line parsers see it.
//
// Two readers give the same outcome for every line. The strict reader builds
// the whole value tree. The line reader checks the whole line against the
// same rules in one pass over its bytes (UTF-8, escapes, numbers, nesting,
// nothing after the value) and keeps only the members its schema names,
// as views into the line: no value tree. A line either reader refuses is
// skipped by both; for every other line the kept members read exactly as
// the strict tree's (the last of duplicate members, numbers of the same
// kinds, strings decoded the same way).
//
// What the line reader keeps does not grow with the line: it keeps members
// of objects only, one node for each name of the object's schema (a member
// given again is only checked where it stands, and read once more from its
// last value when its object ends), and no schema descends into itself, so
// the schemas alone bound the nodes of a line. Arrays, and the objects the
// parsers walk through (tool output, nested selectors), are kept whole, as
// their text, and walked (LineTextWalk) by the parser that reads them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krelo-service/scan/snapshot_accessors.h"
#include "krelo-service/scan/usage_selectors.h"

namespace krelo::service {

// The whole value without a final "\r", or none when the line is skipped:
// empty, blank, not valid UTF-8 or not one JSON value.
std::optional<JsonValue> read_line_value_strict(std::string_view line);

// Which members of an object the line reader keeps. Built once, at first
// use, and never changed after.
class LineSchema {
public:
    LineSchema() = default;
    LineSchema(const LineSchema&) = delete;
    LineSchema& operator=(const LineSchema&) = delete;

    // A member kept with its value; an object's own members follow `value`
    // (none: the value is kept whole, an object or array as its text). No
    // schema may be reached again from its own members.
    LineSchema& member(std::string_view name, const LineSchema* value = nullptr);
    // Every selector alias, and "selector" and "selector_context" read as
    // `nested`: the members selector_from_object reads.
    LineSchema& selector_members(const LineSchema* nested);

    int slot(std::string_view name) const { return table_.find(name); }
    std::size_t size() const { return names_.size(); }
    std::string_view name(std::size_t slot) const { return names_[slot]; }
    const LineSchema* value(std::size_t slot) const { return values_[slot]; }
    bool keeps_selectors() const { return selectors_; }
    // What the member in this place is to selector_from_object (usage_selectors.h).
    int selector_place(std::size_t slot) const { return selector_places_[slot]; }
    bool keeps_members() const { return !names_.empty(); }

private:
    std::vector<std::string_view> names_;
    std::vector<const LineSchema*> values_;
    std::vector<int> selector_places_;
    NameTable table_{};
    bool selectors_ = false;
};

// The longest member name any schema or parser looks for; a name written
// with escapes and longer than six times this (an escape is at most six
// bytes for one character) can equal none of them, and is not decoded.
inline constexpr std::size_t kLongestKeptName = 64;

// An object read only for its selectors; nested selector objects are kept
// whole (merge_selector_from_object walks them).
const LineSchema& selector_line_schema();

class LineReader;

// The kind tests of a value read from a line, from its kind().
template <class Value>
class KindTests {
public:
    using Kind = protocol::json::Kind;
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }
    bool is_number() const { return is_u64() || is_i64() || is_f64(); }
    bool is_u64() const { return kind() == Kind::U64; }
    bool is_i64() const { return kind() == Kind::I64; }
    bool is_f64() const { return kind() == Kind::F64; }

private:
    Kind kind() const { return static_cast<const Value*>(this)->kind(); }
};

// One value of a line read from its text alone: an array or object the line
// reader kept whole, or a value inside one. The reader checked the whole
// line, so the text is read without checks of its own. Valid while the
// line is.
class LineText : public KindTests<LineText> {
public:
    using Kind = protocol::json::Kind;

    LineText() = default;

    Kind kind() const { return kind_; }

    bool as_bool() const { return text_.size() == 4; }  // "true"
    std::uint64_t as_u64() const;
    std::int64_t as_i64() const;
    double as_f64() const;
    // The decoded text of a string: a view into the line, or, when it holds
    // escapes, into `scratch`, which it replaces.
    std::string_view as_string(std::string& scratch) const;
    std::string as_string() const;

private:
    friend class LineNode;
    friend class LineTextWalk;
    LineText(Kind kind, std::string_view text) : kind_(kind), text_(text) {}

    Kind kind_ = Kind::Null;
    std::string_view text_;  // the value as written (a string with its quotes)
};

// A walk through a value kept whole, in document order, that reads each
// value where it stands: a walker that descends into what it needs and
// takes the rest whole reads each byte once, however deep it goes (a
// parser looking for the last of duplicate members keeps what it made of
// each and uses the last).
class LineTextWalk {
public:
    using Kind = protocol::json::Kind;

    explicit LineTextWalk(const LineText& value);
    LineTextWalk(const LineTextWalk&) = delete;
    LineTextWalk& operator=(const LineTextWalk&) = delete;

    // The kind of the value the walk stands at.
    Kind kind() const;
    // The value here, whole; the walk moves past it.
    LineText take();
    // Enters the array or object here.
    void enter();
    // Moves to the next element or member of the container entered last
    // (in an object, past the member's name, to its value); false at its
    // end, which it moves past.
    bool more();
    // The name of the member more() moved to, decoded; valid until the
    // walk reads another name. One written with escapes and longer than
    // 6 * kLongestKeptName bytes is given as written.
    std::string_view name() const { return name_; }

private:
    void ws();

    const char* p_;
    const char* end_;
    // Per open container, one bit each: an object, and past its first part.
    std::uint64_t objects_[2] = {0, 0};
    std::uint64_t started_[2] = {0, 0};
    std::size_t depth_ = 0;
    std::string_view name_;
    std::string name_buffer_;
};

// One kept value of a line. Valid until the reader reads its next line.
class LineNode : public KindTests<LineNode> {
public:
    using Kind = protocol::json::Kind;

    Kind kind() const { return kind_; }

    bool as_bool() const { return size_ == 4; }  // "true"
    std::uint64_t as_u64() const;
    std::int64_t as_i64() const;
    double as_f64() const;
    // The decoded text of a string.
    std::string_view as_string() const;

    // The last member with this name, or null. Asking an object for a
    // member its schema does not keep, or an object kept whole for any, is
    // a fault of the caller's schema, counted in line_schema_misses().
    const LineNode* find(std::string_view name) const;

    // Whether this is an array, or an object kept whole; then its text.
    bool is_kept_whole() const { return (kind_ == Kind::Array || kind_ == Kind::Object) && data_ != nullptr; }
    LineText as_text() const;

    // The kept members of an object (as name and value), in no particular
    // order: each name once, with its last value.
    class Members;
    Members as_object() const;
    // What `member`, one of this object's kept members, is to
    // selector_from_object.
    int member_place(const LineNode& member) const { return schema_->selector_place(member.slot_); }

private:
    friend class LineReader;
    const LineNode* at(std::uint32_t index) const;

    const LineReader* reader_ = nullptr;
    const LineSchema* schema_ = nullptr;  // what of an object was kept
    // The value's bytes (a string's without its quotes, decoded once read);
    // null for an object whose members were kept.
    mutable const char* data_ = nullptr;
    mutable std::uint32_t size_ = 0;
    std::uint32_t first_ = 0;  // first kept member, 0 for none
    std::uint32_t next_ = 0;   // next kept sibling, 0 for none
    std::uint32_t slots_ = 0;  // objects: where their member table starts
    std::uint16_t slot_ = 0;   // members: the name's place in the parent's schema
    Kind kind_ = Kind::Null;
    mutable bool escaped_ = false;
};

class LineNode::Members {
public:
    class iterator {
    public:
        iterator(const LineNode* n, const LineSchema* schema) : n_(n), schema_(schema) {}
        std::pair<std::string_view, const LineNode&> operator*() const { return {schema_->name(n_->slot_), *n_}; }
        iterator& operator++() {
            n_ = n_->at(n_->next_);
            return *this;
        }
        bool operator!=(const iterator& o) const { return n_ != o.n_; }

    private:
        const LineNode* n_;
        const LineSchema* schema_;
    };
    Members(const LineNode* first, const LineSchema* schema) : first_(first), schema_(schema) {}
    iterator begin() const { return iterator(first_, schema_); }
    iterator end() const { return iterator(nullptr, schema_); }

private:
    const LineNode* first_;
    const LineSchema* schema_;
};

// Times a line parser asked for something its schema does not keep; the
// equivalence tests and the fuzz target hold it at 0.
std::uint64_t line_schema_misses();
void note_line_schema_miss();

// Reads lines of one source with that source's schema. Not shared between
// threads; reuses its buffers from line to line, and gives back the larger
// ones a long line needed when it reads the next.
class LineReader {
public:
    explicit LineReader(const LineSchema& schema);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The line's value, or null when the line is skipped, exactly when
    // read_line_value_strict gives none.
    const LineNode* read(std::string_view line);

    // The bytes the reader holds now, beside the line itself: its node and
    // member tables and the strings decoded for the parser.
    std::size_t held_bytes() const;

private:
    friend class LineNode;
    struct Frame {
        std::uint32_t node;
        std::uint32_t last = 0;  // last kept member
        bool started = false;    // past the first member
    };
    // A member given again in an object still open: read at the object's
    // end, from where its last value starts, into the member's node.
    struct Repeat {
        std::uint32_t object;
        std::uint16_t slot;
        const char* at;
    };
    class Scan;
    std::uint32_t new_node();
    // A zeroed member table of `count` places.
    std::uint32_t new_slots(std::size_t count);

    const LineSchema& schema_;
    // Reused from line to line: only the first `*_used_` entries are the
    // line's.
    std::vector<LineNode> nodes_;
    std::size_t nodes_used_ = 0;
    std::vector<std::uint32_t> slots_;  // objects' member tables: the member's node per schema slot
    std::size_t slots_used_ = 0;
    std::vector<Frame> frames_;
    std::vector<Repeat> repeats_;
    std::string key_;                            // an escaped member name, decoded
    mutable std::deque<std::string> decoded_;    // escaped strings read so far
};

inline const LineNode* LineNode::at(std::uint32_t index) const {
    return index == 0 ? nullptr : reader_->nodes_.data() + index;
}

inline const LineNode* LineNode::find(std::string_view name) const {
    if (kind_ != Kind::Object) return nullptr;
    const int slot = schema_ != nullptr && data_ == nullptr ? schema_->slot(name) : -1;
    if (slot < 0) {
        note_line_schema_miss();
        return nullptr;
    }
    return at(reader_->slots_[slots_ + static_cast<std::uint32_t>(slot)]);
}

inline LineNode::Members LineNode::as_object() const {
    if (kind_ == Kind::Object && (schema_ == nullptr || data_ != nullptr || !schema_->keeps_selectors()))
        note_line_schema_miss();
    return Members(kind_ == Kind::Object && data_ == nullptr ? at(first_) : nullptr, schema_);
}

}  // namespace krelo::service
