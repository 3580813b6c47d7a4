// The JSON value of one session log line as the line parsers see it.
//
// Two readers give the same outcome for every line. The strict reader builds
// the whole value tree. The line reader checks the whole line against the
// same rules in one pass over its bytes (UTF-8, escapes, numbers, nesting,
// nothing after the value) and keeps only the members its schema names,
// as views into the line: no value tree, and the memory a line costs is its
// own bytes, whatever it holds. A line either reader refuses is skipped by
// both; for every other line the kept members read exactly as the strict
// tree's (the last of duplicate members, numbers of the same kinds, strings
// decoded the same way).
#pragma once

#include <atomic>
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

// Which members of an object, and which elements of an array, the line
// reader keeps. Built once, at first use, and never changed after.
class LineSchema {
public:
    using Kind = protocol::json::Kind;
    // A set of kinds of elements; every number counts as Kind::U64 here.
    static constexpr unsigned kinds(std::initializer_list<Kind> list) {
        unsigned mask = 0;
        for (Kind k : list) mask |= 1u << static_cast<unsigned>(k);
        return mask;
    }

    LineSchema() = default;
    LineSchema(const LineSchema&) = delete;
    LineSchema& operator=(const LineSchema&) = delete;

    // A member kept with its value; the value's own members or elements
    // follow `value` (none: only the value itself is kept).
    LineSchema& member(std::string_view name, const LineSchema* value = nullptr);
    // Every selector alias, and "selector" and "selector_context" read as
    // `nested`: the members selector_from_object reads.
    LineSchema& selector_members(const LineSchema* nested);
    // Elements of these kinds are kept, read as `value`.
    LineSchema& elements(unsigned kinds, const LineSchema* value = nullptr);

    int slot(std::string_view name) const { return table_.find(name); }
    std::size_t size() const { return names_.size(); }
    std::string_view name(std::size_t slot) const { return names_[slot]; }
    const LineSchema* value(std::size_t slot) const { return values_[slot]; }
    bool keeps_selectors() const { return selectors_; }
    // What the member in this place is to selector_from_object (usage_selectors.h).
    int selector_place(std::size_t slot) const { return selector_places_[slot]; }
    bool keeps_members() const { return !names_.empty(); }
    bool keeps_elements() const { return element_kinds_ != 0; }
    bool keeps_element(Kind kind) const { return (element_kinds_ >> static_cast<unsigned>(kind)) & 1u; }
    const LineSchema* element() const { return element_; }

private:
    std::vector<std::string_view> names_;
    std::vector<const LineSchema*> values_;
    std::vector<int> selector_places_;
    NameTable table_{};
    bool selectors_ = false;
    unsigned element_kinds_ = 0;
    const LineSchema* element_ = nullptr;
};

// An object read only for its selectors, nested ones included.
const LineSchema& selector_line_schema();

class LineReader;

// One kept value of a line. Valid until the reader reads its next line.
class LineNode {
public:
    using Kind = protocol::json::Kind;

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }
    bool is_number() const { return kind_ == Kind::U64 || kind_ == Kind::I64 || kind_ == Kind::F64; }
    bool is_u64() const { return kind_ == Kind::U64; }
    bool is_i64() const { return kind_ == Kind::I64; }
    bool is_f64() const { return kind_ == Kind::F64; }

    bool as_bool() const { return size_ == 4; }  // "true"
    std::uint64_t as_u64() const;
    std::int64_t as_i64() const;
    double as_f64() const;
    // The decoded text of a string.
    std::string_view as_string() const;

    // The last member with this name, or null. Asking an object for a
    // member its schema does not keep is a fault of the caller's schema,
    // counted in line_schema_misses().
    const LineNode* find(std::string_view name) const;

    // The kept elements of an array, or the kept members of an object (as
    // name and value), in document order.
    class Members;
    class Elements;
    Elements as_array() const;
    Members as_object() const;
    // What `member`, one of this object's kept members, is to
    // selector_from_object.
    int member_place(const LineNode& member) const { return schema_->selector_place(member.slot_); }

private:
    friend class LineReader;
    const LineNode* at(std::uint32_t index) const;

    const LineReader* reader_ = nullptr;
    const LineSchema* schema_ = nullptr;  // what of an object or array was kept
    // The value's bytes (a string's without its quotes, decoded once read).
    mutable const char* data_ = nullptr;
    mutable std::uint32_t size_ = 0;
    std::uint32_t first_ = 0;  // first kept child, 0 for none
    std::uint32_t next_ = 0;   // next kept sibling, 0 for none
    std::uint32_t slots_ = 0;  // objects: where their member table starts
    std::uint16_t slot_ = 0;   // members: the name's place in the parent's schema
    Kind kind_ = Kind::Null;
    mutable bool escaped_ = false;
};

class LineNode::Elements {
public:
    class iterator {
    public:
        explicit iterator(const LineNode* n) : n_(n) {}
        const LineNode& operator*() const { return *n_; }
        iterator& operator++() {
            n_ = n_->at(n_->next_);
            return *this;
        }
        bool operator!=(const iterator& o) const { return n_ != o.n_; }

    private:
        const LineNode* n_;
    };
    explicit Elements(const LineNode* first) : first_(first) {}
    iterator begin() const { return iterator(first_); }
    iterator end() const { return iterator(nullptr); }

private:
    const LineNode* first_;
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
// threads; reuses its buffers from line to line.
class LineReader {
public:
    explicit LineReader(const LineSchema& schema);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The line's value, or null when the line is skipped, exactly when
    // read_line_value_strict gives none.
    const LineNode* read(std::string_view line);

private:
    friend class LineNode;
    struct Frame {
        std::uint32_t node;
        std::uint32_t last = 0;  // last kept child
        bool started = false;    // past the first member or element
    };
    class Scan;
    LineNode& new_node();
    // A zeroed member table of `count` places.
    std::uint32_t new_slots(std::size_t count);

    const LineSchema& schema_;
    // Reused from line to line: only the first `*_used_` entries are the
    // line's.
    std::vector<LineNode> nodes_;
    std::size_t nodes_used_ = 0;
    std::vector<std::uint32_t> slots_;  // objects' member tables: last member per schema slot
    std::size_t slots_used_ = 0;
    std::vector<Frame> frames_;
    std::string key_;                            // an escaped member name, decoded
    mutable std::deque<std::string> decoded_;    // escaped strings read so far
};

inline const LineNode* LineNode::at(std::uint32_t index) const {
    return index == 0 ? nullptr : reader_->nodes_.data() + index;
}

inline const LineNode* LineNode::find(std::string_view name) const {
    if (kind_ != Kind::Object) return nullptr;
    const int slot = schema_ != nullptr ? schema_->slot(name) : -1;
    if (slot < 0) {
        note_line_schema_miss();
        return nullptr;
    }
    return at(reader_->slots_[slots_ + static_cast<std::uint32_t>(slot)]);
}

inline LineNode::Elements LineNode::as_array() const {
    // Elements that were never kept cannot be walked.
    if (kind_ == Kind::Array && (schema_ == nullptr || !schema_->keeps_elements())) note_line_schema_miss();
    return Elements(kind_ == Kind::Array ? at(first_) : nullptr);
}

inline LineNode::Members LineNode::as_object() const {
    if (kind_ == Kind::Object && (schema_ == nullptr || !schema_->keeps_selectors())) note_line_schema_miss();
    return Members(kind_ == Kind::Object ? at(first_) : nullptr, schema_);
}

}  // namespace krelo::service
