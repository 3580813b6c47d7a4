// The JSON writers. Records write themselves to a Sink; the same calls make
// the pretty text (two-space indent, "key": value), the compact text, or a
// value tree. A value tree is written with its object keys in byte order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/value.h"

namespace krelo::protocol::json {

class Sink {
public:
    virtual ~Sink() = default;
    virtual void begin_object() = 0;
    virtual void end_object() = 0;
    virtual void begin_array() = 0;
    virtual void end_array() = 0;
    virtual void key(std::string_view key) = 0;
    virtual void string(std::string_view text) = 0;
    virtual void u64(std::uint64_t value) = 0;
    virtual void i64(std::int64_t value) = 0;
    virtual void f64(double value) = 0;
    virtual void boolean(bool value) = 0;
    virtual void null() = 0;
    // A whole value. Text sinks keep its member order unless the sink sorts,
    // and write a NumberText as its text.
    virtual void value(const Value& value) = 0;
};

enum class Style { Compact, Pretty };

// Writes JSON text into a string. With sort_keys, every object written through
// value() comes out with its keys in byte order (the last of equal keys kept).
class TextWriter final : public Sink {
public:
    explicit TextWriter(std::string& out, Style style = Style::Compact, bool sort_keys = false)
        : out_(out), pretty_(style == Style::Pretty), sort_keys_(sort_keys) {}

    void begin_object() override { open('{'); }
    void end_object() override { close('}'); }
    void begin_array() override { open('['); }
    void end_array() override { close(']'); }
    void key(std::string_view key) override;
    void string(std::string_view text) override;
    void u64(std::uint64_t value) override;
    void i64(std::int64_t value) override;
    void f64(double value) override;
    void boolean(bool value) override;
    void null() override;
    void value(const Value& value) override;

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void newline_indent(std::size_t depth);

    std::string& out_;
    bool pretty_;
    bool sort_keys_;
    bool after_key_ = false;
    // One entry per open container: whether it has a member yet.
    std::vector<bool> has_member_;
};

// Builds a value tree from Sink calls (the value form of records).
class TreeBuilder final : public Sink {
public:
    void begin_object() override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;
    void key(std::string_view key) override;
    void string(std::string_view text) override { put(Value(text)); }
    void u64(std::uint64_t value) override { put(Value(value)); }
    void i64(std::int64_t value) override { put(Value(value)); }
    void f64(double value) override { put(Value(value)); }
    void boolean(bool value) override { put(Value(value)); }
    void null() override { put(Value()); }
    void value(const Value& value) override { put(value); }

    Value take() { return std::move(root_); }

private:
    void put(Value v);
    Value root_;
    std::vector<Value*> stack_;
    std::string pending_key_;
};

// JSON string escaping: quotation mark, backslash, \b \f \n \r \t, other
// controls as \u00XX; everything else (solidus, U+007F, non-ASCII) as is.
void append_escaped(std::string& out, std::string_view text);
// The number of bytes append_escaped writes for `text`.
std::size_t escaped_size(std::string_view text);
// A string token as TextSource::string_token returns it (validated, quotes
// included) written exactly as append_escaped writes the text it stands for,
// without decoding it into a copy first; and the number of bytes that takes.
void append_string_token(std::string& out, std::string_view token);
char* write_string_token(char* out, std::string_view token);
std::size_t string_token_size(std::string_view token);
// Shortest text that reads back as the same double; always with a fraction
// or exponent ("1.0", "1e30").
void append_double(std::string& out, double value);

std::string to_compact(const Value& value);
std::string to_pretty(const Value& value);
// Compact, with the keys of every object in byte order.
std::string to_sorted(const Value& value);
// Pretty, with the keys of every object in byte order.
std::string to_sorted_pretty(const Value& value);

}  // namespace krelo::protocol::json
