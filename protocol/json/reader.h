// The strict JSON reader. A Source is a pull cursor over one JSON document
// that the record codecs drive: values come in document order, so the first
// fault in the text is the one reported, with the reader's messages and
// " at line L column C" appended (line from 1, column = bytes consumed on the
// line). Two sources: TextSource over bytes (UTF-8 validated, nesting limit),
// and ValueSource over an already-read value tree, whose errors all carry the
// position the caller gives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/value.h"
#include "protocol/result.h"

namespace krelo::protocol::json {

// Every reader error carries this kind.
enum class ReadError { Invalid };

inline constexpr std::size_t kMaxDepth = 128;

enum class Next : std::uint8_t { Null, Bool, Number, String, Array, Object };

// How a whole-value read holds numbers.
enum class Numbers : std::uint8_t {
    // As the record codecs read them: an integer beyond 64 bits, and -0, as
    // the nearest double; beyond the double's range "number out of range",
    // below it zero.
    Default,
    // Each number keeps the text it was written with, for a file that is
    // written back: an integer that U64 or I64 holds as that kind (the
    // writer gives it that same text), every other number (a fraction, an
    // exponent, -0, an integer beyond 64 bits) as its text (NumberText),
    // whatever value it stands for. Only what is no number is refused.
    Exact,
};

struct Number {
    Kind kind = Kind::U64;  // U64, I64 or F64 (NumberText inside an exact whole-value read only)
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// How the reader names an unexpected value in "invalid type: {}, expected {}":
// null, boolean `true`, integer `5`, floating point `1.5`, string "x",
// sequence, map.
std::string describe_unexpected(const Value& value);
std::string describe_number(const Number& n);

class Source {
public:
    virtual ~Source() = default;

    // What the next value is, without consuming it.
    virtual Result<Next> peek() = 0;
    // Consumes a null if one is next.
    virtual Result<bool> take_null() = 0;
    virtual Result<std::string> string(std::string_view expected = "a string") = 0;
    virtual Result<bool> boolean() = 0;
    virtual Result<Number> number(std::string_view expected) = 0;
    // An enumeration's wire text; a non-string is refused as the source's
    // kind of value requires.
    virtual Result<std::string> variant() = 0;
    // Opens an object; `expected` names the record ("struct X") or "a map".
    virtual Status begin_object(std::string_view expected) = 0;
    // The next key, or none once the object has closed.
    virtual Result<std::optional<std::string>> next_key() = 0;
    virtual Status begin_array(std::string_view expected = "a sequence") = 0;
    // Whether another element follows; false once the array has closed.
    virtual Result<bool> next_element() = 0;
    virtual Status skip() = 0;
    virtual Result<Value> value() = 0;

    // An error at the place where reading stopped.
    virtual Error error_here(std::string message) const = 0;
    // "invalid type: {found}, expected {expected}", consuming a scalar value.
    virtual Error invalid_type(std::string_view expected) = 0;
};

class TextSource final : public Source {
public:
    explicit TextSource(std::string_view text) : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}
    // Every error carries `position` instead of the place in `text`: for a
    // value cut out of a larger document that was read before.
    TextSource(std::string_view text, std::string position) : TextSource(text) { position_ = std::move(position); }

    Result<Next> peek() override;
    Result<bool> take_null() override;
    Result<std::string> string(std::string_view expected) override;
    Result<bool> boolean() override;
    Result<Number> number(std::string_view expected) override;
    Result<std::string> variant() override;
    Status begin_object(std::string_view expected) override;
    Result<std::optional<std::string>> next_key() override;
    Status begin_array(std::string_view expected) override;
    Result<bool> next_element() override;
    Status skip() override;
    Result<Value> value() override;
    // A whole value with its numbers held as `numbers` says.
    Result<Value> value(Numbers numbers);
    Error error_here(std::string message) const override;
    Error invalid_type(std::string_view expected) override;

    // A string value as it stands in the text, quotes and escapes included:
    // validated as string() validates it, with the same errors, but not
    // decoded, for a value that is only written out again
    // (append_string_token).
    Result<std::string_view> string_token(std::string_view expected = "a string");
    // A string value decoded onto the end of `out`, so that a caller who
    // knows its size can reserve the room first.
    Status append_string(std::string& out, std::string_view expected = "a string");

    // After the top-level value: only whitespace may follow.
    Status finish();
    // Byte offset of the cursor (the end of what was read).
    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

private:
    Error error_at(std::size_t offset, std::string message) const;
    Error peek_error(std::string message) const;
    Status before_value();
    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
    }
    // Reads a string; `out` null only validates it.
    Status parse_string_into(std::string* out);
    Status parse_string_into(std::string& out) { return parse_string_into(&out); }
    Status skip_string() { return parse_string_into(nullptr); }
    // Reads a number token. With Numbers::Exact a number that no 64-bit
    // kind holds comes back as Kind::NumberText, its text being the token
    // just read.
    template <Numbers Mode = Numbers::Default>
    Result<Number> parse_number();
    Status parse_literal(std::string_view rest);

    const char* p_;
    const char* begin_;
    const char* end_;
    // Per open container: true for an object. The first member has no comma.
    std::vector<bool> stack_;
    bool first_ = false;
    bool expect_colon_ = false;
    std::optional<std::string> position_;
};

// One member of an object that TextSource has already read and validated:
// its key (an index into a table of names) and where its value lies in the
// document.
struct SpanMember {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::uint16_t key = 0;
};

// An object made of members kept from a validated document, read value by
// value straight from the text (no tree). Errors carry `position`, and
// values are named as a ValueSource over the same members would name them,
// so it stands in for one without building the tree.
class SpanObjectSource final : public Source {
public:
    // `text`, `keys` and `members` must outlive the source.
    SpanObjectSource(std::string_view text, std::span<const std::string_view> keys,
                     std::span<const SpanMember> members, std::string position)
        : text_(text), keys_(keys), members_(members), position_(std::move(position)) {}

    Result<Next> peek() override;
    Result<bool> take_null() override;
    Result<std::string> string(std::string_view expected) override;
    Result<bool> boolean() override;
    Result<Number> number(std::string_view expected) override;
    Result<std::string> variant() override;
    Status begin_object(std::string_view expected) override;
    Result<std::optional<std::string>> next_key() override;
    Status begin_array(std::string_view expected) override;
    Result<bool> next_element() override;
    Status skip() override;
    Result<Value> value() override;
    Error error_here(std::string message) const override;
    Error invalid_type(std::string_view expected) override;

private:
    // The current member's value, opened on first use.
    Result<TextSource*> current();

    std::string_view text_;
    std::span<const std::string_view> keys_;
    std::span<const SpanMember> members_;
    std::string position_;
    bool opened_ = false;
    std::size_t next_ = 0;                  // members handed out so far
    std::optional<std::size_t> pending_;    // a member whose value is not read yet
    std::optional<TextSource> value_;
    std::size_t depth_ = 0;                 // containers open inside the current value
};

class ValueSource final : public Source {
public:
    // `root` must outlive the source; every error carries `position`, already
    // formatted as " at line L column C".
    ValueSource(const Value& root, std::string position) : next_(&root), position_(std::move(position)) {}

    Result<Next> peek() override;
    Result<bool> take_null() override;
    Result<std::string> string(std::string_view expected) override;
    Result<bool> boolean() override;
    Result<Number> number(std::string_view expected) override;
    Result<std::string> variant() override;
    Status begin_object(std::string_view expected) override;
    Result<std::optional<std::string>> next_key() override;
    Status begin_array(std::string_view expected) override;
    Result<bool> next_element() override;
    Status skip() override;
    Result<Value> value() override;
    Error error_here(std::string message) const override;
    Error invalid_type(std::string_view expected) override;

private:
    struct Frame {
        const Value* container;
        std::size_t index;
    };
    const Value* take();
    const Value* next_ = nullptr;
    std::vector<Frame> frames_;
    std::string position_;
};

// The text a string token stands for (one that string_token returned).
std::string decode_string_token(std::string_view token);

// " at line L column C" for a byte offset of `text`.
std::string position_text(std::string_view text, std::size_t offset);

// Reads one whole document into a value tree.
Result<Value> parse(std::string_view text, Numbers numbers = Numbers::Default);

}  // namespace krelo::protocol::json
